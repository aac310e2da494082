// POSIX implementation of the support layer.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/openat2.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "basalt.h"
#include "basalt_platform.h"

// ---- Locks ----

struct SysLock {
    std::recursive_mutex mutex;
};

SysLock* sys_InitializeCriticalSection() {
    return new SysLock;
}
void sys_EnterCriticalSection(SysLock* lock) CFG_NO_THREAD_SAFETY_ANALYSIS {
    lock->mutex.lock();
}
void sys_LeaveCriticalSection(SysLock* lock) CFG_NO_THREAD_SAFETY_ANALYSIS {
    lock->mutex.unlock();
}
void sys_DeleteCriticalSection(SysLock* lock) {
    delete lock;
}

// ---- Run-time libraries ----

namespace {

// "NAME.dll" becomes "libNAME.so"; any other name is used as it is.
std::string SharedObjectName(const char* name) {
    size_t len = strlen(name);
    if (len > 4 && strcasecmp(name + len - 4, ".dll") == 0)
        return "lib" + std::string(name, len - 4) + ".so";
    return name;
}

// The folder that holds this library, with a trailing "/", or empty.
std::string OwnFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&OwnFolder), &info) == 0 || info.dli_fname == nullptr)
        return {};
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

LibHandle sys_LoadLibrary(const char* name) {
    if (name == nullptr || *name == '\0') return kNotLoaded;
    std::string file = SharedObjectName(name);
    void* lib = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr && file.find('/') == std::string::npos) {
        std::string folder = OwnFolder();
        if (!folder.empty()) lib = dlopen((folder + file).c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    return lib == nullptr ? kNotLoaded : reinterpret_cast<LibHandle>(lib);
}

void* sys_GetProcAddress(LibHandle lib, const char* entry) {
    if (lib == kNotLoaded || entry == nullptr) return nullptr;
    return dlsym(reinterpret_cast<void*>(lib), entry);
}

void sys_FreeLibrary(LibHandle lib) {
    if (lib != kNotLoaded) dlclose(reinterpret_cast<void*>(lib));
}

// ---- Clock ----

uint32_t SystemTickCount() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ms =
        static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

// ---- Paths ----

namespace {

std::string NativePath(const char* path) {
    std::string out = path;
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

thread_local char t_cwd[4096];

}  // namespace

void native_path(const char* path, char* out, size_t size) {
    if (size == 0) return;
    size_t i = 0;
    for (; path[i] != '\0' && i + 1 < size; ++i) out[i] = path[i] == '\\' ? '/' : path[i];
    out[i] = '\0';
}

int sys_GetCurrentPath(char* buffer) {
    if (getcwd(buffer, kPathSize) == nullptr) {
        buffer[0] = '\0';
        return -1;
    }
    return 0;
}

const char* get_cur_path() {
    if (getcwd(t_cwd, sizeof t_cwd) == nullptr) t_cwd[0] = '\0';
    return t_cwd;
}

const char* get_root_path() {
    return get_cur_path();
}

int create_path(const char* path) {
    if (path == nullptr || *path == '\0') return -1;
    std::string native = NativePath(path);
    // Make every prefix that ends before a separator, then the whole path.
    for (size_t i = 1; i <= native.size(); ++i) {
        if (i < native.size() && native[i] != '/') continue;
        if (native[i - 1] == '/') continue;
        std::string part = native.substr(0, i);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return -1;
    }
    struct stat st {};
    return stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

bool SameFile(const char* a, const char* b) {
    struct stat x {
    }, y{};
    return stat(NativePath(a).c_str(), &x) == 0 && stat(NativePath(b).c_str(), &y) == 0 &&
           x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

FILE* open_read_stream(const char* path) {
    if (int error = InjectedFault(FileCall::Open)) {
        errno = error;
        return nullptr;
    }
    return fopen(NativePath(path).c_str(), "rbe");
}

int may_write(const char* path) {
    std::string native = NativePath(path);
    struct stat st {};
    if (stat(native.c_str(), &st) != 0) return errno;
    int mode = S_ISDIR(st.st_mode) ? W_OK | X_OK : W_OK;
    return access(native.c_str(), mode) == 0 ? 0 : errno;
}

void stream_seek_character(FILE* stream, long pos) {
    fseek(stream, pos, SEEK_SET);
}

// ---- File object ----

namespace {

int WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t put = write(fd, data, length);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return errno;
        if (put == 0) return EIO;
        data += put;
        length -= static_cast<size_t>(put);
    }
    return 0;
}

std::atomic<unsigned> g_tempCounter{0};

class PosixFiles final : public IFiles {
  public:
    ~PosixFiles() override { Close(); }

    int Open(const char* path, FileMode mode) override {
        Close();
        if (path == nullptr || *path == '\0') return ENOENT;
        target_ = NativePath(path);
        mode_ = mode;
        if (int error = InjectedFault(FileCall::Open)) return error;
        return mode == FileMode::Read ? OpenForRead() : OpenTemp();
    }

    int Truncate() override {
        if (fd_ < 0) return EBADF;
        if (int error = InjectedFault(FileCall::Write)) return error;
        if (ftruncate(fd_, 0) != 0) return errno;
        return lseek(fd_, 0, SEEK_SET) < 0 ? errno : 0;
    }

    int64_t GetSize() override {
        struct stat st {};
        if (fd_ < 0 || fstat(fd_, &st) != 0) return 0;
        return st.st_size;
    }

    int Write(const char* text, size_t length) override {
        if (fd_ < 0 || mode_ != FileMode::Replace) return EBADF;
        if (int error = InjectedFault(FileCall::Write)) return error;
        return WriteAll(fd_, text, length);
    }

    size_t Read(void* buffer, size_t count) override {
        if (fd_ < 0) return 0;
        size_t done = 0;
        while (done < count) {
            ssize_t got = pread(fd_, static_cast<char*>(buffer) + done, count - done,
                                static_cast<off_t>(done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<size_t>(got);
        }
        return done;
    }

    int Commit() override {
        if (fd_ < 0 || mode_ != FileMode::Replace) return EBADF;
        struct stat st {};
        if (stat(target_.c_str(), &st) == 0 && fchmod(fd_, st.st_mode & 07777) != 0) return errno;
        if (int error = InjectedFault(FileCall::Flush)) return error;
        if (fsync(fd_) != 0) return errno;
        int fd = fd_;
        fd_ = -1;
        if (close(fd) != 0) return errno;
        if (int error = InjectedFault(FileCall::Rename)) return error;
        if (rename(temp_.c_str(), target_.c_str()) != 0) return errno;
        temp_.clear();
        SyncFolder();
        return 0;
    }

  private:
    int OpenForRead() {
        fd_ = open(target_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return errno;
        struct stat st {};
        if (fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
            Close();
            return EISDIR;
        }
        return 0;
    }

    // The new file lies in the target's folder so that the rename stays on
    // one file system and so is atomic.
    int OpenTemp() {
        struct stat st {};
        if (stat(target_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return EISDIR;
        for (int attempt = 0; attempt < 100; ++attempt) {
            temp_ = target_ + ".tmp" + std::to_string(getpid()) + "." +
                    std::to_string(g_tempCounter.fetch_add(1));
            fd_ = open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0) return 0;
            if (errno != EEXIST) break;
        }
        int error = errno;
        temp_.clear();
        return error == 0 ? EEXIST : error;
    }

    void SyncFolder() {
        size_t slash = target_.rfind('/');
        std::string folder = slash == std::string::npos ? "." : target_.substr(0, slash + 1);
        int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            fsync(dir);
            close(dir);
        }
    }

    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        if (!temp_.empty()) unlink(temp_.c_str());
        temp_.clear();
    }

    int fd_ = -1;
    FileMode mode_ = FileMode::Read;
    std::string target_;
    std::string temp_;
};

}  // namespace

int CreateFiles(IFiles** files) {
    *files = new PosixFiles;
    return 0;
}

// ---- Advisory locks between processes ----

struct FileLock {
    int fd;
    std::string path;
};

int sys_LockFile(const char* path, uint32_t waitMs, FileLock** lock) {
    *lock = nullptr;
    std::string native = NativePath(path);
    uint32_t start = SystemTickCount();
    for (;;) {
        int fd = open(native.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return errno;
        while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int error = errno;
            if (error != EWOULDBLOCK && error != EINTR) {
                close(fd);
                return error;
            }
            if (SystemTickCount() - start >= waitMs) {
                close(fd);
                return kLockBusy;
            }
            timespec pause{0, 5 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        // The holder before may have removed the file after this open: the
        // lock counts only while the path still names the file locked.
        struct stat held {
        }, named{};
        if (fstat(fd, &held) == 0 && stat(native.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            *lock = new FileLock{fd, native};
            return 0;
        }
        close(fd);
    }
}

void sys_UnlockFile(FileLock* lock) {
    if (lock == nullptr) return;
    // Removed while still held, so that no one locks a file on its way out.
    unlink(lock->path.c_str());
    close(lock->fd);
    delete lock;
}

// ---- Files below a folder ----

namespace {

// Closes its descriptor when it goes.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Reset(-1); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

// The parts of a name below a folder; none for a name that is absolute or
// climbs out with "..".
std::vector<std::string> NameBelow(const char* name) {
    if (name == nullptr || IsSeparator(name[0])) return {};
    std::vector<std::string> parts = PathParts(name);
    for (const std::string& part : parts)
        if (part == "..") return {};
    return parts;
}

int OpenFolder(const char* folder) {
    return folder == nullptr ? -1
                             : open(NativePath(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Not blocking on the open itself: a FIFO without a writer, a device.
constexpr int kBelowFlags = O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

// name below the folder at, resolved by the kernel in one call that
// follows no symlink and leaves no folder; ENOSYS where the kernel lacks it.
int OpenResolvedBelow(int at, const std::vector<std::string>& parts, int flags) {
#if defined(SYS_openat2)
    std::string name;
    for (const std::string& part : parts) name += (name.empty() ? "" : "/") + part;
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) != 0 ? 0666 : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    return static_cast<int>(syscall(SYS_openat2, at, name.c_str(), &how, sizeof how));
#else
    (void)at, (void)parts, (void)flags;
    errno = ENOSYS;
    return -1;
#endif
}

// The folder that holds the last of parts, below at, each part opened with
// O_NOFOLLOW; missing folders are made on the way when asked.
int FolderBelow(int at, const std::vector<std::string>& parts, bool makeFolders) {
    Fd folder(fcntl(at, F_DUPFD_CLOEXEC, 0));
    for (size_t i = 0; folder.Get() >= 0 && i + 1 < parts.size(); ++i) {
        const char* part = parts[i].c_str();
        if (makeFolders && mkdirat(folder.Get(), part, 0777) != 0 && errno != EEXIST) return -1;
        folder.Reset(openat(folder.Get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return folder.Release();
}

// A descriptor of name below folder, opened with flags, when it is a
// regular file reached through no symlink; otherwise -1.
int OpenRegularBelow(const char* folder, const char* name, int flags, bool makeFolders) {
    if (int error = InjectedFault(FileCall::Open)) {
        errno = error;
        return -1;
    }
    std::vector<std::string> parts = NameBelow(name);
    Fd root(parts.empty() ? -1 : OpenFolder(folder));
    if (root.Get() < 0) return -1;
    flags |= kBelowFlags;
    Fd file(OpenResolvedBelow(root.Get(), parts, flags));
    // The walk where the kernel lacks openat2 (or a filter refuses it), and
    // where a folder of the name is still to be made.
    if (file.Get() < 0 && (errno == ENOSYS || errno == EPERM || errno == ENOENT)) {
        Fd last(FolderBelow(root.Get(), parts, makeFolders));
        if (last.Get() >= 0) file.Reset(openat(last.Get(), parts.back().c_str(), flags, 0666));
    }
    struct stat st {};
    if (file.Get() < 0 || fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    // Only the open was not to wait; reads and writes of a file may.
    fcntl(file.Get(), F_SETFL, fcntl(file.Get(), F_GETFL) & ~O_NONBLOCK);
    return file.Release();
}

// Everything from in onto the end of out: 0, or -1 when a read or write failed.
int CopyBytes(int in, int out) {
    char chunk[65536];
    for (;;) {
        ssize_t got = read(in, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return got < 0 ? -1 : 0;
        if (InjectedFault(FileCall::Write) != 0) return -1;
        if (WriteAll(out, chunk, static_cast<size_t>(got)) != 0) return -1;
    }
}

// Replaces name in the folder at with the bytes of in, as the file object
// replaces a file: a new file beside it, flushed, given the old one's
// permission bits (keep), renamed over it. On failure the old file is as
// it was.
int ReplaceBelow(int at, const std::string& name, int in, std::optional<mode_t> keep) {
    if (InjectedFault(FileCall::Open) != 0) return -1;
    std::string temp =
        name + ".tmp" + std::to_string(getpid()) + "." + std::to_string(g_tempCounter.fetch_add(1));
    Fd out(openat(at, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out.Get() < 0) return -1;
    bool done = CopyBytes(in, out.Get()) == 0 && (!keep || fchmod(out.Get(), *keep) == 0) &&
                InjectedFault(FileCall::Flush) == 0 && fsync(out.Get()) == 0;
    done = close(out.Release()) == 0 && done;
    done = done && InjectedFault(FileCall::Rename) == 0 &&
           renameat(at, temp.c_str(), at, name.c_str()) == 0;
    if (!done) unlinkat(at, temp.c_str(), 0);
    if (done) fsync(at);
    return done ? 0 : -1;
}

// path made absolute and resolved part by part: a part that exists through
// realpath, one that does not as written. Empty when a part exists but
// cannot be resolved (a symlink to nowhere, say).
std::string ResolvedPath(const char* path) {
    std::string current = IsSeparator(path[0]) ? "/" : get_cur_path();
    if (current.empty()) return current;
    for (const std::string& part : PathParts(path)) {
        if (part == ".") continue;
        if (part == "..") {
            size_t slash = current.rfind('/');
            current.erase(slash == 0 ? 1 : slash);
            continue;
        }
        std::string next = current == "/" ? "/" + part : current + "/" + part;
        char real[PATH_MAX];
        struct stat st {};
        if (realpath(next.c_str(), real) != nullptr)
            current = real;
        else if (lstat(next.c_str(), &st) != 0 && errno == ENOENT)
            current = std::move(next);
        else
            return {};
    }
    return current;
}

// Descriptors that append-files leave free, for the remote-call library's
// listener and the host's saves: however many files callers open, the
// process keeps a few to accept connections with.
constexpr rlim_t kDescriptorReserve = 16;

// Descriptors are handed out lowest first: when fd is among the last
// kDescriptorReserve below the limit, fewer than those are left.
bool LeavesReserve(int fd) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
    return static_cast<rlim_t>(fd) + kDescriptorReserve < limit.rlim_cur;
}

}  // namespace

FILE* open_append_below(const char* folder, const char* name) {
    int fd = OpenRegularBelow(folder, name, O_RDWR | O_APPEND | O_CREAT, true);
    if (fd < 0) return nullptr;
    if (!LeavesReserve(fd)) {
        close(fd);
        errno = EMFILE;
        return nullptr;
    }
    FILE* stream = fdopen(fd, "a+");
    if (stream == nullptr) close(fd);
    return stream;
}

int copy_file_below(const char* folder, const char* name, const char* newName) {
    Fd in(OpenRegularBelow(folder, name, O_RDONLY, false));
    std::vector<std::string> parts = NameBelow(newName);
    Fd root(in.Get() < 0 || parts.empty() ? -1 : OpenFolder(folder));
    Fd at(root.Get() < 0 ? -1 : FolderBelow(root.Get(), parts, true));
    struct stat from {
    }, to{};
    if (at.Get() < 0 || fstat(in.Get(), &from) != 0) return -1;
    std::optional<mode_t> keep;
    if (fstatat(at.Get(), parts.back().c_str(), &to, AT_SYMLINK_NOFOLLOW) == 0) {
        // A link, a FIFO or a device in the target's place is not written.
        if (!S_ISREG(to.st_mode)) return -1;
        if (to.st_dev == from.st_dev && to.st_ino == from.st_ino) return 0;  // the file itself
        keep = to.st_mode & 07777;
    } else if (errno != ENOENT) {
        return -1;
    }
    return ReplaceBelow(at.Get(), parts.back(), in.Get(), keep);
}

bool path_is_below(const char* folder, const char* path) {
    if (folder == nullptr || path == nullptr || *folder == '\0' || *path == '\0') return false;
    std::string base = ResolvedPath(folder);
    std::string target = ResolvedPath(path);
    if (base.empty() || target.empty()) return false;
    if (base != "/") base += '/';
    return target.size() > base.size() && target.compare(0, base.size(), base) == 0;
}
