// The support layer: everything the library needs from the operating system.
// One implementation file per platform is compiled (basalt_posix.cpp or
// basalt_win.cpp, beside basalt_common.cpp); nothing else in the library
// knows which platform it runs on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "basalt_port.h"

// ---- Locks: re-entrant for the thread that holds them. ----
struct CFG_CAPABILITY("mutex") SysLock;
SysLock* sys_InitializeCriticalSection();
void sys_EnterCriticalSection(SysLock* lock) CFG_ACQUIRE(lock);
void sys_LeaveCriticalSection(SysLock* lock) CFG_RELEASE(lock);
void sys_DeleteCriticalSection(SysLock* lock);

// Holds a SysLock for one scope.
class CFG_SCOPED_CAPABILITY LockGuard {
  public:
    explicit LockGuard(SysLock* lock) CFG_ACQUIRE(lock) : lock_(lock) {
        sys_EnterCriticalSection(lock_);
    }
    ~LockGuard() CFG_RELEASE() { sys_LeaveCriticalSection(lock_); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

  private:
    SysLock* lock_;
};

// ---- Shared locks: many readers at once, or one writer. ----
// A reader marks a slot of its own (cache lines that its thread alone
// writes, by a number the thread takes at its first read and gives back when
// it ends) and then checks that no writer is in; it writes no memory that
// another reader writes. A writer, one at a time, raises its flag and waits
// until every slot is clear. Writing is re-entrant for the holder, who also
// reads through without a slot. A reader must not ask to write before it
// has finished reading.
struct CFG_CAPABILITY("mutex") SysSharedLock;
struct SysReaderSlot;
SysSharedLock* sys_CreateSharedLock();
void sys_DeleteSharedLock(SysSharedLock* lock);
// The slot marked, or null when the calling thread holds the lock to write;
// sys_LeaveShared takes it back.
SysReaderSlot* sys_EnterShared(SysSharedLock* lock) CFG_ACQUIRE_SHARED(lock);
void sys_LeaveShared(SysSharedLock* lock, SysReaderSlot* slot) CFG_RELEASE_SHARED(lock);
void sys_EnterExclusive(SysSharedLock* lock) CFG_ACQUIRE(lock);
void sys_LeaveExclusive(SysSharedLock* lock) CFG_RELEASE(lock);

// Holds a SysSharedLock to read for one scope.
class CFG_SCOPED_CAPABILITY SharedGuard {
  public:
    explicit SharedGuard(SysSharedLock* lock) CFG_ACQUIRE_SHARED(lock)
        : lock_(lock), slot_(sys_EnterShared(lock)) {}
    ~SharedGuard() CFG_RELEASE() { sys_LeaveShared(lock_, slot_); }
    SharedGuard(const SharedGuard&) = delete;
    SharedGuard& operator=(const SharedGuard&) = delete;

  private:
    SysSharedLock* lock_;
    SysReaderSlot* slot_;
};

// Holds a SysSharedLock to write for one scope.
class CFG_SCOPED_CAPABILITY ExclusiveGuard {
  public:
    explicit ExclusiveGuard(SysSharedLock* lock) CFG_ACQUIRE(lock) : lock_(lock) {
        sys_EnterExclusive(lock_);
    }
    ~ExclusiveGuard() CFG_RELEASE() { sys_LeaveExclusive(lock_); }
    ExclusiveGuard(const ExclusiveGuard&) = delete;
    ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;

  private:
    SysSharedLock* lock_;
};

// ---- Run-time libraries. ----
using LibHandle = intptr_t;
constexpr LibHandle kNotLoaded = -1;
// "NAME.dll" is looked for by the loader's own search first, then in the
// folder that holds this library; on POSIX it is loaded as libNAME.so.
// kNotLoaded when found nowhere.
[[nodiscard]] LibHandle sys_LoadLibrary(const char* name);
void* sys_GetProcAddress(LibHandle lib, const char* entry);
void sys_FreeLibrary(LibHandle lib);

// ---- Clock: milliseconds of a monotonic clock, wrapping at 2^32. ----
uint32_t sys_GetTickCount();
// For tests where the system clock cannot be stood in for from outside:
// while set, sys_GetTickCount returns what source returns. Null restores
// the system clock.
using TickSource = uint32_t (*)();
void sys_SetTickSource(TickSource source);

// ---- Paths. "\" and "/" both separate parts; on POSIX, paths handed to
// the system have "\" turned into "/". ----
constexpr size_t kPathSize = 256;
inline bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}
// The working directory into buffer (kPathSize bytes); empty when it does
// not fit. Returns 0, or -1 when it is empty.
[[nodiscard]] int sys_GetCurrentPath(char* buffer);
// The working directory, read when asked; valid until the next call on the
// same thread.
const char* get_cur_path();
const char* get_root_path();
// Creates the folder and every missing parent. 0 when the folder exists.
[[nodiscard]] int create_path(const char* path);
// The folder part of path (up to the last separator) into buffer
// (kPathSize bytes), empty when path has none.
[[nodiscard]] int token_full_path(const char* path, char* buffer, int flags);
// Copies source to target. 0 on success.
[[nodiscard]] int copy_file(const char* source, const char* target, int flags);
// 0 when this process may change the file at path, or make and remove
// files in the folder at path; otherwise the system's error code.
[[nodiscard]] int may_write(const char* path);
// The form of a path that the system takes (on POSIX every "\" turned into
// "/"), cut to size - 1 bytes.
void native_path(const char* path, char* out, size_t size);

