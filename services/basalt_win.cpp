// Windows implementation of the support layer (32-bit, ANSI file names).
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "basalt.h"
#include "basalt_platform.h"

// ---- The DLL's own life ----

// The C and C++ runtimes linked into cfgsvc.dll take a thread-local slot of
// the process at every load and never give it back: a host that loaded and
// freed the DLL over and over would run out of slots after about a thousand
// loads and be ended. So the DLL, once loaded, stays until the process ends;
// a later LoadLibrary finds it in place.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        HMODULE self = nullptr;
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCSTR>(&DllMain), &self);
    }
    return TRUE;
}

// ---- Locks: critical sections are re-entrant for their owner. ----

struct SysLock {
    CRITICAL_SECTION section;
};

SysLock* sys_InitializeCriticalSection() {
    auto* lock = new SysLock;
    InitializeCriticalSection(&lock->section);
    return lock;
}
void sys_EnterCriticalSection(SysLock* lock) CFG_NO_THREAD_SAFETY_ANALYSIS {
    EnterCriticalSection(&lock->section);
}
void sys_LeaveCriticalSection(SysLock* lock) CFG_NO_THREAD_SAFETY_ANALYSIS {
    LeaveCriticalSection(&lock->section);
}
void sys_DeleteCriticalSection(SysLock* lock) {
    DeleteCriticalSection(&lock->section);
    delete lock;
}

// ---- Run-time libraries ----

namespace {

bool HasSeparator(const char* path) {
    for (; *path != '\0'; ++path)
        if (IsSeparator(*path) || *path == ':') return true;
    return false;
}

// The folder of the module that holds this code (cfgsvc.dll, or the program
// it is linked into), with a trailing "\", or empty.
std::string OwnFolder() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCSTR>(&OwnFolder), &self))
        return {};
    char path[MAX_PATH + 1];
    DWORD n = GetModuleFileNameA(self, path, sizeof path);
    if (n == 0 || n >= sizeof path) return {};
    std::string folder(path, n);
    size_t slash = folder.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
}

// Without this a missing library or drive could raise a message box in the
// host.
HMODULE LoadQuietly(const char* file) {
    DWORD previous = 0;
    SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous);
    HMODULE lib = LoadLibraryA(file);
    SetThreadErrorMode(previous, nullptr);
    return lib;
}

}  // namespace

LibHandle sys_LoadLibrary(const char* name) {
    if (name == nullptr || *name == '\0') return kNotLoaded;
    HMODULE lib = LoadQuietly(name);
    if (lib == nullptr && !HasSeparator(name)) {
        std::string folder = OwnFolder();
        if (!folder.empty()) lib = LoadQuietly((folder + name).c_str());
    }
    return lib == nullptr ? kNotLoaded : reinterpret_cast<LibHandle>(lib);
}

void* sys_GetProcAddress(LibHandle lib, const char* entry) {
    if (lib == kNotLoaded || entry == nullptr) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(lib), entry));
}

void sys_FreeLibrary(LibHandle lib) {
    if (lib != kNotLoaded) FreeLibrary(reinterpret_cast<HMODULE>(lib));
}

// ---- Clock ----

uint32_t SystemTickCount() {
    return GetTickCount();
}

// ---- Paths: the system takes "\" and "/" alike, so paths go as they are. ----

namespace {
thread_local char t_cwd[32768];
}  // namespace

void native_path(const char* path, char* out, size_t size) {
    if (size == 0) return;
    size_t n = strnlen(path, size - 1);
    memcpy(out, path, n);
    out[n] = '\0';
}

int sys_GetCurrentPath(char* buffer) {
    DWORD n = GetCurrentDirectoryA(kPathSize, buffer);
    if (n == 0 || n >= kPathSize) {
        buffer[0] = '\0';
        return -1;
    }
    return 0;
}

const char* get_cur_path() {
    DWORD n = GetCurrentDirectoryA(sizeof t_cwd, t_cwd);
    if (n == 0 || n >= sizeof t_cwd) t_cwd[0] = '\0';
    return t_cwd;
}

const char* get_root_path() {
    return get_cur_path();
}

