// A client of the remote commands: one nng request socket dialled to a
// host, sending requests and reading their replies (docs/remote.md).
#pragma once

#include <nng/nng.h>

#include <string>

#include "telvo/telvo_wire.h"

namespace remote {

enum class Outcome {
    Answered,  // a reply came and was read
    NoHost,    // nothing answered within the timeout
    BadReply,  // something answered, but not with a reply
    Failed,    // the address or the socket failed; see Exchange::error
};

struct Exchange {
    Outcome outcome = Outcome::Failed;
    telvo::Reply reply;
    std::string error;
};

class Client {
  public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Opens the socket and starts dialling url in the background; false,
    // with the reason in error, when the address is refused at once.
    bool Open(const std::string& url, int timeoutMs, std::string& error);
    // Sends the bytes of one request and waits for its reply.
    Exchange Send(const std::string& request);

  private:
    nng_socket socket_ = NNG_SOCKET_INITIALIZER;
    bool open_ = false;
};

}  // namespace remote
