// The bytes of remote commands, as docs/remote.md lays them out: read and
// written by the library and by its clients alike. Framing numbers are
// little-endian; what a parameter holds is the sender's business (the
// integers of the configuration commands travel in the host's order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace telvo {

constexpr uint8_t kWireVersion = 1;
constexpr size_t kMaxRequest = 64 * 1024;  // larger requests get an error reply
constexpr size_t kMaxCommand = 64;         // bytes of a command name
constexpr size_t kMaxItems = 32;           // items of one request
constexpr size_t kMaxReply = 16 << 20;     // a larger reply is replaced by an error reply
constexpr size_t kTextCapacity = 255;      // characters of a popped text
constexpr size_t kValuesPerPush = 6;

enum class Kind : uint8_t { Param = 'P', Text = 'T' };

enum class Status : uint8_t {
    Ok = 0,              // the handler ran and returned 0; the pushes follow
    Malformed = 1,       // the request does not follow the format
    TooLarge = 2,        // the request is over kMaxRequest bytes
    UnknownCommand = 3,  // no handler has the name
    WrongParams = 4,     // the items do not fit what the command takes
    HandlerFailed = 5,   // the handler returned nonzero without taking a bad request
    NotServing = 6,      // the host has withdrawn its commands (it is stopping)
    ReplyTooLarge = 7,   // the reply would be over kMaxReply bytes
};

inline const char* StatusName(Status status) {
    switch (status) {
        case Status::Ok:
            return "ok";
        case Status::Malformed:
            return "malformed request";
        case Status::TooLarge:
            return "request too large";
        case Status::UnknownCommand:
            return "unknown command";
        case Status::WrongParams:
            return "wrong parameters";
        case Status::HandlerFailed:
            return "command failed";
        case Status::NotServing:
            return "not serving";
        case Status::ReplyTooLarge:
            return "reply too large";
    }
    return "unknown status";
}

inline void PutU32(std::string& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(value >> shift));
}

inline uint32_t GetU32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// ---- Requests: version, name length, item count, name, items. ----

struct Item {
    Kind kind;
    std::string_view data;
};

// Points into the message it was read from.
struct RequestView {
    std::string_view command;
    Item items[kMaxItems];
    size_t count = 0;
};

// Reads a request; null when it is well formed, else why not. Reads only
// within [data, data + size).
inline const char* ReadRequest(const void* data, size_t size, RequestView& out) {
    const auto* p = static_cast<const unsigned char*>(data);
    const unsigned char* end = p + size;
    if (size < 3) return "the request ends inside its header";
    if (p[0] != kWireVersion) return "unknown format version";
    size_t nameLength = p[1];
    size_t count = p[2];
    p += 3;
    if (nameLength == 0 || nameLength > kMaxCommand) return "the command name is empty or too long";
    if (count > kMaxItems) return "too many items";
    if (static_cast<size_t>(end - p) < nameLength)
        return "the request ends inside the command name";
    out.command = std::string_view(reinterpret_cast<const char*>(p), nameLength);
    if (out.command.find('\0') != std::string_view::npos) return "the command name holds a NUL";
    p += nameLength;
    for (size_t i = 0; i < count; ++i) {
        if (end - p < 5) return "the request ends inside an item header";
        if (p[0] != static_cast<uint8_t>(Kind::Param) && p[0] != static_cast<uint8_t>(Kind::Text))
            return "an item is neither a parameter nor a text";
        uint32_t length = GetU32(p + 1);
        p += 5;
        if (static_cast<size_t>(end - p) < length) return "the request ends inside an item";
        out.items[i] = {static_cast<Kind>(p[-5]),
                        std::string_view(reinterpret_cast<const char*>(p), length)};
        p += length;
    }
    if (p != end) return "bytes follow the last item";
    out.count = count;
    return nullptr;
}

// Builds a request item by item.
class RequestWriter {
  public:
    explicit RequestWriter(std::string_view command) {
        bytes_.push_back(static_cast<char>(kWireVersion));
        bytes_.push_back(static_cast<char>(command.size() & 0xFF));
        bytes_.push_back(0);
        bytes_.append(command);
    }
    RequestWriter& Param(const void* data, size_t size) {
        return Add(Kind::Param, std::string_view(static_cast<const char*>(data), size));
    }
    // A text as a parameter: its characters and the terminator.
    RequestWriter& TextParam(std::string_view text) {
        std::string terminated(text);
        return Add(Kind::Param, std::string_view(terminated.c_str(), terminated.size() + 1));
    }
    RequestWriter& IntParam(int32_t value) { return Param(&value, sizeof value); }
    RequestWriter& Text(std::string_view text) { return Add(Kind::Text, text); }
    const std::string& Bytes() const { return bytes_; }