namespace {

bool IsFolder(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

int create_path(const char* path) {
    if (path == nullptr || *path == '\0') return -1;
    std::string folder = path;
    // Make every prefix that ends before a separator, then the whole path.
    // Prefixes such as "C:" or "\\server" cannot be made and need not be.
    for (size_t i = 1; i <= folder.size(); ++i) {
        if (i < folder.size() && !IsSeparator(folder[i])) continue;
        if (IsSeparator(folder[i - 1]) || folder[i - 1] == ':') continue;
        std::string part = folder.substr(0, i);
        if (!IsFolder(part.c_str())) CreateDirectoryA(part.c_str(), nullptr);
    }
    return IsFolder(path) ? 0 : -1;
}

namespace {

HANDLE OpenToCompare(const char* path) {
    return CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// Same volume and file index.
bool SameFile(const char* a, const char* b) {
    HANDLE x = OpenToCompare(a);
    if (x == INVALID_HANDLE_VALUE) return false;
    HANDLE y = OpenToCompare(b);
    BY_HANDLE_FILE_INFORMATION p{}, q{};
    bool same = y != INVALID_HANDLE_VALUE && GetFileInformationByHandle(x, &p) &&
                GetFileInformationByHandle(y, &q) &&
                p.dwVolumeSerialNumber == q.dwVolumeSerialNumber &&
                p.nFileIndexHigh == q.nFileIndexHigh && p.nFileIndexLow == q.nFileIndexLow;
    if (y != INVALID_HANDLE_VALUE) CloseHandle(y);
    CloseHandle(x);
    return same;
}

FILE* open_read_stream(const char* path) {
    if (int error = InjectedFault(FileCall::Open)) {
        SetLastError(static_cast<DWORD>(error));
        return nullptr;
    }
    return fopen(path, "rb");
}

// Windows keeps no write bits: only a read-only file refuses a change.
int may_write(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return static_cast<int>(GetLastError());
    bool readOnly =
        (attributes & FILE_ATTRIBUTE_READONLY) != 0 && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    return readOnly ? ERROR_ACCESS_DENIED : 0;
}

// A text stream reads "\r\n" as one character, and its ftell counts every
// "\n" read ahead as two bytes on disk: off in a file with bare LF line
// ends. A count of characters passed over from the start is exact.
void stream_seek_character(FILE* stream, long pos) {
    fseek(stream, 0, SEEK_SET);
    char scratch[4096];
    while (pos > 0) {
        size_t want =
            pos < static_cast<long>(sizeof scratch) ? static_cast<size_t>(pos) : sizeof scratch;
        size_t got = fread(scratch, 1, want, stream);
        if (got == 0) break;
        pos -= static_cast<long>(got);
    }
}

// ---- File object ----

namespace {

std::atomic<unsigned> g_tempCounter{0};

class WinFiles final : public IFiles {
  public:
    ~WinFiles() override { Close(); }

    int Open(const char* path, FileMode mode) override {
        Close();
        if (path == nullptr || *path == '\0') return ERROR_FILE_NOT_FOUND;
        target_ = path;
        mode_ = mode;
        if (int error = InjectedFault(FileCall::Open)) return error;
        return mode == FileMode::Read ? OpenForRead() : OpenTemp();
    }

    int Truncate() override {
        if (file_ == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
        if (int error = InjectedFault(FileCall::Write)) return error;
        LARGE_INTEGER start{};
        if (!SetFilePointerEx(file_, start, nullptr, FILE_BEGIN) || !SetEndOfFile(file_))
            return static_cast<int>(GetLastError());
        return 0;
    }

    int64_t GetSize() override {
        LARGE_INTEGER size{};
        if (file_ == INVALID_HANDLE_VALUE || !GetFileSizeEx(file_, &size)) return 0;
        return size.QuadPart;
    }

    int Write(const char* text, size_t length) override {
        if (file_ == INVALID_HANDLE_VALUE || mode_ != FileMode::Replace)
            return ERROR_INVALID_HANDLE;
        if (int error = InjectedFault(FileCall::Write)) return error;
        while (length > 0) {
            DWORD chunk = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
            DWORD put = 0;
            if (!WriteFile(file_, text, chunk, &put, nullptr))
                return static_cast<int>(GetLastError());
            if (put == 0) return ERROR_WRITE_FAULT;
            text += put;
            length -= put;
        }
        return 0;
    }

    size_t Read(void* buffer, size_t count) override {
        if (file_ == INVALID_HANDLE_VALUE) return 0;
        LARGE_INTEGER start{};
        if (!SetFilePointerEx(file_, start, nullptr, FILE_BEGIN)) return 0;
        size_t done = 0;
        while (done < count) {
            size_t left = count - done;
            DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
            DWORD got = 0;
            if (!ReadFile(file_, static_cast<char*>(buffer) + done, chunk, &got, nullptr) ||
                got == 0)
                break;
            done += got;
        }
        return done;
    }

    // The new file is flushed before it replaces the target, and the move is
    // asked to reach the disk before it returns, so that the target is
    // always either the old or the new file.
    int Commit() override {
        if (file_ == INVALID_HANDLE_VALUE || mode_ != FileMode::Replace)
            return ERROR_INVALID_HANDLE;
        if (int error = InjectedFault(FileCall::Flush)) return error;
        if (!FlushFileBuffers(file_)) return static_cast<int>(GetLastError());
        HANDLE file = file_;
        file_ = INVALID_HANDLE_VALUE;
        if (!CloseHandle(file)) return static_cast<int>(GetLastError());
        if (int error = InjectedFault(FileCall::Rename)) return error;
        if (!MoveFileExA(temp_.c_str(), target_.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return static_cast<int>(GetLastError());
        temp_.clear();
        return 0;
    }

  private:
    int OpenForRead() {
        // A folder cannot be opened without FILE_FLAG_BACKUP_SEMANTICS, so
        // it fails here as it should.
        file_ = CreateFileA(target_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        return file_ == INVALID_HANDLE_VALUE ? static_cast<int>(GetLastError()) : 0;
    }

    // The new file lies in the target's folder so that the move stays on
    // one volume and so is a rename. Its name is the target's with a suffix;
    // where that would pass MAX_PATH (a target of up to 255 characters fits),
    // it is a short one, as unique as CREATE_NEW makes it.
    int OpenTemp() {
        if (IsFolder(target_.c_str())) return ERROR_DIRECTORY;
        size_t cut = target_.find_last_of("\\/:");
        const std::string folder =
            cut == std::string::npos ? std::string() : target_.substr(0, cut + 1);
        DWORD error = ERROR_FILE_EXISTS;
        for (int attempt = 0; attempt < 100; ++attempt) {
            unsigned n = g_tempCounter.fetch_add(1);
            temp_ =
                target_ + ".tmp" + std::to_string(GetCurrentProcessId()) + "." + std::to_string(n);
            if (temp_.size() >= MAX_PATH) temp_ = folder + "~" + std::to_string(n % 1000);
            file_ = CreateFileA(temp_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file_ != INVALID_HANDLE_VALUE) return 0;
            error = GetLastError();
            if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
        }
        temp_.clear();
        return static_cast<int>(error);
    }

    void Close() {
        if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
        file_ = INVALID_HANDLE_VALUE;
        if (!temp_.empty()) DeleteFileA(temp_.c_str());
        temp_.clear();
    }

    HANDLE file_ = INVALID_HANDLE_VALUE;
    FileMode mode_ = FileMode::Read;
    std::string target_;
    std::string temp_;
};

}  // namespace

int CreateFiles(IFiles** files) {
    *files = new WinFiles;
    return 0;
}

// ---- Advisory locks between processes ----

struct FileLock {
    HANDLE file;
};

int sys_LockFile(const char* path, uint32_t waitMs, FileLock** lock) {
    *lock = nullptr;
    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
    uint32_t start = SystemTickCount();
    for (;;) {
        OVERLAPPED at{};
        if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
            break;
        DWORD error = GetLastError();
        if (error != ERROR_LOCK_VIOLATION || SystemTickCount() - start >= waitMs) {
            CloseHandle(file);
            return error == ERROR_LOCK_VIOLATION ? kLockBusy : static_cast<int>(error);
        }
        Sleep(5);
    }
    *lock = new FileLock{file};
    return 0;
}

// The lock file stays: another process may have it open, waiting.
void sys_UnlockFile(FileLock* lock) {
    if (lock == nullptr) return;
    CloseHandle(lock->file);
    delete lock;
}

// ---- Files below a folder: no reparse point (symbolic link, junction,
// mount point) below the folder is passed through, and only a file on disk
// is taken (no device such as CON or NUL, no pipe). ----

namespace {

// Handles closed when they go.
class Handles {
  public:
    ~Handles() {
        for (HANDLE handle : handles_) CloseHandle(handle);
    }
    void Keep(HANDLE handle) { handles_.push_back(handle); }

  private:
    std::vector<HANDLE> handles_;
};

bool IsReparsePoint(HANDLE handle, bool* folder) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) return true;
    *folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The path of name below folder, every folder on the way made when missing
// and asked, and checked to be a folder and no reparse point. Each is held
// open in held, without FILE_SHARE_DELETE, so that none can be swapped for a
// link meanwhile. Empty when a part is refused.
std::string WalkBelow(const char* folder, const char* name, bool makeFolders, Handles& held) {
    std::vector<std::string> parts = PathParts(name);
    if (folder == nullptr || parts.empty() || IsSeparator(name[0])) return {};
    std::string path = folder;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] == "..") return {};
        path += "\\" + parts[i];
        if (makeFolders) CreateDirectoryA(path.c_str(), nullptr);
        HANDLE handle = CreateFileA(
            path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return {};
        held.Keep(handle);
        bool isFolder = false;
        if (IsReparsePoint(handle, &isFolder) || !isFolder) return {};
    }
    if (parts.back() == "..") return {};
    return path + "\\" + parts.back();
}

// The file at path, opened with access and disposition, when it is a file
// on disk and no reparse point.
HANDLE OpenRegular(const std::string& path, DWORD access, DWORD disposition) {
    HANDLE handle =
        CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, disposition, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return handle;
    bool isFolder = false;
    if (IsReparsePoint(handle, &isFolder) || isFolder || GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

HANDLE OpenRegularBelow(const char* folder, const char* name, DWORD access, DWORD disposition,
                        bool makeFolders) {
    if (int error = InjectedFault(FileCall::Open)) {
        SetLastError(static_cast<DWORD>(error));
        return INVALID_HANDLE_VALUE;
    }
    Handles held;
    std::string path = WalkBelow(folder, name, makeFolders, held);
    return path.empty() ? INVALID_HANDLE_VALUE : OpenRegular(path, access, disposition);
}

bool SameHandles(HANDLE a, HANDLE b) {
    BY_HANDLE_FILE_INFORMATION x{}, y{};
    return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
           x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
           x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
}

// Whether the target at path may be replaced by a copy of in: it is missing,
// or a file on disk that is not in itself; *same when it is in itself.
bool MayReplace(const std::string& path, HANDLE in, bool* same) {
    *same = false;
    if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) return true;
    HANDLE target = OpenRegular(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING);
    if (target == INVALID_HANDLE_VALUE) return false;
    *same = SameHandles(in, target);
    CloseHandle(target);
    return true;
}

}  // namespace

FILE* open_append_below(const char* folder, const char* name) {
    HANDLE handle = OpenRegularBelow(folder, name, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, true);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_APPEND | _O_TEXT);
    if (fd < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    FILE* stream = _fdopen(fd, "a+");
    if (stream == nullptr) _close(fd);
    return stream;
}

// Written through the file object, as copy_file writes, so that a failed
// copy leaves the target as it was; the folders on the way stay held.
int copy_file_below(const char* folder, const char* name, const char* newName) {
    HANDLE in = OpenRegularBelow(folder, name, GENERIC_READ, OPEN_EXISTING, false);
    if (in == INVALID_HANDLE_VALUE) return -1;
    Handles held;
    held.Keep(in);
    std::string target = WalkBelow(folder, newName, true, held);
    bool same = false;
    if (target.empty() || !MayReplace(target, in, &same)) return -1;
    if (same) return 0;
    IFiles* out = nullptr;
    int result = CreateFiles(&out);
    if (result == 0) result = out->Open(target.c_str(), FileMode::Replace);
    char chunk[65536];
    while (result == 0) {
        DWORD got = 0;
        if (!ReadFile(in, chunk, sizeof chunk, &got, nullptr)) result = -1;
        if (result != 0 || got == 0) break;
        result = out->Write(chunk, got);
    }
    if (result == 0) result = out->Commit();
    ReleaseFiles(&out);
    return result == 0 ? 0 : -1;
}

namespace {

// path made absolute with its "." and ".." taken away, as the system would
// take it; empty when that fails.
std::string FullPath(const char* path) {
    char full[MAX_PATH];
    DWORD n = GetFullPathNameA(path, sizeof full, full, nullptr);
    if (n == 0 || n >= sizeof full) return {};
    std::string text(full, n);
    while (text.size() > 3 && IsSeparator(text.back())) text.pop_back();
    return text;
}

}  // namespace

// Where a reparse point leads is not followed here: a part below folder
// that is one makes the path count as elsewhere.
bool path_is_below(const char* folder, const char* path) {
    if (folder == nullptr || path == nullptr || *folder == '\0' || *path == '\0') return false;
    std::string base = FullPath(folder);
    std::string target = FullPath(path);
    if (base.empty() || target.empty()) return false;
    if (!IsSeparator(base.back())) base += '\\';
    if (target.size() <= base.size() || _strnicmp(target.c_str(), base.c_str(), base.size()) != 0)
        return false;
    for (size_t i = base.size(); i <= target.size(); ++i) {
        if (i < target.size() && !IsSeparator(target[i])) continue;
        DWORD attributes = GetFileAttributesA(target.substr(0, i).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) break;  // the rest is still to be made
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
    }
    return true;
}
