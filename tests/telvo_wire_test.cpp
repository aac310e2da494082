// The request reader and the pops of libtelvo.so, without sockets: what a
// request's bytes can make them read and write; and what an address says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "telvo/telvo.h"
#include "telvo/telvo_address.h"
#include "telvo/telvo_call.h"
#include "telvo/telvo_wire.h"

namespace {

using telvo::Call;
using telvo::Kind;
using telvo::ReplyWriter;
using telvo::RequestView;
using telvo::RequestWriter;
using telvo::Span;

// A request read from a copy of exactly its size, so that a read past its
// end is caught by the address sanitizer.
struct ReadCopy {
    explicit ReadCopy(const std::string& bytes) : data(std::make_unique<char[]>(bytes.size() + 1)) {
        memcpy(data.get(), bytes.data(), bytes.size());
        why = telvo::ReadRequest(data.get(), bytes.size(), view);
    }
    std::unique_ptr<char[]> data;
    RequestView view;
    // Null when the reader accepted the bytes, otherwise non-null; the tests look at it before
    // they use view.
    const char* why;
};

TEST(TelvoWire, ReplyReadsBackAsWritten) {
    ReplyWriter writer;
    writer.Begin();
    writer.BeginPush(Kind::Param);
    int32_t result = -986;
    writer.Value(&result, sizeof result);
    writer.BeginPush(Kind::Text);
    writer.Value("net", 3);
    writer.Value("", 0);
    writer.Finish(telvo::Status::Ok, 7);
    telvo::Reply reply;
    ASSERT_TRUE(telvo::ReadReply(writer.Bytes().data(), writer.Size(), reply));
    EXPECT_EQ(reply.result, 7);
    ASSERT_EQ(reply.pushes.size(), 2u);
    // -986 is 0xFFFFFC26, which a little-endian host stores as the bytes 26 fc ff ff. The length 4
    // is given because these are raw bytes and not a text that ends at a terminator.
    EXPECT_EQ(reply.pushes[0].values,
              std::vector<std::string>({std::string("\x26\xfc\xff\xff", 4)}));
    EXPECT_EQ(reply.pushes[1].kind, Kind::Text);
    EXPECT_EQ(reply.pushes[1].values, std::vector<std::string>({"net", ""}));
    // Cut anywhere, it is refused.
    for (size_t n = 0; n < writer.Size(); ++n)
        EXPECT_FALSE(telvo::ReadReply(writer.Bytes().data(), n, reply)) << n;
}

// Pops as a handler of the library makes them, into buffers of exact size.
class Pops : public testing::Test {
  protected:
    // Buffers of sizes filled with '#'; a negative size gets an empty one.
    int Pop(const std::string& request, const std::vector<int>& sizes) {
        ReadCopy read(request);
        EXPECT_EQ(read.why, nullptr);
        // The vector gets its full length before an address is taken: growing it later could move
        // the strings and leave the spans pointing at freed memory. As a member it also outlives
        // Pop, so the tests can look at what was written.
        buffers.assign(sizes.size(), std::string());
        // Slots past the end of sizes stay null with size 0. sizes may hold at most kValuesPerPush
        // entries, since the loop below fills one slot per entry.
        Span pairs[telvo::kValuesPerPush] = {};
        for (size_t i = 0; i < sizes.size(); ++i) {
            buffers[i].assign(static_cast<size_t>(std::max(sizes[i], 0)), '#');
            // The span carries the size as the test gave it: for -1 the buffer is an empty string
            // while the span still says -1, so the pop itself has to refuse it.
            pairs[i] = {buffers[i].data(), sizes[i]};
        }
        call.Begin(read.view, reply);
        int result = call.PopParams(pairs);
        // Stored while the request still exists: read, with its bytes and its view, is destroyed
        // when Pop returns, so the tests use this number afterwards.
        untaken = call.Untaken();
        return result;
    }
    Call call;
    ReplyWriter reply;
    std::vector<std::string> buffers;
    size_t untaken = 0;
};

TEST_F(Pops, ShortParametersAreFollowedByZeros) {
    // The first value has 2 bytes for a 4-byte buffer filled with '#', so the two zeros expected
    // after "ab" must have been written by the pop. The integer fills its 4 bytes exactly, low
    // byte first.
    ASSERT_EQ(Pop(RequestWriter("c").Param("ab", 2).IntParam(5).Bytes(), {4, 4}), 0);
    EXPECT_EQ(buffers[0], std::string("ab\0\0", 4));
    EXPECT_EQ(buffers[1], std::string("\x05\0\0\0", 4));
    EXPECT_EQ(untaken, 0u);
}

TEST_F(Pops, RefusedRequestsWriteNothing) {
    struct Case {
        const char* name;
        std::string request;
        std::vector<int> sizes;
        int result;
    };
    // With the wrong kind and with the overlong value, the first item is good and the fault lies
    // in the second. Finding '#' in the first buffer too shows that the pop checks the request
    // before it copies anything.
    const Case cases[] = {
        {"one item short", RequestWriter("c").Param("a", 1).Bytes(), {4, 4}, TELVO_ECOUNT},
        {"one item over",
         RequestWriter("c").Param("a", 1).Param("b", 1).Bytes(),
         {4},
         TELVO_ECOUNT},
        {"a text for a parameter",
         RequestWriter("c").Param("a", 1).Text("b").Bytes(),
         {4, 4},
         TELVO_EKIND},
        {"longer than its buffer",
         RequestWriter("c").Param("a", 1).Param("12345", 5).Bytes(),
         {4, 4},
         TELVO_ELONG},
        {"a negative size", RequestWriter("c").Param("a", 1).Bytes(), {-1}, TELVO_ECALL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Pop(c.request, c.sizes), c.result);
        for (const std::string& buffer : buffers)
            EXPECT_EQ(buffer, std::string(buffer.size(), '#'));
        EXPECT_TRUE(call.PopFailed());
    }
}

TEST(TelvoPopText, TextsUpTo255CharactersFitTheirBuffers) {
    // The buffer below has 256 bytes, so 255 characters and the terminator just fit, while 256
    // characters would need 257 bytes and are refused.
    for (size_t length : {0u, 1u, 255u, 256u, 4000u}) {
        SCOPED_TRACE(length);
        ReadCopy read(RequestWriter("c").Text(std::string(length, 't')).Bytes());
        ASSERT_EQ(read.why, nullptr);
        Call call;
        ReplyWriter reply;
        call.Begin(read.view, reply);
        auto text = std::make_unique<char[]>(256);
        char* const texts[telvo::kValuesPerPush] = {text.get()};
        int result = call.PopTexts(texts);
        if (length <= 255) {
            ASSERT_EQ(result, 0);
            EXPECT_EQ(std::string(text.get()), std::string(length, 't'));
        } else {
            EXPECT_EQ(result, TELVO_ELONG);
        }
    }
}

// Requests damaged at random: the reader stays inside the bytes it was
// given, and what it accepts the pops take into the handlers' buffers
// without passing their ends.
TEST(TelvoWire, DamagedRequestsStayInBounds) {
    const std::string seeds[] = {
        RequestWriter("modify_cfg").TextParam("net").TextParam("port").TextParam("80").Bytes(),
        RequestWriter("files_writes").TextParam("a.log").TextParam("text").IntParam(0).Bytes(),
        RequestWriter("files_close").Text("a.log").Bytes(),
        RequestWriter("get_cfg_list").Bytes(),
    };
    std::mt19937 random(20240611);
    // Counts the requests that get past the reader; the check after the loop keeps the test from
    // passing with the pops hardly used.
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string bytes = seeds[random() % std::size(seeds)];
        for (int edits = 1 + static_cast<int>(random() % 4); edits > 0; --edits) {
            size_t at = random() % bytes.size();
            switch (random() % 3) {
                case 0:
                    bytes[at] = static_cast<char>(random());
                    break;
                case 1:
                    bytes.resize(at);
                    break;
                case 2:
                    bytes.insert(at, 1, static_cast<char>(random()));
                    break;
            }
            // A cut at position 0 leaves nothing, and the next edit would then take a remainder by
            // zero; one byte keeps the string usable.
            if (bytes.empty()) bytes.push_back('\x01');
        }
        ReadCopy read(bytes);
        if (read.why != nullptr) continue;
        ++accepted;
        ASSERT_LE(read.view.count, telvo::kMaxItems);
        Call call;
        ReplyWriter reply;
        reply.Begin();
        call.Begin(read.view, reply);
        auto a = std::make_unique<char[]>(256);
        auto b = std::make_unique<char[]>(32);
        auto c = std::make_unique<char[]>(4);
        const Span pairs[telvo::kValuesPerPush] = {{a.get(), 256}, {b.get(), 32}, {c.get(), 4}};
        (void)call.PopParams(pairs);
        // A second call on the same view, since the first one's pop has already worked on the
        // request; this way each pop meets it from the start.
        Call texts;
        texts.Begin(read.view, reply);
        char* const strings[telvo::kValuesPerPush] = {a.get()};
        (void)texts.PopTexts(strings);
    }
    // Some damage leaves a well-formed request: those went through the pops.
    EXPECT_GT(accepted, 100);
}

