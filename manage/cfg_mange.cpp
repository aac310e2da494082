// The manager's life cycle, the user store's loading, saving and tidying,
// and the log folder.
#include "cfg_mange.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "remote_service.h"
#include "trace.h"

namespace {

// Unguarded by design: cfg_init and cfg_deinit never overlap the host's
// other calls. Sequentially consistent, because remote handlers may still
// arrive during cfg_deinit: see DrainRemoteCalls.
std::atomic<bool> g_initialised{false};
CCfgMange* g_manager = nullptr;
LibHandle g_jotter = kNotLoaded;

constexpr const char* kDefaultUserFile = "data\\config.dat";

// Joins folder and name with "\" into out (kPathSize bytes); false when the
// result does not fit.
bool JoinPath(char* out, const char* folder, const char* name) {
    int n = snprintf(out, kPathSize, "%s\\%s", folder, name);
    return n >= 0 && static_cast<size_t>(n) < kPathSize;
}

void LoadLogging() {
    if (g_jotter != kNotLoaded) return;
    g_jotter = sys_LoadLibrary("jotter.dll");
    if (g_jotter != kNotLoaded)
        SetTraceEntry(reinterpret_cast<TraceEntry>(sys_GetProcAddress(g_jotter, "traces")));
}

void UnloadLogging() {
    if (g_jotter != kNotLoaded) sys_FreeLibrary(g_jotter);
    SetTraceEntry(nullptr);
    g_jotter = kNotLoaded;
}

}  // namespace

bool IsInitialised() {
    return g_initialised.load();
}

CCfgMange* GetCfgMange() {
    if (g_manager == nullptr) g_manager = new CCfgMange;
    return g_manager;
}

CCfgMange::~CCfgMange() {
    sys_EnterCriticalSection(lock_);
    CloseAllFilesHeld();
    // Each store writes itself back if it changed; the logging library is
    // still loaded, so the traces of that save arrive.
    userCfg_.reset();
    sysCfg_.reset();
    UnloadLogging();
    TheRemoteService().Unload();
    sys_LeaveCriticalSection(lock_);
    sys_DeleteCriticalSection(lock_);
    lock_ = nullptr;
}

void CCfgMange::Start() {
    LoadLogging();
    TheRemoteService().Load();

    // The data folder is the current path followed by "\data"; where that
    // does not fit, the relative folder means the same place.
    char data[kPathSize] = {};
    char current[kPathSize] = {};
    if (sys_GetCurrentPath(current) != 0 || !JoinPath(data, current, "data"))
        snprintf(data, sizeof data, "data");
    // Without the folder the stores stay empty and their saves fail, as
    // with any folder that cannot be written.
    (void)create_path(data);

    sysCfg_ = std::make_unique<CConfig>();
    userCfg_ = std::make_unique<CConfig>();
    char sysFile[kPathSize] = {};
    if (!JoinPath(sysFile, data, "sys.cfg")) snprintf(sysFile, sizeof sysFile, "data\\sys.cfg");
    (void)sysCfg_->Load(sysFile);  // always 0: a missing file is an empty store

    // The lock comes into being only after sys.cfg has been read.
    lock_ = sys_InitializeCriticalSection();
    TheRemoteService().Start();
    SetDebugTrace(sysCfg_->GetInt("log", "config") != 0);
}

int CCfgMange::UserList(char* items, int capacity) {
    LockGuard hold(lock_);
    return userCfg_->GetList(items, capacity);
}

bool CCfgMange::Save() {
    LockGuard hold(lock_);
    // Read under the lock: a file opened after an earlier reading would
    // look idle for ages to the unsigned difference of the tidy-up.
    uint32_t now = sys_GetTickCount();
    // Both stores are tried and the files tidied, whatever fails.
    bool saved = userCfg_->Save(nullptr) == 0;
    saved = sysCfg_->Save(nullptr) == 0 && saved;
    TidyFiles(now);
    return saved;
}

void CCfgMange::SaveBeforeTeardown() {
    LockGuard hold(lock_);
    if (userCfg_->Save(nullptr) != 0)
        TRACE_FAILURE(1, "cfg_deinit", __LINE__, "the user store was not saved");
    if (sysCfg_->Save(nullptr) != 0)
        TRACE_FAILURE(1, "cfg_deinit", __LINE__, "the system store was not saved");
}

int cfg_init(void) {
    if (IsInitialised()) return 0;
    g_initialised.store(true);
    GetCfgMange()->Start();
    return 0;
}

int cfg_deinit(void) {
    if (!IsInitialised()) return 0;
    g_initialised.store(false);
    // A remote request may be running on another thread; once it is done,
    // every later one sees the flag clear and leaves the stores alone.
    TheRemoteService().Drain();
    g_manager->SaveBeforeTeardown();
    delete g_manager;
    g_manager = nullptr;
    return 0;
}

int cfg_load(const char* path) {
    if (!IsInitialised()) return CFG_ENOINIT;
    CCfgMange* manager = GetCfgMange();
    const char* stored = manager->System()->GetValue("config", "path");
    const char* file = stored != nullptr ? stored : kDefaultUserFile;
    if (path != nullptr && *path != '\0') {
        if (strlen(path) >= kPathSize) return CFG_EINVAL;
        // A differing path is recorded; with none stored, nothing is.
        if (stored != nullptr && strcmp(stored, path) != 0)
            (void)manager->System()->SetString("config", "path", path);
        file = path;
    }
    return manager->User()->Load(file);
}

int save_cfg_file(void) {
    if (!IsInitialised()) return CFG_ENOINIT;
    return GetCfgMange()->Save() ? 0 : CFG_EINVAL;
}

namespace {

// Formed and created at the first call; it lives as long as the process.
const std::string& DefaultLogFolder() {
    static const std::string folder = [] {
        std::string text = std::string(get_root_path()) + "\\log";
        (void)create_path(text.c_str());  // opening a file in it fails where it is missing
        return text;
    }();
    return folder;
}

}  // namespace

const char* get_log_path(void) {
    const std::string& fallback = DefaultLogFolder();
    if (IsInitialised()) {
        const char* stored = GetCfgMange()->System()->GetValue("log", "path");
        if (stored != nullptr) return stored;
    }
    return fallback.c_str();
}

std::string CopyLogPath() {
    const std::string& fallback = DefaultLogFolder();
    char stored[CFG_VALUE_SIZE];
    if (IsInitialised() && GetCfgMange()->System()->GetString("log", "path", stored) == 0)
        return stored;
    return fallback;
}

int get_log_paths(char* buffer) {
    if (buffer == nullptr) return CFG_EINVAL;
    comm_strcpy(buffer, get_log_path(), 0);
    return 0;
}

int set_log_path(const char* path) {
    if (!IsInitialised()) return CFG_ENOINIT;
    if (path == nullptr || *path == '\0') return CFG_EINVAL;
    // A folder under the current path is kept relative to it. Only a
    // separator after the current path makes it one: "/a/bc" is not under "/a/b".
    const char* current = get_cur_path();
    size_t n = strlen(current);
    if (n > 0 && strncmp(path, current, n) == 0 && strlen(path) > n + 1 &&
        (path[n] == '\\' || path[n] == '/'))
        path += n + 1;
    // A folder that cannot be made is still recorded: opening a file in it
    // fails then, and it may come into being later.
    (void)create_path(path);
    return GetCfgMange()->System()->SetString("log", "path", path);
}
