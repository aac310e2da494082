/*
 * Moves items between one request and a handler's buffers. Begin ties the call to its request and
 * reply; the pops then advance one shared position over the items, and the pushes append to the
 * reply. A pop must take exactly what is left, so one success empties the request and a later pop
 * with a non-null buffer fails on the count. A failure's code and message stay readable until the
 * next Begin, even if a later pop succeeds.
 */
#include "telvo_call.h"

#include <cstring>

#include "telvo.h"

namespace telvo {

namespace {

const char* KindName(Kind kind) {
    return kind == Kind::Param ? "parameter" : "text";
}

// Built by appending: GCC 12 warns falsely about "\"" + std::string(...).
std::string Quoted(const std::string& name) {
    std::string quoted;
    quoted.reserve(name.size() + 2);
    quoted.append(1, '"').append(name).append(1, '"');
    return quoted;
}

// Null entries are skipped wherever they stand and do not end the list: (a, null, b) counts 2.
template <typename T>
size_t CountUsed(const T (&entries)[kValuesPerPush], bool (*used)(const T&)) {
    size_t n = 0;
    for (const T& entry : entries) n += used(entry) ? 1 : 0;
    return n;
}

bool SpanUsed(const Span& span) {
    return span.data != nullptr;
}
bool TextUsed(char* const& text) {
    return text != nullptr;
}

}  // namespace

// Must run before any pop or push, since both pointers start out null. Only the pointers are kept,
// so request and reply have to outlive the handler's use of the call.
void Call::Begin(const RequestView& request, ReplyWriter& reply) {
    request_ = &request;
    reply_ = &reply;
    next_ = 0;
    popFailure_ = 0;
    why_.clear();
    name_.assign(request.command);
}

// The check reads the mark through the pointer, so a non-null handle has to point at readable
// memory.
Call* Call::FromHandle(void* handle) {
    auto* call = static_cast<Call*>(handle);
    return call != nullptr && call->magic_ == kMagic ? call : nullptr;
}

int Call::Fail(int code, std::string why) {
    popFailure_ = code;
    why_ = std::move(why);
    return code;
}

// Everything is checked before anything is written, so a failed pop leaves
// the buffers as they were.
int Call::PopParams(const Span (&pairs)[kValuesPerPush]) {
    // Sizes come first: cast to size_t further down, -1 would become a huge capacity and let any
    // item through.
    for (const Span& pair : pairs)
        if (pair.data != nullptr && pair.size < 0)
            return Fail(TELVO_ECALL, "a negative buffer size");
    size_t wanted = CountUsed(pairs, SpanUsed);
    // With 3 items waiting and two buffers given, 3 != 2 fails. Adding next_ makes the message
    // count from the start of the request.
    if (Untaken() != wanted)
        return Fail(TELVO_ECOUNT, Quoted(name_) + " takes " + std::to_string(next_ + wanted) +
                                      " items, the request has " + std::to_string(request_->count));
    // A trial position; next_ itself moves only in the copying loop. It is advanced before the
    // messages are built, so they number items from 1.
    size_t at = next_;
    for (const Span& pair : pairs) {
        if (pair.data == nullptr) continue;
        const Item& item = request_->items[at++];
        if (item.kind != Kind::Param)
            return Fail(TELVO_EKIND, "item " + std::to_string(at) + " of " + Quoted(name_) +
                                         " is a " + KindName(item.kind) +
                                         " where a parameter is taken");
        // An exact fit passes: 256 bytes fill a 256-byte buffer and leave no zero byte, so a
        // handler expecting text must look for the terminator itself.
        if (item.data.size() > static_cast<size_t>(pair.size))
            return Fail(TELVO_ELONG, "parameter " + std::to_string(at) + " of " + Quoted(name_) +
                                         " has " + std::to_string(item.data.size()) +
                                         " bytes, more than the " + std::to_string(pair.size) +
                                         " it is taken into");
    }
    for (const Span& pair : pairs) {
        if (pair.data == nullptr) continue;
        const Item& item = request_->items[next_++];
        auto* buffer = static_cast<char*>(pair.data);
        memcpy(buffer, item.data.data(), item.data.size());
        // Clears the tail, so 3 bytes in a 256-byte buffer are followed by 253 zeros.
        memset(buffer + item.data.size(), 0, static_cast<size_t>(pair.size) - item.data.size());
    }
    return 0;
}

int Call::PopTexts(char* const (&texts)[kValuesPerPush]) {
    size_t wanted = CountUsed(texts, TextUsed);
    if (Untaken() != wanted)
        return Fail(TELVO_ECOUNT, Quoted(name_) + " takes " + std::to_string(next_ + wanted) +
                                      " items, the request has " + std::to_string(request_->count));
    size_t at = next_;
    for (char* text : texts) {
        if (text == nullptr) continue;
        const Item& item = request_->items[at++];
        if (item.kind != Kind::Text)
            return Fail(TELVO_EKIND, "item " + std::to_string(at) + " of " + Quoted(name_) +
                                         " is a " + KindName(item.kind) + " where a text is taken");
        // The pop is given no buffer sizes, so this fixed limit is what bounds the copy; each
        // buffer needs one byte more for the terminator.
        if (item.data.size() > kTextCapacity)
            return Fail(TELVO_ELONG, "text " + std::to_string(at) + " of " + Quoted(name_) +
                                         " has " + std::to_string(item.data.size()) +
                                         " bytes, more than the 255 a text may have");
    }
    for (char* text : texts) {
        if (text == nullptr) continue;
        const Item& item = request_->items[next_++];
        memcpy(text, item.data.data(), item.data.size());
        text[item.data.size()] = '\0';
    }
    return 0;
}

int Call::PushParams(const Span (&pairs)[kValuesPerPush]) {
    // Checked before BeginPush, so a refused call adds nothing to the reply. A call with only null
    // pairs still begins a push, one without values.
    for (const Span& pair : pairs)
        if (pair.data != nullptr && pair.size < 0) return TELVO_ECALL;
    reply_->BeginPush(Kind::Param);
    for (const Span& pair : pairs)
        if (pair.data != nullptr) reply_->Value(pair.data, static_cast<size_t>(pair.size));
    return 0;
}

int Call::PushTexts(const char* const (&texts)[kValuesPerPush]) {
    reply_->BeginPush(Kind::Text);
    // Each text must be terminated, as strlen measures it; the terminator is not part of the
    // value.
    for (const char* text : texts)
        if (text != nullptr) reply_->Value(text, strlen(text));
    return 0;
}

}  // namespace telvo
