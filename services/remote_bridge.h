// The remote command bridge: eleven operations of the library served to
// remote callers through the remote-call library ("telvo.dll"), loaded at
// run time. A missing library or entry point only disables what needs it.
// The manager reaches these through TheRemoteService() (remote_service.h);
// they are here for the bridge's own tests.
#pragma once

// Loads the remote-call library and looks its entry points up, unless it is
// loaded already. Always 0.
int LoadRemoteCall();
// Registers the eleven command handlers, in their fixed order, when the
// registration entry is present.
void RegisterRemoteCommands();
// Unloads the library and clears the entry table.
void UnloadRemoteCall();
// Waits until no command handler is running. cfg_deinit calls it after it
// cleared the initialised flag, before it destroys the stores.
void DrainRemoteCalls();
