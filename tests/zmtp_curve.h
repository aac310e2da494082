// A raw client of the authenticated transport: the CURVE mechanism's
// handshake (HELLO, WELCOME, INITIATE, READY) and its MESSAGE boxes over the
// framing of zmtp_client.h, written from the published protocol for the
// tests and the benchmark, with libsodium's boxes for the crypto. It has no
// threads of its own.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "telvo/telvo_keys.h"
#include "zmtp_client.h"

namespace zmtp {

// The keys of one client, 32 bytes each (not Z85 text).
struct CurveKeys {
    std::string clientPublic;
    std::string clientSecret;
    std::string hostPublic;
};

// The keys of a client's key-pair file and of the first key in a file of
// host public keys, read as the host and cfgtool read them; false with the
// reason.
inline bool ReadCurveKeys(const std::string& pairPath, const std::string& hostPublicPath,
                          CurveKeys& keys, std::string& why) {
    telvo::KeyPair pair;
    std::vector<std::string> host;
    if (!telvo::ReadKeyPair(pairPath, pair, why) ||
        !telvo::ReadPublicKeys(hostPublicPath, host, why))
        return false;
    if (host.empty()) return (why = hostPublicPath + " holds no key", false);
    keys = {telvo::DecodeKey(pair.publicKey), telvo::DecodeKey(pair.secretKey),
            telvo::DecodeKey(host[0])};
    return true;
}

class CurveClient {
  public:
    // Takes a connection of its own; nothing is sent.
    CurveClient(int fd, CurveKeys keys) : wire_(fd), keys_(std::move(keys)) {}

    bool Connected() const { return wire_.Connected(); }
    int Fd() const { return wire_.Fd(); }
    bool Write(const std::string& bytes) { return wire_.Write(bytes); }
    bool Fill() { return wire_.Fill(); }

    // The whole handshake; false with the reason when it failed (the host's
    // ERROR command gives its own, such as "400" for an unknown client key).
    bool Handshake(std::string* why = nullptr) {
        std::string reason;
        bool done = Shake(reason);
        if (!done && why != nullptr) *why = reason;
        return done;
    }

    // A request on the wire: the envelope (the number its reply brings
    // back) and the bytes, each frame in a MESSAGE box.
    std::string Request(uint32_t number, const std::string& bytes) {
        // In this order: the nonces must grow along the wire.
        std::string wire = Message(std::string(reinterpret_cast<const char*>(&number), 4), true);
        return wire + Message(bytes, false);
    }

    // The reply's number and bytes, once a whole one came within timeout.
    std::optional<std::pair<uint32_t, std::string>> Reply(
        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            bool whole = false;
            auto reply = TakeReply(whole);
            if (whole) return reply;
            if (!wire_.Wait(deadline)) return std::nullopt;
        }
    }

    // A reply already held, taken without waiting: see Client::TakeReply. A
    // box that does not open, or a nonce that does not grow, counts as a
    // whole message that is no reply.
    std::optional<std::pair<uint32_t, std::string>> TakeReply(bool& whole) {
        std::string frame;
        uint8_t flags = 0;
        whole = false;
        while (wire_.TakeFrame(frame, flags)) {
            std::string plain;
            if (!Open(frame, plain)) {
                whole = true;
                partial_.clear();
                return std::nullopt;
            }
            uint8_t inner = static_cast<uint8_t>(plain[0]);
            if (inner & 2) continue;  // a command, such as a ping
            partial_.push_back(plain.substr(1));
            if (inner & 1) continue;
            whole = true;
            std::vector<std::string> message;
            message.swap(partial_);
            return AsReply(message);
        }
        return std::nullopt;
    }

  private:
    using Nonce = unsigned char[crypto_box_NONCEBYTES];

    static std::string Bytes(const unsigned char* data, size_t size) {
        return std::string(reinterpret_cast<const char*>(data), size);
    }
    static const unsigned char* U(const std::string& s) {
        return reinterpret_cast<const unsigned char*>(s.data());
    }

