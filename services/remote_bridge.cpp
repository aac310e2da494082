// The remote command bridge: the remote-call library's entry table and the
// eleven command handlers. A handler takes its request into buffers of its
// own, performs the operation through the same functions as the host's
// calls, and pushes the result code and any reply data back.
#include "remote_bridge.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "basalt.h"
#include "cfgsvc.h"
#include "remote_service.h"

namespace {

using Handler = int (*)(void* call);
using RegistFn = int (*)(const char* command, Handler handler);
using PopParamFn = int (*)(void* call, void*, int, void*, int, void*, int, void*, int, void*, int,
                           void*, int);
using PushParamFn = int (*)(void* call, const void*, int, const void*, int, const void*, int,
                            const void*, int, const void*, int, const void*, int);
using PopStringFn = int (*)(void* call, char*, char*, char*, char*, char*, char*);
using PushStringFn = int (*)(void* call, const char*, const char*, const char*, const char*,
                             const char*, const char*);

// Written only by cfg_init and the teardown, which never overlap a handler;
// atomic so that handler threads read them cleanly.
LibHandle g_telvo = kNotLoaded;
std::atomic<RegistFn> g_regist{nullptr};
std::atomic<PushParamFn> g_pushParam{nullptr};
std::atomic<PopParamFn> g_popParam{nullptr};
std::atomic<PushStringFn> g_pushString{nullptr};
std::atomic<PopStringFn> g_popString{nullptr};

// Request buffer sizes. Texts must fit with their terminator.
constexpr size_t kTextBuffer = 256;    // paths, values, file names
constexpr size_t kNameBuffer = 32;     // section and key of the getters
constexpr size_t kWriteBuffer = 1025;  // text appended by "files_writes"

template <typename Fn>
void Resolve(std::atomic<Fn>& entry, const char* name) {
    entry.store(reinterpret_cast<Fn>(sys_GetProcAddress(g_telvo, name)), std::memory_order_release);
}

template <typename Fn>
Fn Entry(const std::atomic<Fn>& entry) {
    return entry.load(std::memory_order_acquire);
}

// One (address, size) pair of a pop; the empty pair is (null, 0).
struct Buffer {
    void* data = nullptr;
    int size = 0;
};

template <typename T>
Buffer Into(T& object) {
    return {&object, static_cast<int>(sizeof object)};
}

// 0 when the request was taken, CFG_ENOENTRY without the pop entry, else
// the pop's own failure.
int PopParams(void* call, Buffer a, Buffer b = {}, Buffer c = {}) {
    PopParamFn pop = Entry(g_popParam);
    if (pop == nullptr) return CFG_ENOENTRY;
    return pop(call, a.data, a.size, b.data, b.size, c.data, c.size, nullptr, 0, nullptr, 0,
               nullptr, 0);
}

int PopText(void* call, char* text) {
    PopStringFn pop = Entry(g_popString);
    if (pop == nullptr) return CFG_ENOENTRY;
    return pop(call, text, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The pushes drop their part of the reply when their entry is missing.
void PushBytes(void* call, const void* data, int size) {
    if (PushParamFn push = Entry(g_pushParam))
        push(call, data, size, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
}

void PushResult(void* call, int32_t result) {
    PushBytes(call, &result, sizeof result);
}

void PushTexts(void* call, const char* first, const char* second = nullptr) {
    if (PushStringFn push = Entry(g_pushString))
        push(call, first, second, nullptr, nullptr, nullptr, nullptr);
}

// A text that fills its buffer without a terminator was cut on the way in;
// it is refused rather than read past the buffer.
template <size_t N>
bool Terminated(const char (&text)[N]) {
    return memchr(text, '\0', N) != nullptr;
}

// ---- "modify_cfg", "modify_sys_cfg" ----

int ModifyWith(void* call, int (*modify)(const char*, const char*, const char*)) {
    char section[kTextBuffer] = {};
    char key[kTextBuffer] = {};
    char value[kTextBuffer] = {};
    if (int popped = PopParams(call, Into(section), Into(key), Into(value))) return popped;
    bool taken = Terminated(section) && Terminated(key) && Terminated(value);
    PushResult(call, taken ? modify(section, key, value) : CFG_EINVAL);
    return 0;
}

// Remote callers may point the library at places on disk only below the
// host's working folder: the append-files, and the user store's file,
// would otherwise reach any file of the host's user.
bool BelowWorkingFolder(const char* path) {
    return path_is_below(get_root_path(), path);
}

// The system store's settings that name places on disk: the log folder
// ("set_log_path" writes it) and the user store's file.
bool NamesAPlace(const char* section, const char* key) {
    return strcmp(key, "path") == 0 &&
           (strcmp(section, "log") == 0 || strcmp(section, "config") == 0);
}

// An empty value removes the setting, and with it the place it named.
int ModifySysCfgFromAfar(const char* section, const char* key, const char* value) {
    if (NamesAPlace(section, key) && *value != '\0' && !BelowWorkingFolder(value))
        return CFG_EINVAL;
    return modify_sys_cfg(section, key, value);
}

int ModifyCfg(void* call) {
    return ModifyWith(call, modify_cfg);
}
int ModifySysCfg(void* call) {
    return ModifyWith(call, ModifySysCfgFromAfar);
}

// ---- "get_cfgs", "get_sys_cfgs" ----

int GetWith(void* call, int (*get)(const char*, const char*, char*)) {
    char section[kNameBuffer] = {};
    char key[kNameBuffer] = {};
    if (int popped = PopParams(call, Into(section), Into(key))) return popped;
    // A store holds no value of 256 characters or more.
    char value[CFG_VALUE_SIZE] = {};
    int result = Terminated(section) && Terminated(key) ? get(section, key, value) : CFG_EINVAL;
    PushResult(call, result);
    if (result == 0) PushTexts(call, value);
    return 0;
}

int GetCfgs(void* call) {
    return GetWith(call, get_cfgs);
}
int GetSysCfgs(void* call) {
    return GetWith(call, get_sys_cfgs);
}

// ---- "set_log_path", "get_log_paths" ----

int SetLogPath(void* call) {
    char path[kTextBuffer] = {};
    if (int popped = PopParams(call, Into(path))) return popped;
    bool taken = Terminated(path) && BelowWorkingFolder(path);
    PushResult(call, taken ? set_log_path(path) : CFG_EINVAL);
    return 0;
}

int GetLogPaths(void* call) {
    PushResult(call, 0);
    // A copy: another thread may change a stored folder while it is pushed.
    PushTexts(call, CopyLogPath().c_str());
    return 0;
}

// ---- "get_cfg_list" ----

int GetCfgList(void* call) {
    int count = get_cfg_list(nullptr, 0);
    PushResult(call, count);
    if (count <= 0) return 0;
    // The store may change between the two calls: only what this buffer
    // holds is pushed.
    std::vector<char> items(static_cast<size_t>(count) * CFG_LIST_ITEM_SIZE);
    int filled = std::min(count, get_cfg_list(items.data(), count));
    for (int i = 0; i < filled; ++i) {
        const char* item = items.data() + static_cast<size_t>(i) * CFG_LIST_ITEM_SIZE;
        PushTexts(call, item, item + CFG_LIST_KEY_OFFSET);
    }
    return 0;
}

// ---- The append-files ----

int FilesWrites(void* call) {
    char name[kTextBuffer] = {};
    char text[kWriteBuffer] = {};
    int32_t offset = 0;
    if (int popped = PopParams(call, Into(name), Into(text), Into(offset))) return popped;
    PushResult(
        call, Terminated(name) && Terminated(text) ? files_writes(name, text, offset) : CFG_EINVAL);
    return 0;
}

int FilesRead(void* call) {
    char name[kTextBuffer] = {};
    int32_t line = 0;
    if (int popped = PopParams(call, Into(name), Into(line))) return popped;
    int size = Terminated(name) ? files_read(name, nullptr, 0) : CFG_EINVAL;
    if (size <= 0) {
        PushResult(call, size);
        return 0;
    }
    // A write after the size query can make the line longer than size: the
    // bounded read cuts it to the buffer.
    size_t capacity = static_cast<size_t>(size) + 1;
    auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
    int count = ReadFileLineBounded(name, buffer.get(), capacity, line);
    PushResult(call, count);
    if (count > 0) PushTexts(call, buffer.get());
    return 0;
}

int FilesClose(void* call) {
    char name[kTextBuffer] = {};
    if (int popped = PopText(call, name)) return popped;
    // An empty name closes every file, as the null name of the export does.
    int result = CFG_EINVAL;
    if (Terminated(name)) result = files_close(name[0] == '\0' ? nullptr : name);
    PushResult(call, result);
    return 0;
}

int FilesGetList(void* call) {
    int size = files_get_list(nullptr);
    PushResult(call, size);
    if (size <= 0) return 0;
    // Cleared, so that the names are followed by the closing NUL and one
    // more; a file opened since the size query is cut off at the end.
    std::vector<char> list(static_cast<size_t>(size) + 1);
    // Its size is known already.
    (void)ListFilesBounded(list.data(), list.size());
    PushBytes(call, list.data(), static_cast<int>(list.size()));
    return 0;
}

// Handlers running now. A handler counts itself before it looks at the
// initialised flag, and cfg_deinit clears the flag before it waits for the
// count to drop to 0 (both sequentially consistent): so either the handler
// sees the flag clear, or cfg_deinit waits for it.
std::atomic<int> g_running{0};

template <Handler H>
int Counted(void* call) {
    g_running.fetch_add(1);
    int result = H(call);
    g_running.fetch_sub(1);
    return result;
}

struct Command {
    const char* name;
    Handler handler;
};

constexpr Command kCommands[] = {
    {"modify_cfg", Counted<ModifyCfg>},        {"get_cfgs", Counted<GetCfgs>},
    {"modify_sys_cfg", Counted<ModifySysCfg>}, {"get_sys_cfgs", Counted<GetSysCfgs>},
    {"set_log_path", Counted<SetLogPath>},     {"get_log_paths", Counted<GetLogPaths>},
    {"get_cfg_list", Counted<GetCfgList>},     {"files_writes", Counted<FilesWrites>},
    {"files_read", Counted<FilesRead>},        {"files_close", Counted<FilesClose>},
    {"files_get_list", Counted<FilesGetList>},
};

}  // namespace

int LoadRemoteCall() {
    if (g_telvo != kNotLoaded) return 0;
    g_telvo = sys_LoadLibrary("telvo.dll");
    if (g_telvo == kNotLoaded) return 0;
    Resolve(g_regist, "proxy_regist_fun");
    Resolve(g_pushParam, "telvo_push_param");
    Resolve(g_popParam, "telvo_pop_param");
    Resolve(g_pushString, "telvo_push_string");
    Resolve(g_popString, "telvo_pop_string");
    return 0;
}

void RegisterRemoteCommands() {
    for (const Command& command : kCommands) {
        RegistFn regist = Entry(g_regist);
        if (regist == nullptr) return;
        regist(command.name, command.handler);
    }
}

void UnloadRemoteCall() {
    // The registrations are not withdrawn: the commands end with the library.
    g_regist.store(nullptr, std::memory_order_release);
    g_pushParam.store(nullptr, std::memory_order_release);
    g_popParam.store(nullptr, std::memory_order_release);
    g_pushString.store(nullptr, std::memory_order_release);
    g_popString.store(nullptr, std::memory_order_release);
    if (g_telvo != kNotLoaded) sys_FreeLibrary(g_telvo);
    g_telvo = kNotLoaded;
}

void DrainRemoteCalls() {
    while (g_running.load() != 0) std::this_thread::yield();
}

namespace {

class Bridge final : public RemoteService {
  public:
    void Load() override { LoadRemoteCall(); }
    void Start() override { RegisterRemoteCommands(); }
    void Drain() override { DrainRemoteCalls(); }
    void Unload() override { UnloadRemoteCall(); }
};

}  // namespace

RemoteService& TheRemoteService() {
    static Bridge bridge;
    return bridge;
}
