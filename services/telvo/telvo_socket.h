// What the library and its clients do alike with a ZeroMQ socket.
#pragma once

#include <zmq.h>

namespace telvo {

// Closes socket, if any, at once: what it had not sent yet is dropped, so
// that closing never waits for a peer that is gone.
inline void CloseSocket(void*& socket) {
    if (socket == nullptr) return;
    int zero = 0;
    zmq_setsockopt(socket, ZMQ_LINGER, &zero, sizeof zero);
    zmq_close(socket);
    socket = nullptr;
}

}  // namespace telvo
