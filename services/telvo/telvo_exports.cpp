// The five entry points of libtelvo.so, and its unloading.
#include "telvo.h"
#include "telvo_call.h"
#include "telvo_server.h"

#define TELVO_API extern "C" __attribute__((visibility("default")))

using telvo::Call;
using telvo::Span;

TELVO_API int proxy_regist_fun(const char* command, telvo_handler handler) {
    return telvo::Register(command, handler);
}

TELVO_API int telvo_pop_param(void* call, void* b1, int n1, void* b2, int n2, void* b3, int n3,
                              void* b4, int n4, void* b5, int n5, void* b6, int n6) {
    Call* c = Call::FromHandle(call);
    if (c == nullptr) return TELVO_ECALL;
    return c->PopParams({{b1, n1}, {b2, n2}, {b3, n3}, {b4, n4}, {b5, n5}, {b6, n6}});
}

TELVO_API int telvo_push_param(void* call, const void* a1, int n1, const void* a2, int n2,
                               const void* a3, int n3, const void* a4, int n4, const void* a5,
                               int n5, const void* a6, int n6) {
    Call* c = Call::FromHandle(call);
    if (c == nullptr) return TELVO_ECALL;
    // The pushed values are only read.
    auto in = [](const void* data, int size) { return Span{const_cast<void*>(data), size}; };
    return c->PushParams({in(a1, n1), in(a2, n2), in(a3, n3), in(a4, n4), in(a5, n5), in(a6, n6)});
}

TELVO_API int telvo_pop_string(void* call, char* s1, char* s2, char* s3, char* s4, char* s5,
                               char* s6) {
    Call* c = Call::FromHandle(call);
    if (c == nullptr) return TELVO_ECALL;
    return c->PopTexts({s1, s2, s3, s4, s5, s6});
}

TELVO_API int telvo_push_string(void* call, const char* s1, const char* s2, const char* s3,
                                const char* s4, const char* s5, const char* s6) {
    Call* c = Call::FromHandle(call);
    if (c == nullptr) return TELVO_ECALL;
    return c->PushTexts({s1, s2, s3, s4, s5, s6});
}

// Runs when the host unloads the library (and at exit while it is loaded):
// no thread may go on running this library's code once it is unmapped.
__attribute__((destructor)) static void UnloadTelvo() {
    telvo::Shutdown();
}