    // A nonce of a 16-byte prefix and an 8-byte big-endian counter.
    static void ShortNonce(Nonce nonce, const char* prefix, uint64_t counter) {
        memcpy(nonce, prefix, 16);
        for (int i = 0; i < 8; ++i)
            nonce[16 + i] = static_cast<unsigned char>(counter >> (56 - 8 * i));
    }
    static std::string Counter(const Nonce nonce) { return Bytes(nonce + 16, 8); }
    // The 8-byte big-endian counter at bytes[at].
    static uint64_t CounterAt(const std::string& bytes, size_t at) {
        uint64_t counter = 0;
        for (size_t i = at; i < at + 8; ++i)
            counter = counter << 8 | static_cast<uint8_t>(bytes[i]);
        return counter;
    }

    // Box[plain](our transient key -> the host's transient key), with the
    // session's precomputed key.
    std::string Seal(const std::string& plain, const Nonce nonce) {
        std::string box(plain.size() + crypto_box_MACBYTES, '\0');
        crypto_box_easy_afternm(reinterpret_cast<unsigned char*>(box.data()), U(plain),
                                plain.size(), nonce, session_);
        return box;
    }
    bool Unseal(const unsigned char* box, size_t size, const Nonce nonce, std::string& plain) {
        if (size < crypto_box_MACBYTES) return false;
        plain.assign(size - crypto_box_MACBYTES, '\0');
        return crypto_box_open_easy_afternm(reinterpret_cast<unsigned char*>(plain.data()), box,
                                            size, nonce, session_) == 0;
    }

    // One frame of a message in a MESSAGE command: its flags byte and bytes.
    std::string Message(const std::string& bytes, bool more) {
        Nonce nonce;
        ShortNonce(nonce, "CurveZMQMESSAGEC", ++nonce_);
        std::string plain(1, static_cast<char>(more ? 1 : 0));
        plain += bytes;
        return Frame("\x07MESSAGE" + Counter(nonce) + Seal(plain, nonce), false);
    }

    // The flags byte and bytes of the host's MESSAGE command; false when it
    // is none, its box does not open, or its nonce is not above the last.
    bool Open(const std::string& frame, std::string& plain) {
        if (frame.size() < 16 + crypto_box_MACBYTES + 1 || frame.compare(0, 8, "\x07MESSAGE") != 0)
            return false;
        uint64_t counter = CounterAt(frame, 8);
        if (counter <= hostNonce_) return false;
        Nonce nonce;
        ShortNonce(nonce, "CurveZMQMESSAGES", counter);
        if (!Unseal(U(frame) + 16, frame.size() - 16, nonce, plain) || plain.empty()) return false;
        hostNonce_ = counter;
        return true;
    }

