#include "commands.h"

void AddFileCommands(CLI::App& /*app*/) {}
