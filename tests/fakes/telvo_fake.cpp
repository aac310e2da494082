// A remote-call library for the tests. It records the handlers registered
// with it, and lets a test call one by command name with a request of its
// choosing and read back what the handler pushed, through the telvo_fake_*
// functions (tests/telvo_client.h wraps them).
//
// Built in variants that leave entry points out:
//   TELVO_FAKE_NO_REGIST       no proxy_regist_fun
//   TELVO_FAKE_NO_POP_PARAM    no telvo_pop_param
//   TELVO_FAKE_NO_PUSH_PARAM   no telvo_push_param
//   TELVO_FAKE_NO_POP_STRING   no telvo_pop_string
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#if defined(_WIN32)
#define TELVO_EXPORT extern "C" __declspec(dllexport)
#else
#define TELVO_EXPORT extern "C" __attribute__((visibility("default")))
#endif

using telvo_handler = int (*)(void* call);

namespace {

// What a popped text must fit in (unused where telvo_pop_string is left out).
[[maybe_unused]] constexpr size_t kStringBuffer = 256;
// A pop that finds the request short of parameters or texts fails with this.
constexpr int kShortRequest = -7001;

struct Push {
    int kind;  // 0 parameters, 1 texts
    std::vector<std::string> values;
};

// One request and its reply. A call is used by one thread at a time.
struct Call {
    std::vector<std::string> params;
    size_t nextParam = 0;
    std::vector<std::string> texts;
    size_t nextText = 0;
    bool rawTexts = false;  // a text of 256 bytes or more fills its buffer unterminated
    bool failPop = false;
    int failValue = 0;
    std::vector<Push> pushes;
};

Call* AsCall(void* call) {
    return static_cast<Call*>(call);
}

std::mutex g_mutex;
std::vector<std::pair<std::string, telvo_handler>> g_registered;

// The failure chosen for the next pop of the call, if any.
bool TakeFailure(Call* call, int* value) {
    if (!call->failPop) return false;
    call->failPop = false;
    *value = call->failValue;
    return true;
}

}  // namespace

// ---- The entry points the library under test uses. ----

#ifndef TELVO_FAKE_NO_REGIST
TELVO_EXPORT int proxy_regist_fun(const char* command, telvo_handler handler) {
    std::lock_guard<std::mutex> hold(g_mutex);
    g_registered.emplace_back(command, handler);
    return 0;
}
#endif

#ifndef TELVO_FAKE_NO_POP_PARAM
// Each buffer takes the next parameter, at most its size bytes: a longer
// parameter is cut, which is how a text arrives without its terminator.
TELVO_EXPORT int telvo_pop_param(void* handle, void* b1, int n1, void* b2, int n2, void* b3, int n3,
                                 void* b4, int n4, void* b5, int n5, void* b6, int n6) {
    Call* call = AsCall(handle);
    int failure = 0;
    if (TakeFailure(call, &failure)) return failure;
    std::pair<void*, int> pairs[] = {{b1, n1}, {b2, n2}, {b3, n3}, {b4, n4}, {b5, n5}, {b6, n6}};
    size_t wanted = 0;
    for (const auto& pair : pairs)
        if (pair.first != nullptr) ++wanted;
    if (call->params.size() - call->nextParam < wanted) return kShortRequest;
    for (const auto& [buffer, size] : pairs) {
        if (buffer == nullptr) continue;
        const std::string& param = call->params[call->nextParam++];
        memcpy(buffer, param.data(),
               std::min(param.size(), static_cast<size_t>(std::max(size, 0))));
    }
    return 0;
}
#endif

#ifndef TELVO_FAKE_NO_PUSH_PARAM
TELVO_EXPORT int telvo_push_param(void* handle, const void* a1, int n1, const void* a2, int n2,
                                  const void* a3, int n3, const void* a4, int n4, const void* a5,
                                  int n5, const void* a6, int n6) {
    std::pair<const void*, int> pairs[] = {{a1, n1}, {a2, n2}, {a3, n3},
                                           {a4, n4}, {a5, n5}, {a6, n6}};
    Push push{0, {}};
    for (const auto& [data, size] : pairs)
        if (data != nullptr)
            push.values.emplace_back(static_cast<const char*>(data), static_cast<size_t>(size));
    AsCall(handle)->pushes.push_back(std::move(push));
    return 0;
}
#endif

