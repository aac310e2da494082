#include "file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>

#include "basalt.h"

namespace {

std::string Errno(int error) {
    return std::strerror(error);
}

// The path as the library hands it to the system ("\\" separates too).
std::string NativePath(const std::string& path) {
    std::string out(path.size() + 1, '\0');
    native_path(path.c_str(), out.data(), out.size());
    out.pop_back();
    return out;
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

[[noreturn]] void NotThere(const Target& target, int error) {
    struct stat link {};
    if (error == ENOENT && lstat(target.path.c_str(), &link) == 0)
        Fail(kFileError, target.given + ": a link to a missing file");
    Fail(kFileError, target.given + ": " + (error == ENOENT ? "no such file" : Errno(error)));
}

// A save renames a new file over the path: follow a link so that its target
// is replaced, not the link.
void FollowLink(Target& target) {
    struct stat link {};
    if (lstat(target.path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return;
    std::unique_ptr<char, decltype(&free)> real(realpath(target.path.c_str(), nullptr), &free);
    if (!real) Fail(kFileError, target.given + ": " + Errno(errno));
    target.path = real.get();
}

// A save that failed with error, the system's code; folder tells that the
// file's folder was the cause.
[[noreturn]] void SaveFailed(const Target& target, int error, bool folder) {
    std::string cause = folder ? "folder " + FolderOf(target.path) + ": " : "";
    Fail(kFileError, "cannot save " + target.given + ": " + cause + Errno(error) +
                         (target.missing ? "" : " (the file is as it was)"));
}

std::string ReadStream(std::istream& in) {
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

void Fail(int status, std::string message) {
    throw Failure{status, std::move(message)};
}

Target Examine(const std::string& given, Use use) {
    Target target;
    target.given = given;
    if (target.stdio()) return target;
    target.path = NativePath(given);
    struct stat st {};
    if (stat(target.path.c_str(), &st) != 0) {
        int error = errno;
        target.missing = error == ENOENT && use == Use::ChangeOrCreate;
        if (!target.missing) NotThere(target, error);
        return target;
    }
    if (S_ISDIR(st.st_mode)) Fail(kFileError, given + ": is a folder, not a file");
    if (!S_ISREG(st.st_mode)) Fail(kFileError, given + ": not a regular file");
    int fd = open(target.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fail(kFileError, given + ": cannot read: " + Errno(errno));
    close(fd);
    // The save would replace a read-only file all the same.
    if (use != Use::Read && access(target.path.c_str(), W_OK) != 0)
        Fail(kFileError, given + ": cannot change: " + Errno(errno));
    FollowLink(target);
    return target;
}

std::string ReadText(const Target& target) {
    if (target.stdio()) return ReadStream(std::cin);
    if (target.missing) return {};
    int fd = open(target.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fail(kFileError, target.given + ": cannot read: " + Errno(errno));
    std::string bytes;
    char chunk[65536];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            int error = errno;
            close(fd);
            Fail(kFileError, target.given + ": cannot read: " + Errno(error));
        }
        if (got == 0) break;
        bytes.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    return bytes;
}

void WriteText(const Target& target, const std::string& text) {
    if (target.stdio()) {
        std::cout << text << std::flush;
        if (!std::cout) Fail(kFileError, "cannot write to standard output");
        return;
    }
    IFiles* file = nullptr;
    CreateFiles(&file);
    int error = file->Open(target.path.c_str(), FileMode::Replace);
    bool opened = error == 0;
    if (opened) error = file->Write(text.data(), text.size());
    if (error == 0) error = file->Commit();
    ReleaseFiles(&file);
    if (error != 0) SaveFailed(target, error, !opened);
}

std::string LockPathOf(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    return folder + "." + path.substr(slash + 1) + ".lock";
}

TargetLock::TargetLock(const Target& target, double waitSeconds) {
    if (target.stdio()) return;
    double ms = std::min(std::ceil(waitSeconds * 1000), 4.0e9);
    int error = sys_LockFile(LockPathOf(target.path).c_str(), static_cast<uint32_t>(ms), &lock_);
    if (error == kLockBusy) {
        std::ostringstream waited;
        waited << waitSeconds;
        Fail(kBusy, target.given + ": another writer holds " + LockPathOf(target.path) +
                        ", gave up after " + waited.str() + " s (--wait)");
    }
    if (error != 0) SaveFailed(target, error, true);
}

TargetLock::~TargetLock() {
    sys_UnlockFile(lock_);
}
