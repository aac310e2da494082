// What the manager and the remote bridge (services/remote_bridge.cpp) give
// each other. The bridge sits above the manager: it calls the exports and
// the few functions below, never the manager's members; the manager starts
// and stops it through RemoteService alone.
#pragma once

#include <cstddef>
#include <string>

// ---- The manager's side, for the command handlers. ----

// As files_read with a buffer of capacity bytes, never written past: a
// longer line is cut to fit. CFG_ENOINIT outside cfg_init .. cfg_deinit.
[[nodiscard]] int ReadFileLineBounded(const char* name, char* buffer, size_t capacity, int line);
// As files_get_list, writing at most capacity bytes of the packed names;
// the size of the whole list, or 0 outside cfg_init .. cfg_deinit.
[[nodiscard]] int ListFilesBounded(char* buffer, size_t capacity);
// The log folder as get_log_path gives it, copied under the system store's
// lock: the store's own text may be rewritten by set_log_path meanwhile.
std::string CopyLogPath();

// ---- The bridge's side, for cfg_init and cfg_deinit. ----

class RemoteService {
  public:
    // Loads the remote-call library when it is not loaded yet.
    virtual void Load() = 0;
    // Offers the commands to remote callers; the stores and the manager
    // lock exist by then.
    virtual void Start() = 0;
    // Waits until no command is running. Called after the initialised flag
    // was cleared, before the stores go.
    virtual void Drain() = 0;
    // Unloads the remote-call library.
    virtual void Unload() = 0;

  protected:
    ~RemoteService() = default;
};

// The remote bridge's service, for the whole life of the process.
RemoteService& TheRemoteService();
