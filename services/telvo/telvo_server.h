// The library's one server: the table of registered commands, the ZeroMQ
// socket and its thread, and the handler running on it.
#pragma once

#include "telvo.h"

namespace telvo {

// Registers, replaces or withdraws a command (see proxy_regist_fun).
int Register(const char* command, telvo_handler handler);

// Stops listening and waits until no handler runs and no thread of ZeroMQ
// runs the library's code. Called as the library is unloaded.
void Shutdown();

}  // namespace telvo
