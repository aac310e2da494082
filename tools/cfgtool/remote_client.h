// A client of the remote commands: one messaging socket connected to a
// host, sending requests and reading their replies (docs/remote.md).
#pragma once

#include <string>

#include "telvo/telvo_wire.h"

namespace remote {

enum class Outcome {
    Answered,  // a reply came and was read
    NoHost,    // nothing listens at the address, or nothing answered within the timeout
    BadReply,  // something answered, but not with a reply
    Failed,    // the address, the socket or the handshake failed; see Exchange::error
};

struct Exchange {
    Outcome outcome = Outcome::Failed;
    telvo::Reply reply;
    std::string error;
};

// What a client shows a host on the authenticated transport: paths to its
// key pair file and to the host's public key file. Not used over ipc.
struct Credentials {
    std::string clientKey;   // TELVO_CLIENT_KEY by default
    std::string hostPublic;  // TELVO_HOST_PUBLIC by default
    static Credentials FromEnvironment();
};

// Whether something listens at url, found within timeoutMs without a
// handshake; false with the reason in why.
bool Probe(const std::string& url, int timeoutMs, std::string& why);

class Client {
  public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Opens the socket and starts connecting to url in the background, with
    // the credentials of the environment; false, with the reason in error,
    // when the address or the credentials are refused at once.
    bool Open(const std::string& url, int timeoutMs, std::string& error);
    bool Open(const std::string& url, int timeoutMs, std::string& error,
              const Credentials& credentials);
    // Sends the bytes of one request and waits for its reply. The first
    // send finds out at once when nothing listens at the address.
    Exchange Send(const std::string& request);

  private:
    void Close();
    void* context_ = nullptr;
    void* socket_ = nullptr;
    void* monitor_ = nullptr;
    std::string url_;
    int timeoutMs_ = 0;
    bool probed_ = false;
    uint32_t sequence_ = 0;
};

}  // namespace remote
