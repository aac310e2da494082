/*
 * Checks, reads, locks and replaces the one file a command works on, with "-" standing for the
 * standard streams. Examine turns the user's path into a Target, and ReadText, WriteText and
 * TargetLock work from that Target. An IFiles object is made for each access and released before
 * an error becomes a thrown Failure. A writer takes the TargetLock, examines and reads the file
 * again under it, and writes before the lock goes.
 */
#include "file_access.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <sstream>

#include "basalt.h"

namespace {

namespace fs = std::filesystem;

std::string Errno(int error) {
    return std::strerror(error);
}

// The path as the library hands it to the system ("\\" separates too).
std::string NativePath(const std::string& path) {
    // One byte more than the path, for the closing NUL that pop_back drops again. The result keeps
    // the length of the input, so the conversion has to map byte for byte.
    std::string out(path.size() + 1, '\0');
    native_path(path.c_str(), out.data(), out.size());
    out.pop_back();
    return out;
}

// "a.cfg" gives ".", "/a.cfg" gives "/" and "/etc/a.cfg" gives "/etc".
std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

[[noreturn]] void NotThere(const Target& target, int error) {
    std::error_code ignored;
    // symlink_status looks at the link itself, where the status call in Examine followed it, so
    // ENOENT together with a link means that its target is gone.
    if (error == ENOENT && fs::is_symlink(fs::symlink_status(target.path, ignored)))
        Fail(kFileError, target.given + ": a link to a missing file");
    Fail(kFileError, target.given + ": " + (error == ENOENT ? "no such file" : Errno(error)));
}

// The file object's open of path for reading: 0 or the system's error.
int OpenToRead(const std::string& path, IFiles** file) {
    int error = CreateFiles(file);
    return error != 0 ? error : (*file)->Open(path.c_str(), FileMode::Read);
}

// A save renames a new file over the path: follow a link so that its target
// is replaced, not the link.
void FollowLink(Target& target) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(target.path, error))) return;
    fs::path real = fs::canonical(target.path, error);
    if (error) Fail(kFileError, target.given + ": " + Errno(error.value()));
    target.path = real.string();
}

// A save that failed with error, the system's code; folder tells that the
// file's folder was the cause.
[[noreturn]] void SaveFailed(const Target& target, int error, bool folder) {
    std::string cause = folder ? "folder " + FolderOf(target.path) + ": " : "";
    Fail(kFileError, "cannot save " + target.given + ": " + cause + Errno(error) +
                         (target.missing ? "" : " (the file is as it was)"));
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
    std::error_code error;
    fs::file_status st = fs::status(target.path, error);
    if (error) {
        // Only ENOENT can mean a file yet to be made. Another error, such as a folder that may not
        // be searched, ends the command even for ChangeOrCreate.
        target.missing = error.value() == ENOENT && use == Use::ChangeOrCreate;
        if (!target.missing) NotThere(target, error.value());
        return target;
    }
    if (fs::is_directory(st)) Fail(kFileError, given + ": is a folder, not a file");
    if (!fs::is_regular_file(st)) Fail(kFileError, given + ": not a regular file");
    IFiles* file = nullptr;
    int refused = OpenToRead(target.path, &file);
    ReleaseFiles(&file);
    if (refused != 0) Fail(kFileError, given + ": cannot read: " + Errno(refused));
    // The save would replace a read-only file all the same.
    if (use != Use::Read && (refused = may_write(target.path.c_str())) != 0)
        Fail(kFileError, given + ": cannot change: " + Errno(refused));
    // From here the path names the link's target, so the lock file and the replacement both land
    // in the folder of the real file, and writers coming through different links share one lock.
    FollowLink(target);
    return target;
}

std::string ReadText(const Target& target) {
    if (target.stdio())
        return {std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    if (target.missing) return {};
    IFiles* file = nullptr;
    int error = OpenToRead(target.path, &file);
    std::string bytes;
    if (error == 0) {
        bytes.resize(static_cast<size_t>(file->GetSize()));
        // Short when the file shrank since: what is there is what counts.
        bytes.resize(file->Read(bytes.data(), bytes.size()));
    }
    ReleaseFiles(&file);
    if (error != 0) Fail(kFileError, target.given + ": cannot read: " + Errno(error));
    return bytes;
}

void WriteText(const Target& target, const std::string& text) {
    if (target.stdio()) {
        std::cout << text << std::flush;
        if (!std::cout) Fail(kFileError, "cannot write to standard output");
        return;
    }
    IFiles* file = nullptr;
    int error = CreateFiles(&file);
    if (error == 0) error = file->Open(target.path.c_str(), FileMode::Replace);
    // Remembers which step failed: an error before the new file was open is reported against the
    // folder, a later one against the file alone.
    bool opened = error == 0;
    if (opened) error = file->Write(text.data(), text.size());
    if (error == 0) error = file->Commit();
    ReleaseFiles(&file);
    if (error != 0) SaveFailed(target, error, !opened);
}

std::string LockPathOf(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    // Without a slash, npos + 1 wraps to 0 and the whole path is the name: "a.cfg" gives
    // ".a.cfg.lock", and "/etc/a.cfg" gives "/etc/.a.cfg.lock".
    return folder + "." + path.substr(slash + 1) + ".lock";
}

TargetLock::TargetLock(const Target& target, double waitSeconds) {
    if (target.stdio()) return;
    // Rounded up, so that a wait of 0.0004 s becomes 1 ms and not 0. The cap keeps the value
    // within uint32_t, since converting a larger double is undefined.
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