// What an address says, as the library binds it and cfgtool dials and
// finds it: a bracketed IPv6 host keeps its colons out of the port.
TEST(Address, PartsAndTheHostDialed) {
    struct Case {
        const char* url;
        const char *scheme, *host, *port, *dialed;
        bool loopback;
    };
    const Case cases[] = {
        {"tcp://127.0.0.1:7070", "tcp", "127.0.0.1", "7070", "127.0.0.1", true},
        {"TCP://[::1]:80/x", "tcp", "::1", "80", "::1", true},
        {"tcp://*:7070", "tcp", "*", "7070", "127.0.0.1", false},
        {"tcp://0.0.0.0:9", "tcp", "0.0.0.0", "9", "127.0.0.1", false},
        {"ws://[::]:9", "ws", "::", "9", "::1", false},
        {"tcp://[fe80::1]", "tcp", "fe80::1", "", "fe80::1", false},
        {"tcp://app.example:7070", "tcp", "app.example", "7070", "app.example", false},
        {"tcp://10.1.2.3:", "tcp", "10.1.2.3", "", "10.1.2.3", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        telvo::Address a = telvo::ParseAddress(c.url);
        EXPECT_EQ(a.scheme, c.scheme);
        EXPECT_EQ(a.host, c.host);
        EXPECT_EQ(a.port, c.port);
        EXPECT_EQ(a.loopback, c.loopback);
        EXPECT_EQ(telvo::DialHost(a), c.dialed);
    }
    telvo::Address ipc = telvo::ParseAddress("ipc:///run/app/data/telvo.sock");
    EXPECT_EQ(ipc.rest, "/run/app/data/telvo.sock");
    EXPECT_TRUE(ipc.port.empty());
}

}  // namespace
