#include "remote_client.h"

#include <nng/protocol/reqrep0/req.h>

namespace remote {

Client::~Client() {
    if (open_) nng_close(socket_);
}

bool Client::Open(const std::string& url, int timeoutMs, std::string& error) {
    if (int rv = nng_req0_open(&socket_)) {
        error = nng_strerror(rv);
        return false;
    }
    open_ = true;
    nng_socket_set_ms(socket_, NNG_OPT_SENDTIMEO, timeoutMs);
    nng_socket_set_ms(socket_, NNG_OPT_RECVTIMEO, timeoutMs);
    // A request is sent once: a resent modification would be made twice.
    nng_socket_set_ms(socket_, NNG_OPT_REQ_RESENDTIME, NNG_DURATION_INFINITE);
    nng_socket_set_size(socket_, NNG_OPT_RECVMAXSZ, telvo::kMaxReply + 1024);
    nng_socket_set_ms(socket_, NNG_OPT_RECONNMINT, 10);
    nng_socket_set_ms(socket_, NNG_OPT_RECONNMAXT, 100);
    // Non-blocking: a host that is not up yet is waited for, up to the timeout.
    if (int rv = nng_dial(socket_, url.c_str(), nullptr, NNG_FLAG_NONBLOCK)) {
        error = std::string("cannot dial ") + url + ": " + nng_strerror(rv);
        return false;
    }
    return true;
}

Exchange Client::Send(const std::string& request) {
    Exchange out;
    if (int rv = nng_send(socket_, const_cast<char*>(request.data()), request.size(), 0)) {
        out.outcome = rv == NNG_ETIMEDOUT ? Outcome::NoHost : Outcome::Failed;
        out.error = nng_strerror(rv);
        return out;
    }
    char* data = nullptr;
    size_t size = 0;
    if (int rv = nng_recv(socket_, &data, &size, NNG_FLAG_ALLOC)) {
        out.outcome = rv == NNG_ETIMEDOUT ? Outcome::NoHost : Outcome::Failed;
        out.error = nng_strerror(rv);
        return out;
    }
    out.outcome = telvo::ReadReply(data, size, out.reply) ? Outcome::Answered : Outcome::BadReply;
    if (out.outcome == Outcome::BadReply) out.error = "the reply does not follow the format";
    nng_free(data, size);
    return out;
}

}  // namespace remote