#ifndef TELVO_FAKE_NO_POP_STRING
// Each buffer takes the next text, cut to 255 characters and a terminator;
// with raw texts, a text of 256 bytes or more fills the buffer unterminated.
TELVO_EXPORT int telvo_pop_string(void* handle, char* s1, char* s2, char* s3, char* s4, char* s5,
                                  char* s6) {
    Call* call = AsCall(handle);
    int failure = 0;
    if (TakeFailure(call, &failure)) return failure;
    char* buffers[] = {s1, s2, s3, s4, s5, s6};
    size_t wanted = static_cast<size_t>(std::count_if(std::begin(buffers), std::end(buffers),
                                                      [](char* s) { return s != nullptr; }));
    if (call->texts.size() - call->nextText < wanted) return kShortRequest;
    for (char* buffer : buffers) {
        if (buffer == nullptr) continue;
        const std::string& text = call->texts[call->nextText++];
        if (call->rawTexts && text.size() >= kStringBuffer) {
            memcpy(buffer, text.data(), kStringBuffer);
            continue;
        }
        size_t n = std::min(text.size(), kStringBuffer - 1);
        memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return 0;
}
#endif

TELVO_EXPORT int telvo_push_string(void* handle, const char* s1, const char* s2, const char* s3,
                                   const char* s4, const char* s5, const char* s6) {
    Push push{1, {}};
    for (const char* text : {s1, s2, s3, s4, s5, s6})
        if (text != nullptr) push.values.emplace_back(text);
    AsCall(handle)->pushes.push_back(std::move(push));
    return 0;
}

// ---- What the tests use. ----

TELVO_EXPORT void* telvo_fake_call_new() {
    return new Call;
}
TELVO_EXPORT void telvo_fake_call_free(void* call) {
    delete AsCall(call);
}

TELVO_EXPORT void telvo_fake_call_param(void* call, const void* data, int size) {
    AsCall(call)->params.emplace_back(static_cast<const char*>(data), static_cast<size_t>(size));
}

TELVO_EXPORT void telvo_fake_call_text(void* call, const char* text) {
    AsCall(call)->texts.emplace_back(text);
}

TELVO_EXPORT void telvo_fake_call_raw_texts(void* call) {
    AsCall(call)->rawTexts = true;
}

// The next pop of the call fails with value and takes nothing.
TELVO_EXPORT void telvo_fake_call_fail_pop(void* call, int value) {
    AsCall(call)->failPop = true;
    AsCall(call)->failValue = value;
}

// Calls the handler last registered under command: 0 with its result in
// *result, or -1 when no handler has that name.
TELVO_EXPORT int telvo_fake_call_invoke(void* call, const char* command, int* result) {
    telvo_handler handler = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        for (const auto& [name, registered] : g_registered)
            if (name == command) handler = registered;
    }
    if (handler == nullptr) return -1;
    *result = handler(call);
    return 0;
}

TELVO_EXPORT int telvo_fake_call_push_count(void* call) {
    return static_cast<int>(AsCall(call)->pushes.size());
}

// Kind of push i (0 parameters, 1 texts); its number of values in *count.
TELVO_EXPORT int telvo_fake_call_push_kind(void* call, int i, int* count) {
    const Push& push = AsCall(call)->pushes.at(static_cast<size_t>(i));
    *count = static_cast<int>(push.values.size());
    return push.kind;
}

// Value j of push i; its size in *size. Valid until the call is freed.
TELVO_EXPORT const char* telvo_fake_call_push_value(void* call, int i, int j, int* size) {
    const std::string& value =
        AsCall(call)->pushes.at(static_cast<size_t>(i)).values.at(static_cast<size_t>(j));
    *size = static_cast<int>(value.size());
    return value.data();
}

TELVO_EXPORT int telvo_fake_registered_count() {
    std::lock_guard<std::mutex> hold(g_mutex);
    return static_cast<int>(g_registered.size());
}

// Registration i: its command name into name (size bytes), its handler returned.
TELVO_EXPORT telvo_handler telvo_fake_registered(int i, char* name, int size) {
    std::lock_guard<std::mutex> hold(g_mutex);
    const auto& entry = g_registered.at(static_cast<size_t>(i));
    snprintf(name, static_cast<size_t>(size), "%s", entry.first.c_str());
    return entry.second;
}

TELVO_EXPORT void telvo_fake_clear_registrations() {
    std::lock_guard<std::mutex> hold(g_mutex);
    g_registered.clear();
}