  private:
    RequestWriter& Add(Kind kind, std::string_view data) {
        bytes_.push_back(static_cast<char>(kind));
        PutU32(bytes_, static_cast<uint32_t>(data.size()));
        bytes_.append(data);
        bytes_[2] = static_cast<char>(static_cast<uint8_t>(bytes_[2]) + 1);
        return *this;
    }
    std::string bytes_;
};

// ---- Replies: version, status, result, push count, pushes. A push is its
// kind, its value count and the values, each with its length. ----

constexpr size_t kReplyHeader = 10;

// Builds a reply in a buffer that keeps its capacity from one reply to the next.
class ReplyWriter {
  public:
    void Begin() {
        bytes_.clear();
        bytes_.append(kReplyHeader, '\0');
        bytes_[0] = static_cast<char>(kWireVersion);
        pushes_ = 0;
        overflowed_ = false;
    }
    // A push or value that would take the reply past kMaxReply is dropped
    // and the reply marked as overflowed.
    void BeginPush(Kind kind) {
        if (!Fits(2)) return;
        bytes_.push_back(static_cast<char>(kind));
        countAt_ = bytes_.size();
        bytes_.push_back(0);
        ++pushes_;
    }
    void Value(const void* data, size_t size) {
        if (!Fits(4 + size)) return;
        PutU32(bytes_, static_cast<uint32_t>(size));
        bytes_.append(static_cast<const char*>(data), size);
        bytes_[countAt_] = static_cast<char>(static_cast<uint8_t>(bytes_[countAt_]) + 1);
    }
    // An error reply: the status, the result and one text saying why.
    void Error(Status status, int32_t result, std::string_view why) {
        Begin();
        BeginPush(Kind::Text);
        Value(why.data(), why.size());
        Finish(status, result);
    }
    void Finish(Status status, int32_t result) {
        bytes_[1] = static_cast<char>(status);
        std::string tail;
        PutU32(tail, static_cast<uint32_t>(result));
        PutU32(tail, pushes_);
        memcpy(&bytes_[2], tail.data(), tail.size());
    }
    bool Overflowed() const { return overflowed_; }
    size_t Size() const { return bytes_.size(); }
    const std::string& Bytes() const { return bytes_; }

  private:
    bool Fits(size_t more) {
        overflowed_ = overflowed_ || more > kMaxReply - bytes_.size();
        return !overflowed_;
    }
    std::string bytes_;
    size_t countAt_ = 0;
    uint32_t pushes_ = 0;
    bool overflowed_ = false;
};

struct Push {
    Kind kind;
    std::vector<std::string> values;
};

struct Reply {
    Status status = Status::Ok;
    int32_t result = 0;
    std::vector<Push> pushes;
};

// Reads a reply; false when the bytes are not one.
inline bool ReadReply(const void* data, size_t size, Reply& out) {
    const auto* p = static_cast<const unsigned char*>(data);
    const unsigned char* end = p + size;
    if (size < kReplyHeader || p[0] != kWireVersion) return false;
    out.status = static_cast<Status>(p[1]);
    out.result = static_cast<int32_t>(GetU32(p + 2));
    uint32_t pushes = GetU32(p + 6);
    p += kReplyHeader;
    out.pushes.clear();
    for (uint32_t i = 0; i < pushes; ++i) {
        if (end - p < 2) return false;
        Push push{static_cast<Kind>(p[0]), {}};
        if (p[0] != static_cast<uint8_t>(Kind::Param) && p[0] != static_cast<uint8_t>(Kind::Text))
            return false;
        size_t values = p[1];
        p += 2;
        for (size_t j = 0; j < values; ++j) {
            if (end - p < 4) return false;
            uint32_t length = GetU32(p);
            p += 4;
            if (static_cast<size_t>(end - p) < length) return false;
            push.values.emplace_back(reinterpret_cast<const char*>(p), length);
            p += length;
        }
        out.pushes.push_back(std::move(push));
    }
    return p == end;
}

}  // namespace telvo
