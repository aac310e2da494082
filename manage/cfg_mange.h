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
    FILE* stream = nullptr;  // opened with "a+"
    int dirty = 0;           // text written since the last flush
    uint32_t lastTick = 0;   // opened, or last flushed by the tidy-up
    long readPos = 0;        // characters before where the next line read continues
    bool reading = false;    // the stream stands at readPos, left there by a line read
};

class CCfgMange {
  public:
    CCfgMange() = default;
    // The teardown: closes the append-files, writes back and destroys both
    // stores, unloads the run-time libraries, destroys the lock.
    virtual ~CCfgMange();
    CCfgMange(const CCfgMange&) = delete;
    CCfgMange& operator=(const CCfgMange&) = delete;

    SysLock* lock = nullptr;
    CConfig* userCfg = nullptr;
    CConfig* sysCfg = nullptr;
    // Keyed by the name exactly as the caller gave it; walked in name order.
    std::map<std::string, std::unique_ptr<FileSlot>, std::less<>> fileMap;

    // ---- Append-files (append_files.cpp). ----
    // The operations that take the manager lock refuse bad names first.
    int WriteText(const char* name, const char* text, int offset);
    // With a buffer: line number line (0 the first, negative the next one),
    // unbounded. Without: the file's size.
    int ReadText(const char* name, char* buffer, int line);
    // As ReadText with a buffer of capacity bytes, never written past; a
    // longer line is cut to fit.
    int ReadTextBounded(const char* name, char* buffer, size_t capacity, int line);
    int CloseFile(const char* name);  // null closes every file
    void CloseAllFiles();
    int Flush(const char* name, const char* newName);
    // Packs the open names into buffer (may be null), each with its NUL,
    // writing at most capacity bytes; returns the size of the packed list.
    int ListFiles(char* buffer, size_t capacity = SIZE_MAX);
    // The append-file part of save_cfg_file: flushes written files, closes
    // clean ones idle for more than 120000 ms. Caller holds the lock.
    void TidyFiles(uint32_t now);

    // Caller holds the lock.
    FILE* OpenFile(const char* name);
    FileSlot* GetFileSlot(const char* name);
    // Both count the characters they take from the stream: SkipLines
    // returns them, ReadLineBounded adds them to *taken when given.
    static long SkipLines(int count, FILE* stream);
    static int ReadLine(char* buffer, FILE* stream);
    static int ReadLineBounded(char* buffer, size_t capacity, FILE* stream, long* taken = nullptr);
};

// The initialised flag: set from cfg_init to cfg_deinit.
bool IsInitialised();
// The manager accessor; constructs the manager when there is none.
CCfgMange* GetCfgMange();
