// Drives the test remote-call library (tests/fakes/telvo_fake.cpp): reads
// its registrations and calls a registered handler with a request, as a
// remote caller would. It loads the same library as the library under test,
// so that library's handle and this one's are the same, and this reference
// keeps the fake (and its registrations) loaded across cfg_deinit.
#pragma once

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "basalt.h"

namespace telvo {

using Handler = int (*)(void* call);

// One push of a reply: the values of one telvo_push_param or the texts of
// one telvo_push_string.
struct Push {
    enum Kind { Params = 0, Strings = 1 } kind;
    std::vector<std::string> values;
    bool operator==(const Push&) const = default;
};

inline void PrintTo(const Push& push, std::ostream* out) {
    *out << (push.kind == Push::Params ? "params{" : "strings{");
    for (size_t i = 0; i < push.values.size(); ++i) {
        const std::string& value = push.values[i];
        *out << (i ? ", " : "");
        if (push.kind == Push::Params && value.size() == 4) {
            int32_t number;
            memcpy(&number, value.data(), 4);
            *out << "int " << number;
        } else {
            *out << '"';
            for (char c : value)
                if (c == '\0')
                    *out << "\\0";
                else
                    *out << c;
            *out << "\" (" << value.size() << " bytes)";
        }
    }
    *out << '}';
}

// ---- Parameters and expected pushes. ----

// A text parameter: its characters and the terminator.
inline std::string Text(const std::string& text) {
    return std::string(text.c_str(), text.size() + 1);
}
// An integer parameter: 4 bytes in the host's byte order.
inline std::string Int(int32_t value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}
inline Push Result(int32_t value) {
    return {Push::Params, {Int(value)}};
}
inline Push Bytes(std::string bytes) {
    return {Push::Params, {std::move(bytes)}};
}
inline Push Strings(std::vector<std::string> texts) {
    return {Push::Strings, std::move(texts)};
}

struct Request {
    std::vector<std::string> params;  // for telvo_pop_param
    std::vector<std::string> texts;   // for telvo_pop_string
    bool rawTexts = false;            // texts of 256 bytes or more arrive unterminated
    bool failPop = false;             // the first pop fails with failValue
    int failValue = 0;
};

struct Reply {
    bool registered = false;  // a handler is registered under the command
    int result = 0;           // the handler's result
    std::vector<Push> pushes;
};

class Client {
  public:
    Client() : lib_(sys_LoadLibrary("telvo.dll")) {
        Bind(newCall_, "telvo_fake_call_new");
        Bind(freeCall_, "telvo_fake_call_free");
        Bind(param_, "telvo_fake_call_param");
        Bind(text_, "telvo_fake_call_text");
        Bind(rawTexts_, "telvo_fake_call_raw_texts");
        Bind(failPop_, "telvo_fake_call_fail_pop");
        Bind(invoke_, "telvo_fake_call_invoke");
        Bind(pushCount_, "telvo_fake_call_push_count");
        Bind(pushKind_, "telvo_fake_call_push_kind");
        Bind(pushValue_, "telvo_fake_call_push_value");
        Bind(registeredCount_, "telvo_fake_registered_count");
        Bind(registered_, "telvo_fake_registered");
        Bind(clear_, "telvo_fake_clear_registrations");
    }
    ~Client() { sys_FreeLibrary(lib_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Loaded() const { return lib_ != kNotLoaded && bound_; }
    LibHandle Handle() const { return lib_; }
    void* Entry(const char* name) const { return sys_GetProcAddress(lib_, name); }

    std::vector<std::pair<std::string, Handler>> Registrations() const {
        std::vector<std::pair<std::string, Handler>> out;
        char name[128];
        for (int i = 0, n = registeredCount_(); i < n; ++i) {
            Handler handler = registered_(i, name, sizeof name);
            out.emplace_back(name, handler);
        }
        return out;
    }
    std::vector<std::string> CommandNames() const {
        std::vector<std::string> names;
        for (const auto& entry : Registrations()) names.push_back(entry.first);
        return names;
    }
    void ClearRegistrations() { clear_(); }

    // Calls the handler registered under command with the request.
    Reply Call(const char* command, const Request& request) const {
        void* call = newCall_();
        for (const std::string& param : request.params)
            param_(call, param.data(), static_cast<int>(param.size()));
        for (const std::string& text : request.texts) text_(call, text.c_str());
        if (request.rawTexts) rawTexts_(call);
        if (request.failPop) failPop_(call, request.failValue);
        Reply reply;
        reply.registered = invoke_(call, command, &reply.result) == 0;
        for (int i = 0, n = pushCount_(call); i < n; ++i) {
            int count = 0;
            Push push{static_cast<Push::Kind>(pushKind_(call, i, &count)), {}};
            for (int j = 0; j < count; ++j) {
                int size = 0;
                const char* data = pushValue_(call, i, j, &size);
                push.values.emplace_back(data, static_cast<size_t>(size));
            }
            reply.pushes.push_back(std::move(push));
        }
        freeCall_(call);
        return reply;
    }

  private:
    template <typename Fn>
    void Bind(Fn& fn, const char* name) {
        fn = reinterpret_cast<Fn>(sys_GetProcAddress(lib_, name));
        bound_ = bound_ && fn != nullptr;
    }

    LibHandle lib_;
    bool bound_ = true;
    void* (*newCall_)() = nullptr;
    void (*freeCall_)(void*) = nullptr;
    void (*param_)(void*, const void*, int) = nullptr;
    void (*text_)(void*, const char*) = nullptr;
    void (*rawTexts_)(void*) = nullptr;
    void (*failPop_)(void*, int) = nullptr;
    int (*invoke_)(void*, const char*, int*) = nullptr;
    int (*pushCount_)(void*) = nullptr;
    int (*pushKind_)(void*, int, int*) = nullptr;
    const char* (*pushValue_)(void*, int, int, int*) = nullptr;
    int (*registeredCount_)() = nullptr;
    Handler (*registered_)(int, char*, int) = nullptr;
    void (*clear_)() = nullptr;
};

// The commands in the order of their registration.
inline const std::vector<std::string> kCommandOrder = {
    "modify_cfg",   "get_cfgs",      "modify_sys_cfg", "get_sys_cfgs",
    "set_log_path", "get_log_paths", "get_cfg_list",   "files_writes",
    "files_read",   "files_close",   "files_get_list"};

}  // namespace telvo
