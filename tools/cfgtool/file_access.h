// The file a command works on: checked before use, read whole, locked
// against other writers, and replaced atomically. FILE "-" is standard
// input, and a changed text goes to standard output.
#pragma once

#include <string>

struct FileLock;  // the support layer's

// The exit statuses of get, set, unset, list and merge.
enum Status {
    kDone = 0,
    kNotThere = 1,   // no such key or section
    kUsage = 2,      // bad arguments
    kFileError = 3,  // the file cannot be read or written
    kRefused = 4,    // a name or value the library would not take or give back
    kBusy = 5,       // the lock was not had in time
};

// What ends a command: the message goes to stderr, the status is the exit
// status.
struct Failure {
    int status;
    std::string message;
};
[[noreturn]] void Fail(int status, std::string message);

enum class Use { Read, Change, ChangeOrCreate };

struct Target {
    std::string given;     // as the user wrote it
    std::string path;      // the native path, links resolved
    bool missing = false;  // no file there, which only ChangeOrCreate allows
    bool stdio() const { return given == "-"; }
};

// Checks that the file will do for use; Fail(kFileError) when not.
Target Examine(const std::string& given, Use use);

// The whole text: the file's bytes, empty for a missing file, or standard
// input for "-".
std::string ReadText(const Target& target);

// Writes text in place of the file (a new file, flushed, renamed over it,
// with the old file's permission bits), or to standard output for "-".
void WriteText(const Target& target, const std::string& text);

// Holds the lock beside the file that keeps other cfgtool writers out, for
// one scope; nothing for "-".
class TargetLock {
  public:
    TargetLock(const Target& target, double waitSeconds);
    ~TargetLock();
    TargetLock(const TargetLock&) = delete;
    TargetLock& operator=(const TargetLock&) = delete;

  private:
    FileLock* lock_ = nullptr;
};

// Where the lock of the file at path lies: ".NAME.lock" in its folder.
std::string LockPathOf(const std::string& path);
