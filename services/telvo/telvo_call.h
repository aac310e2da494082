// One request on its way through a handler: the handle the handler gets,
// the pops that take the request's items and the pushes that build the reply.
#pragma once

#include <cstdint>
#include <string>

#include "telvo_wire.h"

namespace telvo {

// A (buffer, size) pair of a pop, or an (address, size) pair of a push.
struct Span {
    void* data;
    int size;
};

class Call {
  public:
    // Starts the call of one request; the reply is built in reply.
    void Begin(const RequestView& request, ReplyWriter& reply);

    int PopParams(const Span (&pairs)[kValuesPerPush]);
    int PopTexts(char* const (&texts)[kValuesPerPush]);
    int PushParams(const Span (&pairs)[kValuesPerPush]);
    int PushTexts(const char* const (&texts)[kValuesPerPush]);

    // A pop failed: the code it returned and why, for the error reply.
    bool PopFailed() const { return popFailure_ != 0; }
    int PopFailure() const { return popFailure_; }
    const std::string& Why() const { return why_; }
    // Items of the request that no pop has taken.
    size_t Untaken() const { return request_->count - next_; }

    // The handle handed to handlers; null when it is not one of this library.
    static Call* FromHandle(void* handle);

  private:
    int Fail(int code, std::string why);

    static constexpr uint32_t kMagic = 0x7e1c0a11;
    uint32_t magic_ = kMagic;
    const RequestView* request_ = nullptr;
    ReplyWriter* reply_ = nullptr;
    size_t next_ = 0;
    int popFailure_ = 0;
    std::string why_;
    std::string name_;  // the command as a terminated text, for messages
};

}  // namespace telvo
