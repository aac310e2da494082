// The exported functions of the append-file service.
#include <cstdarg>

#include "cfg_mange.h"
#include "remote_service.h"

// Each call here first tests IsInitialised and reaches the manager through GetCfgMange only when
// it holds. The two write calls also refuse null pointers before handing over, and both end in
// WriteText: this one formats first and passes -1 as the offset, the other passes the caller's
// text and offset unchanged.
int files_write(const char* name, const char* format, ...) {
    if (!IsInitialised()) return CFG_ENOINIT;
    if (name == nullptr || format == nullptr) return CFG_EINVAL;
    char text[1024] = {};  // a longer text is cut to its first 1023 characters
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return GetCfgMange()->WriteText(name, text, -1);
}

int files_writes(const char* name, const char* text, int offset) {
    if (!IsInitialised()) return CFG_ENOINIT;
    if (name == nullptr || text == nullptr) return CFG_EINVAL;
    return GetCfgMange()->WriteText(name, text, offset);
}

int files_read(const char* name, char* buffer, int line) {
    return IsInitialised() ? GetCfgMange()->ReadText(name, buffer, line) : CFG_ENOINIT;
}

int files_close(const char* name) {
    return IsInitialised() ? GetCfgMange()->CloseFile(name) : CFG_ENOINIT;
}

int files_save(const char* name, const char* new_name) {
    return IsInitialised() ? GetCfgMange()->Flush(name, new_name) : CFG_ENOINIT;
}

int files_get_list(char* buffer) {
    // SIZE_MAX leaves the list unbounded, so buffer must have room for all the packed names.
    return ListFilesBounded(buffer, SIZE_MAX);
}

int ReadFileLineBounded(const char* name, char* buffer, size_t capacity, int line) {
    return IsInitialised() ? GetCfgMange()->ReadTextBounded(name, buffer, capacity, line)
                           : CFG_ENOINIT;
}

int ListFilesBounded(char* buffer, size_t capacity) {
    // The result is a size, so the uninitialised case gives 0 here and not CFG_ENOINIT.
    return IsInitialised() ? GetCfgMange()->ListFiles(buffer, capacity) : 0;
}
