// CCfgMange: the one manager of the process. It owns the system store, the
// user store, the manager lock and the append-file table, from cfg_init to
// cfg_deinit.
//
// Lock order: the manager lock first, a store's lock second, never the
// other way round.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "basalt.h"
#include "config.h"

// One open append-file.
struct FileSlot {
    FILE* stream = nullptr;          // opened with "a+"
    std::unique_ptr<char[]> buffer;  // the stream's buffer, freed only after it is closed
    bool dirty = false;              // text written since the last flush
    uint32_t lastTick = 0;           // opened, or last flushed by the tidy-up
    long readPos = 0;                // characters before where the next line read continues
    bool reading = false;            // the stream stands at readPos, left there by a line read
};

class CCfgMange {
  public:
    CCfgMange() = default;
    // The teardown: closes the append-files, writes back and destroys both
    // stores, unloads the run-time libraries, destroys the lock.
    virtual ~CCfgMange();
    CCfgMange(const CCfgMange&) = delete;
    CCfgMange& operator=(const CCfgMange&) = delete;

    // ---- Life cycle and stores (cfg_mange.cpp). ----
    // The start of cfg_init once the initialised flag is set: loads the
    // libraries and the system store, creates the lock, starts the remote
    // service.
    void Start();
    // Both stores exist from Start to the teardown.
    CConfig* User() const { return userCfg_.get(); }
    CConfig* System() const { return sysCfg_.get(); }
    // The user store's list, under the manager lock.
    [[nodiscard]] int UserList(char* items, int capacity) CFG_EXCLUDES(lock_);
    // save_cfg_file: both stores, then the append-files' tidy-up. False
    // when a store could not be written (it keeps its changes).
    [[nodiscard]] bool Save() CFG_EXCLUDES(lock_);
    // cfg_deinit's saves, while the logging library is loaded: cfg_deinit
    // keeps its result, so a store that could not be written is named in a
    // trace. (The teardown tries such a store once more.)
    void SaveBeforeTeardown() CFG_EXCLUDES(lock_);
    // For tests that hold the manager lock themselves.
    SysLock* Lock() const CFG_RETURN_CAPABILITY(lock_) { return lock_; }

    // ---- Append-files (append_files.cpp). ----
    // The operations that take the manager lock refuse bad names first.
    [[nodiscard]] int WriteText(const char* name, const char* text, int offset) CFG_EXCLUDES(lock_);
    // With a buffer: line number line (0 the first, negative the next one),
    // unbounded. Without: the file's size.
    [[nodiscard]] int ReadText(const char* name, char* buffer, int line) CFG_EXCLUDES(lock_);
    // As ReadText with a buffer of capacity bytes, never written past; a
    // longer line is cut to fit.
    [[nodiscard]] int ReadTextBounded(const char* name, char* buffer, size_t capacity, int line)
        CFG_EXCLUDES(lock_);
    [[nodiscard]] int CloseFile(const char* name) CFG_EXCLUDES(lock_);  // null closes every file
    void CloseAllFiles() CFG_EXCLUDES(lock_);
    [[nodiscard]] int Flush(const char* name, const char* newName) CFG_EXCLUDES(lock_);
    // Packs the open names into buffer (may be null), each with its NUL,
    // writing at most capacity bytes; returns the size of the packed list.
    [[nodiscard]] int ListFiles(char* buffer, size_t capacity = SIZE_MAX) CFG_EXCLUDES(lock_);

    // Both count the characters they take from the stream: SkipLines
    // returns them, ReadLineBounded adds them to *taken when given.
    static long SkipLines(int count, FILE* stream);
    static int ReadLine(char* buffer, FILE* stream);
    static int ReadLineBounded(char* buffer, size_t capacity, FILE* stream, long* taken = nullptr);

  private:
    FILE* OpenFile(const char* name);
    // The slot of name, the file opened when it is not open yet; null when
    // it cannot be opened.
    FileSlot* GetFileSlot(const char* name) CFG_REQUIRES(lock_);
    // GetFileSlot for a write, through the thread's last written file when
    // that is name (lastWritten).
    FileSlot* SlotToWrite(const char* name, bool lastWritten) CFG_REQUIRES(lock_);
    void CloseAllFilesHeld() CFG_REQUIRES(lock_);
    // The append-file part of save_cfg_file: flushes written files, closes
    // clean ones idle for more than 120000 ms.
    void TidyFiles(uint32_t now) CFG_REQUIRES(lock_);

    // Made by Start after the system store was read; guards the append-file
    // table and the saving of the stores.
    SysLock* lock_ = nullptr;
    std::unique_ptr<CConfig> userCfg_;
    std::unique_ptr<CConfig> sysCfg_;
    // Keyed by the name exactly as the caller gave it; walked in name order.
    std::map<std::string, std::unique_ptr<FileSlot>, std::less<>> fileMap_ CFG_GUARDED_BY(lock_);
};

// The initialised flag: set from cfg_init to cfg_deinit.
bool IsInitialised();
// The manager accessor; constructs the manager when there is none.
CCfgMange* GetCfgMange();
