// The parts of the support layer that are the same on every platform.
#include <atomic>
#include <cerrno>
#include <cstring>

#include "basalt.h"
#include "basalt_platform.h"
#include "basalt_port.h"

namespace {

std::atomic<TickSource> g_tickSource{nullptr};
std::atomic<FileFaultHook> g_fileFault{nullptr};

}  // namespace

// ---- Fault seam ----

void sys_SetFileFaultHook(FileFaultHook hook) {
    g_fileFault = hook;
}

int InjectedFault(FileCall call) {
    FileFaultHook hook = g_fileFault.load(std::memory_order_relaxed);
    return hook == nullptr ? 0 : hook(call);
}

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

std::vector<std::string> PathParts(const char* path) {
    std::vector<std::string> parts;
    std::string part;
    for (const char* c = path;; ++c) {
        if (*c != '\0' && !IsSeparator(*c)) {
            part += *c;
            continue;
        }
        if (!part.empty()) parts.push_back(std::move(part));
        part.clear();
        if (*c == '\0') return parts;
    }
}

// ---- Copies ----

// Written as the file object replaces a file, so that a failed copy leaves
// the target as it was.
int copy_file(const char* source, const char* target, int /*flags*/) {
    if (source == nullptr || target == nullptr) return -1;
    if (SameFile(source, target)) return 0;  // the copy would be the file itself
    FILE* in = open_read_stream(source);
    if (in == nullptr) return -1;
    IFiles* out = nullptr;
    int result = CreateFiles(&out);
    if (result == 0) result = out->Open(target, FileMode::Replace);
    char chunk[65536];
    while (result == 0) {
        size_t got = fread(chunk, 1, sizeof chunk, in);
        if (got == 0) {
            result = ferror(in) ? -1 : 0;
            break;
        }
        result = out->Write(chunk, got);
    }
    fclose(in);
    if (result == 0) result = out->Commit();
    ReleaseFiles(&out);
    return result == 0 ? 0 : -1;
}

// ---- Append streams ----

size_t stream_write(const char* text, size_t length, FILE* stream) {
    if (int error = InjectedFault(FileCall::Write)) {
        errno = error;
        return 0;
    }
    return port::WriteUnlocked(text, length, stream);
}

int stream_flush(FILE* stream) {
    // A failed flush here keeps the buffered text for a later one.
    if (int error = InjectedFault(FileCall::Flush)) {
        errno = error;
        return EOF;
    }
    return fflush(stream);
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
