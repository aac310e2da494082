// The subcommands of cfgtool, each family in a file of its own.
#pragma once

#include <CLI/CLI.hpp>

// The exit status that main returns; a subcommand sets it.
int& ExitStatus();

// get, set, unset, list, lint: configuration files (file_commands.cpp).
void AddFileCommands(CLI::App& app);
// serve: a host process that serves the remote commands (serve.cpp).
void AddServeCommand(CLI::App& app);
// remote: one remote command sent to a serving host (remote.cpp).
void AddRemoteCommand(CLI::App& app);
// keys: key pairs for serving over the network (keys.cpp).
void AddKeysCommand(CLI::App& app);
// fleet: settings for a fleet of hosts in etcd, and its agent (fleet*.cpp).
void AddFleetCommand(CLI::App& app);
