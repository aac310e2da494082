// The eleven remote command handlers fed arbitrary requests through the test
// remote-call library (tests/fakes/telvo_fake.cpp): each input is a run of
// calls with parameters and texts of any bytes and sizes, failed pops,
// unknown command names and stops and restarts of the library. Every reply
// is checked for its shape and against the library's own exports. Shared
// by the fuzz target and the test that replays its corpus. Runs in a
// working folder of its own, which it empties at every input.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cfgsvc.h"
#include "fuzz_input.h"
#include "lines_check.h"
#include "telvo_client.h"
#include "trace.h"

namespace fuzzcheck {

inline telvo::Client& RemoteClient() {
    static telvo::Client client;
    return client;
}

// What the fake answers when a request is short of parameters.
constexpr int kShortRequest = -7001;

inline int DropRemoteTrace(int, const char* text) {
    return text[0];
}

// Starts the library afresh in folder, the current folder, emptied first;
// with detail traces on (so that they are formatted) and dropped.
inline bool StartLibrary(const std::filesystem::path& folder) {
    cfg_deinit();
    if (!EmptyWorkFolder(folder)) return false;
    RemoteClient().ClearRegistrations();
    cfg_init();
    cfg_load(nullptr);
    SetTraceEntry(DropRemoteTrace);
    SetDebugTrace(true);
    return true;
}

// The text that a handler sees in a cleared buffer of n bytes, and whether
// it was terminated there.
struct Seen {
    std::string text;
    bool terminated;
};
inline Seen SeenIn(const std::string& param, size_t n) {
    size_t taken = std::min(param.size(), n);
    const void* nul = memchr(param.data(), '\0', taken);
    size_t length =
        nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - param.data()) : taken;
    return {param.substr(0, length), nul != nullptr || param.size() < n};
}

// A log folder that leads out of the working folder. The requests choose
// folders freely, and the run must not write outside its own folder.
inline bool LeavesWorkFolder(const std::string& path) {
    if (path.empty()) return false;
    if (path[0] == '/' || path[0] == '\\') return true;
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
        if (path.compare(start, i - start, "..") == 0 && i - start == 2) return true;
        start = i + 1;
    }
    return false;
}

inline std::string Param(Input& in) {
    switch (in.Range(0, 3)) {
        case 0:
            return telvo::Text(in.Text(300));
        case 1:
            return telvo::Int(in.Range(-3, 40));
        case 2:
            return telvo::Int(in.Int32());
        default:
            return in.Text(1100);  // no terminator
    }
}

inline int32_t Number(const std::string& value) {
    int32_t out = 0;
    memcpy(&out, value.data(), std::min(value.size(), sizeof out));
    return out;
}