    bool Shake(std::string& why) {
        if (sodium_init() < 0) return (why = "libsodium cannot start", false);
        if (keys_.clientPublic.size() != 32 || keys_.clientSecret.size() != 32 ||
            keys_.hostPublic.size() != 32)
            return (why = "a key is not 32 bytes", false);
        std::string peer;
        if (!wire_.Write(Greeting("CURVE")) || !wire_.Read(64, peer))
            return (why = "no greeting from the host", false);
        if (peer[0] != '\xff' || peer[10] != 3 ||
            peer.compare(12, 6, std::string("CURVE\0", 6)) != 0)
            return (why = "the host's greeting is not ZMTP 3 with CURVE", false);

        // HELLO: our transient public key, and a box of zeros that only the
        // host's secret key opens.
        unsigned char transientPublic[32], transientSecret[32];
        crypto_box_keypair(transientPublic, transientSecret);
        Nonce nonce;
        ShortNonce(nonce, "CurveZMQHELLO---", ++nonce_);
        unsigned char zeros[64] = {};
        unsigned char signature[64 + crypto_box_MACBYTES];
        if (crypto_box_easy(signature, zeros, sizeof zeros, nonce, U(keys_.hostPublic),
                            transientSecret) != 0)
            return (why = "the host's public key is not a usable key", false);
        std::string hello = std::string("\x05HELLO\x01\x00", 8) + std::string(72, '\0') +
                            Bytes(transientPublic, 32) + Counter(nonce) +
                            Bytes(signature, sizeof signature);
        if (!wire_.Write(Frame(hello, false, true))) return (why = "the host hung up", false);

        // WELCOME: the host's transient key and its cookie, boxed to our
        // transient key by the host's permanent one.
        std::string welcome;
        if (!ReadCommand("WELCOME", welcome, why)) return false;
        if (welcome.size() != 168) return (why = "a WELCOME of the wrong size", false);
        Nonce longNonce;
        memcpy(longNonce, "WELCOME-", 8);
        memcpy(longNonce + 8, welcome.data() + 8, 16);
        unsigned char inside[128];
        if (crypto_box_open_easy(inside, U(welcome) + 24, 144, longNonce, U(keys_.hostPublic),
                                 transientSecret) != 0)
            return (why = "the WELCOME box does not open: not the host of that public key", false);
        const unsigned char* hostTransient = inside;
        std::string cookie = Bytes(inside + 32, 96);
        if (crypto_box_beforenm(session_, hostTransient, transientSecret) != 0)
            return (why = "the host's transient key is not a usable key", false);

        // INITIATE: the cookie back, and in the session's box our permanent
        // key with a vouch (our transient key and the host's permanent one,
        // boxed by our permanent key) and our metadata.
        Nonce vouchNonce;
        memcpy(vouchNonce, "VOUCH---", 8);
        randombytes_buf(vouchNonce + 8, 16);
        std::string vouched = Bytes(transientPublic, 32) + keys_.hostPublic;
        unsigned char vouch[64 + crypto_box_MACBYTES];
        if (crypto_box_easy(vouch, U(vouched), vouched.size(), vouchNonce, hostTransient,
                            U(keys_.clientSecret)) != 0)
            return (why = "the host's transient key is not a usable key", false);
        sodium_memzero(transientSecret, sizeof transientSecret);
        std::string plain = keys_.clientPublic + Bytes(vouchNonce + 8, 16) +
                            Bytes(vouch, sizeof vouch) + Metadata();
        ShortNonce(nonce, "CurveZMQINITIATE", ++nonce_);
        std::string initiate = "\x08INITIATE" + cookie + Counter(nonce) + Seal(plain, nonce);
        if (!wire_.Write(Frame(initiate, false, true))) return (why = "the host hung up", false);

        // READY, boxed by the host's transient key; or ERROR with a reason.
        std::string ready;
        if (!ReadCommand("READY", ready, why)) return false;
        if (ready.size() < 14 + crypto_box_MACBYTES) return (why = "a READY cut short", false);
        uint64_t counter = CounterAt(ready, 6);
        ShortNonce(nonce, "CurveZMQREADY---", counter);
        std::string metadata;
        if (!Unseal(U(ready) + 14, ready.size() - 14, nonce, metadata))
            return (why = "the READY box does not open", false);
        hostNonce_ = counter;
        return true;
    }

    // The command name of the handshake, or the host's ERROR with its reason.
    bool ReadCommand(const std::string& name, std::string& body, std::string& why) {
        uint8_t flags = 0;
        if (!wire_.ReadFrame(body, &flags))
            return (why = "no " + name + " from the host: it hung up", false);
        std::string error(
            "\x05"
            "ERROR");
        if ((flags & 4) && body.compare(0, 6, error) == 0) {
            size_t size = body.size() > 6 ? static_cast<uint8_t>(body[6]) : 0;
            return (why = "ERROR " + (body.size() > 7 ? body.substr(7, size) : ""), false);
        }
        std::string command = static_cast<char>(name.size()) + name;
        if (!(flags & 4) || body.compare(0, command.size(), command) != 0)
            return (why = "no " + name + " from the host", false);
        return true;
    }

    Client wire_;
    CurveKeys keys_;
    unsigned char session_[crypto_box_BEFORENMBYTES] = {};
    uint64_t nonce_ = 0;                // our last short nonce
    uint64_t hostNonce_ = 0;            // the host's last
    std::vector<std::string> partial_;  // the frames of a reply begun
};

}  // namespace zmtp
