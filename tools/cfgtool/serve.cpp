#include "commands.h"

void AddServeCommand(CLI::App& /*app*/) {}