// ---- Append streams of the C runtime, opened with "a+" (not inherited by
// child processes where the runtime allows it); null when the file cannot
// be opened. The caller serialises the use of one stream, so the unlocked
// forms are used where the runtime has them. ----
// The stream of name below folder, its missing folders made, under the
// rules of the files below a folder (see below).
FILE* open_append_below(const char* folder, const char* name);
// Inline: line reads take a character a call.
inline int stream_getc(FILE* stream) {
    return port::GetcUnlocked(stream);
}
// The number of bytes taken into the stream: short when it failed.
[[nodiscard]] size_t stream_write(const char* text, size_t length, FILE* stream);
// 0, or EOF when the buffered text could not be written.
[[nodiscard]] int stream_flush(FILE* stream);
// Moves stream to pos, a count of characters from the start of the file as
// the stream reads them (on Windows' text streams that is not a byte offset).
void stream_seek_character(FILE* stream, long pos);

// ---- Fault seam for tests. While a hook is set, every open, write, flush
// and rename of the file object, copy_file and the append streams asks it
// first; a result other than 0 makes that call fail with that system error
// (errno, or GetLastError on Windows) without touching the file. Null
// removes the hook. Opens for reading count as opens; reads themselves are
// never failed. ----
enum class FileCall { Open, Write, Flush, Rename };
using FileFaultHook = int (*)(FileCall call);
void sys_SetFileFaultHook(FileFaultHook hook);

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
    // 0 when open, otherwise the system's error code (errno, or
    // GetLastError on Windows); the same for Truncate, Write and Commit.
    [[nodiscard]] virtual int Open(const char* path, FileMode mode) = 0;
    // Empties what was written so far (Replace mode).
    [[nodiscard]] virtual int Truncate() = 0;
    virtual int64_t GetSize() = 0;
    // Appends the text's bytes.
    [[nodiscard]] virtual int Write(const char* text, size_t length) = 0;
    // Reads up to count bytes from the start; the number of bytes read.
    virtual size_t Read(void* buffer, size_t count) = 0;
    // Replace mode: flushes the new file to disk and moves it over the
    // target in one step (on POSIX keeping the target's permission bits).
    // On failure the target is as it was.
    [[nodiscard]] virtual int Commit() = 0;
};

// Both return 0; ReleaseFiles closes the file, removes an uncommitted new
// file and sets *files to null.
[[nodiscard]] int CreateFiles(IFiles** files);
int ReleaseFiles(IFiles** files);

// ---- Advisory locks between processes: one writer of a file at a time. ----
struct FileLock;
// An exclusive lock on the lock file at path, made when missing. The system
// drops the lock when its holder ends, however it ends, so a killed holder
// leaves no lock behind. Tries for up to waitMs milliseconds. 0 with *lock
// set; kLockBusy when another holder kept it all along; otherwise the
// system's error code.
constexpr int kLockBusy = -1;
int sys_LockFile(const char* path, uint32_t waitMs, FileLock** lock);
// Drops the lock and removes the lock file (on POSIX); null is ignored.
void sys_UnlockFile(FileLock* lock);

// ---- Files below a folder, under names that others choose. Nothing below
// folder that would lead elsewhere is followed (a symlink on POSIX, a
// reparse point on Windows), and only a regular file is taken: a FIFO, a
// device or a socket is refused at once, without blocking. folder itself
// may be reached through links. ----
// Copies the file name to newName, both below folder, making newName's
// missing folders and replacing newName as the file object replaces a file;
// a copy onto the file itself is left out. 0 when done, -1 when either file
// cannot be opened under the rules above or the copy failed.
int copy_file_below(const char* folder, const char* name, const char* newName);
// Whether path (relative to the working directory when not absolute)
// names a place strictly below folder once links, "." and ".." are
// resolved; parts that do not exist yet are taken as written.
bool path_is_below(const char* folder, const char* path);
