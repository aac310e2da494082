#include "commands.h"

void AddRemoteCommand(CLI::App& /*app*/) {}
