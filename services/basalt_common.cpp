// The parts of the support layer that are the same on every platform.
#include <atomic>
#include <cstring>

#include "basalt.h"
#include "basalt_platform.h"

namespace {

std::atomic<TickSource> g_tickSource{nullptr};

}  // namespace

// ---- Clock ----

void sys_SetTickSource(TickSource source) {
    g_tickSource = source;
}

uint32_t sys_GetTickCount() {
    if (TickSource source = g_tickSource.load()) return source();
    return SystemTickCount();
}

// ---- Paths ----

int token_full_path(const char* path, char* buffer, int /*flags*/) {
    buffer[0] = '\0';
    if (path == nullptr) return -1;
    size_t end = 0;
    for (size_t i = 0; path[i] != '\0'; ++i)
        if (IsSeparator(path[i])) end = i;
    if (end == 0 && !IsSeparator(path[0])) return 0;
    if (end == 0) end = 1;  // the root folder itself
    if (end >= kPathSize) return -1;
    memcpy(buffer, path, end);
    buffer[end] = '\0';
    return 0;
}

// ---- Small text routines ----

int get_char_cnt(const char* text, char byte) {
    int count = 0;
    for (; *text != '\0'; ++text)
        if (*text == byte) ++count;
    return count;
}

void trim_char(char* text, const char* set) {
    size_t len = strlen(text);
    size_t end = len;
    while (end > 0 && strchr(set, text[end - 1]) != nullptr) --end;
    size_t start = 0;
    while (start < end && strchr(set, text[start]) != nullptr) ++start;
    memmove(text, text + start, end - start);
    text[end - start] = '\0';
}

void comm_strcpy(char* target, const char* source, int /*flags*/) {
    strcpy(target, source);
}

// ---- File object ----

int ReleaseFiles(IFiles** files) {
    delete *files;
    *files = nullptr;
    return 0;
}
