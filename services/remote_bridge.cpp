#include "remote_bridge.h"

int LoadRemoteCall() { return 0; }
void RegisterRemoteCommands() {}
void UnloadRemoteCall() {}