inline bool OneOf(int value, std::initializer_list<int> allowed) {
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

inline std::string Expect(bool holds, const std::string& what) {
    return holds ? "" : what;
}

// Checks the reply of a handler that returned 0 while the library runs.
// params: what the pop took (nothing, when a pop said 0 but took nothing).
inline std::string CheckReply(size_t command, const std::vector<std::string>& params,
                              const std::vector<telvo::Push>& pushes) {
    using telvo::Push;
    if (pushes.empty() || pushes[0].kind != Push::Params || pushes[0].values.size() != 1 ||
        pushes[0].values[0].size() != 4)
        return "the reply does not start with a 4-byte result";
    int code = Number(pushes[0].values[0]);
    auto param = [&](size_t i, size_t n) {
        return i < params.size() ? SeenIn(params[i], n) : Seen{"", true};
    };
    auto texts = [&](size_t i) -> const std::string& { return pushes[i].values[0]; };
    bool oneText =
        pushes.size() == 2 && pushes[1].kind == Push::Strings && pushes[1].values.size() == 1;
    switch (command) {
        case 0:
        case 2: {  // "modify_cfg", "modify_sys_cfg"
            auto get = command == 0 ? get_cfg : get_sys_cfg;
            auto modify = command == 0 ? modify_cfg : modify_sys_cfg;
            Seen s = param(0, 256), k = param(1, 256), v = param(2, 256);
            if (pushes.size() != 1 || !OneOf(code, {0, CFG_EINVAL})) return "modify: reply";
            if (code == 0) {
                const char* now = get(s.text.c_str(), k.text.c_str());
                if (v.text.empty() ? now != nullptr : (now == nullptr || v.text != now))
                    return "modify: the value is not what was set";
            } else if (s.terminated && k.terminated && v.terminated) {
                // Refused remotely, so refused locally too (and nothing changes).
                if (modify(s.text.c_str(), k.text.c_str(), v.text.c_str()) != CFG_EINVAL)
                    return "modify: refused remotely, taken locally";
            }
            return "";
        }
        case 1:
        case 3: {  // "get_cfgs", "get_sys_cfgs"
            auto get = command == 1 ? get_cfg : get_sys_cfg;
            Seen s = param(0, 32), k = param(1, 32);
            const char* now = get(s.text.c_str(), k.text.c_str());
            if (code == 0)
                return Expect(oneText && now != nullptr && texts(1) == now, "get: value");
            if (pushes.size() != 1) return "get: pushes after a failure";
            if (code == CFG_EINVAL) return Expect(!s.terminated || !k.terminated, "get: refused");
            return Expect(
                code == CFG_ENOTFOUND && now == nullptr,
                "get: result " + std::to_string(code) + " for [" + s.text + "] " + k.text);
        }
        case 4: {  // "set_log_path"
            Seen path = param(0, 256);
            if (pushes.size() != 1 || !OneOf(code, {0, CFG_EINVAL})) return "set_log_path: reply";
            return Expect(code != 0 || path.text == get_log_path(), "set_log_path: folder");
        }
        case 5:  // "get_log_paths"
            return Expect(code == 0 && oneText && texts(1) == get_log_path(), "get_log_paths");
        case 6: {  // "get_cfg_list"
            if (code != get_cfg_list(nullptr, 0) || pushes.size() != static_cast<size_t>(code) + 1)
                return "get_cfg_list: count";
            for (size_t i = 1; i < pushes.size(); ++i) {
                if (pushes[i].kind != Push::Strings || pushes[i].values.size() != 2)
                    return "get_cfg_list: item";
                if (i > 1 && pushes[i].values < pushes[i - 1].values)
                    return "get_cfg_list: not sorted";
            }
            return "";
        }
        case 7:  // "files_writes"
            return Expect(pushes.size() == 1 && OneOf(code, {0, CFG_EINVAL, CFG_EOPEN}),
                          "files_writes: reply");
        case 8:  // "files_read"
            if (code > 0)
                return Expect(oneText && texts(1).size() == static_cast<size_t>(code),
                              "files_read: the line and its length");
            return Expect(pushes.size() == 1 && (code == 0 || OneOf(code, {CFG_EINVAL, CFG_EOPEN})),
                          "files_read: reply");
        case 9:  // "files_close"
            return Expect(pushes.size() == 1 && OneOf(code, {0, CFG_EINVAL, CFG_ENOTFOUND}),
                          "files_close: reply");
        default: {  // "files_get_list"
            if (code != files_get_list(nullptr)) return "files_get_list: size";
            if (code == 0) return Expect(pushes.size() == 1, "files_get_list: pushes");
            if (pushes.size() != 2 || pushes[1].kind != Push::Params ||
                pushes[1].values.size() != 1 ||
                pushes[1].values[0].size() != static_cast<size_t>(code) + 1)
                return "files_get_list: list size";
            const std::string& list = pushes[1].values[0];
            if (list[list.size() - 1] != '\0' || list[list.size() - 2] != '\0')
                return "files_get_list: closing NUL bytes";
            // The names with their NUL bytes, then the closing NUL and one more.
            size_t namesEnd = list.size() - 2;
            for (size_t at = 0; at < namesEnd;) {
                size_t end = list.find('\0', at);
                if (end == at || end > namesEnd || end - at > 127) return "files_get_list: a name";
                at = end + 1;
            }
            return "";
        }
    }
}

// The check on one input, in folder (see StartLibrary). Returns "" or what
// went wrong.
inline std::string CheckRemoteRequests(const uint8_t* data, size_t size,
                                       const std::filesystem::path& folder) {
    telvo::Client& client = RemoteClient();
    if (!client.Loaded()) return "the test remote-call library is not loaded";
    if (!StartLibrary(folder)) return "not in the working folder " + folder.string();
    bool running = true;
    Input in(data, size);
    for (int step = 0; step < 32 && !in.Empty(); ++step) {
        std::string at = "step " + std::to_string(step) + ": ";
        int choice = in.Range(0, 13);
        if (choice == 12) {
            cfg_deinit();
            running = false;
            continue;
        }
        if (choice == 13) {
            StartLibrary(folder);
            running = true;
            continue;
        }
        telvo::Request request;
        for (int i = in.Range(0, 4); i > 0; --i) request.params.push_back(Param(in));
        for (int i = in.Range(0, 2); i > 0; --i) request.texts.push_back(in.Text(300).c_str());
        uint8_t flags = in.Byte();
        request.rawTexts = (flags & 1) != 0;
        request.failPop = (flags & 0x1e) == 0x1e;
        if (request.failPop) request.failValue = in.Int32();
        std::string command = choice < 11 ? telvo::kCommandOrder[static_cast<size_t>(choice)]
                                          : "no such " + in.Text(20);

        // Keep the log folder inside the working folder.
        if (choice == 4 && !request.params.empty() &&
            LeavesWorkFolder(SeenIn(request.params[0], 256).text))
            request.params[0] = telvo::Text("fuzzlog");
        if (choice == 2 && request.params.size() >= 3 &&
            SeenIn(request.params[0], 256).text == "log" &&
            SeenIn(request.params[1], 256).text == "path" &&
            LeavesWorkFolder(SeenIn(request.params[2], 256).text))
            request.params[2] = telvo::Text("fuzzlog");

        telvo::Reply reply = client.Call(command.c_str(), request);
        if (reply.registered != (choice < 11)) return at + command + ": registration";
        if (!reply.registered) continue;
        if (reply.result != 0) {
            bool failed = reply.result == kShortRequest || reply.result == CFG_ENOENTRY ||
                          (request.failPop && reply.result == request.failValue);
            if (!failed || !reply.pushes.empty()) return at + command + ": failed pop";
            continue;
        }
        // Stopped, the library pushes nothing: its entry table is cleared.
        if (!running) {
            if (!reply.pushes.empty()) return at + command + ": pushed while stopped";
            continue;
        }
        std::string error =
            CheckReply(static_cast<size_t>(choice),
                       request.failPop ? std::vector<std::string>() : request.params, reply.pushes);
        if (!error.empty()) return at + command + ": " + error;
    }
    if (running && save_cfg_file() != 0) return "save_cfg_file";
    return "";
}

}  // namespace fuzzcheck
