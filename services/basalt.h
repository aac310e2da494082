// The support layer: everything the library needs from the operating system.
// One implementation file per platform is compiled (basalt_posix.cpp here);
// nothing else in the library knows which platform it runs on.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Locks: re-entrant for the thread that holds them. ----
struct SysLock;
SysLock* sys_InitializeCriticalSection();
void sys_EnterCriticalSection(SysLock* lock);
void sys_LeaveCriticalSection(SysLock* lock);
void sys_DeleteCriticalSection(SysLock* lock);

// Holds a SysLock for one scope.
class LockGuard {
  public:
    explicit LockGuard(SysLock* lock) : lock_(lock) { sys_EnterCriticalSection(lock_); }
    ~LockGuard() { sys_LeaveCriticalSection(lock_); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

  private:
    SysLock* lock_;
};

// ---- Run-time libraries. ----
using LibHandle = intptr_t;
constexpr LibHandle kNotLoaded = -1;
// "NAME.dll" is looked for as libNAME.so: the loader's own search first, then
// the folder that holds this library. kNotLoaded when found nowhere.
LibHandle sys_LoadLibrary(const char* name);
void* sys_GetProcAddress(LibHandle lib, const char* entry);
void sys_FreeLibrary(LibHandle lib);

// ---- Clock: milliseconds of a monotonic clock, wrapping at 2^32. ----
uint32_t sys_GetTickCount();

// ---- Paths. "\" and "/" both separate parts; paths handed to the system
// have "\" turned into "/". ----
constexpr size_t kPathSize = 256;
// The working directory into buffer (kPathSize bytes); empty when it does
// not fit. Returns 0, or -1 when it is empty.
int sys_GetCurrentPath(char* buffer);
// The working directory, read when asked; valid until the next call on the
// same thread.
const char* get_cur_path();
const char* get_root_path();
// Creates the folder and every missing parent. 0 when the folder exists.
int create_path(const char* path);
// The folder part of path (up to the last separator) into buffer
// (kPathSize bytes), empty when path has none.
int token_full_path(const char* path, char* buffer, int flags);
// Copies source to target. 0 on success.
int copy_file(const char* source, const char* target, int flags);
// The native form of a path: every "\" turned into "/".
void native_path(const char* path, char* out, size_t size);

// ---- Small text routines. ----
int get_char_cnt(const char* text, char byte);
// Removes every byte of set from both ends of text, in place.
void trim_char(char* text, const char* set);
void comm_strcpy(char* target, const char* source, int flags);

// ---- File object: one file, read whole or replaced whole. ----
enum class FileMode {
    Read,     // the file as it is; fails when it cannot be read
    Replace,  // Write goes to a new file beside the target, Commit puts it in place
};

class IFiles {
  public:
    virtual ~IFiles() = default;
    // 0 when open, otherwise an errno value.
    virtual int Open(const char* path, FileMode mode) = 0;
    // Empties what was written so far (Replace mode).
    virtual int Truncate() = 0;
    virtual int64_t GetSize() = 0;
    // Appends the text's bytes. 0, or an errno value.
    virtual int Write(const char* text, size_t length) = 0;
    // Reads up to count bytes from the start; the number of bytes read.
    virtual size_t Read(void* buffer, size_t count) = 0;
    // Replace mode: flushes the new file to disk, gives it the target's
    // permission bits and renames it over the target. 0, or an errno value;
    // on failure the target is as it was.
    virtual int Commit() = 0;
};

// Both return 0; ReleaseFiles closes the file, removes an uncommitted new
// file and sets *files to null.
int CreateFiles(IFiles** files);
int ReleaseFiles(IFiles** files);
