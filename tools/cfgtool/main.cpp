// cfgtool: inspect, change and lint configuration files, serve the remote
// commands of a host, and send them.
#include "cfgsvc.h"
#include "commands.h"

int& ExitStatus() {
    static int status = 0;
    return status;
}

int main(int argc, char** argv) {
    CLI::App app{
        "cfgtool: configuration files, their lint, the remote commands of a host, and fleets"};
    app.require_subcommand(1);
    AddFileCommands(app);
    AddServeCommand(app);
    AddRemoteCommand(app);
    AddKeysCommand(app);
    AddFleetCommand(app);
    for (CLI::App* cmd : app.get_subcommands([](CLI::App*) { return true; }))
        cmd->set_version_flag("--version", "cfgtool " CFGSVC_VERSION_STRING,
                              "Print cfgtool's version and exit");
    app.set_version_flag("--version", "cfgtool " CFGSVC_VERSION_STRING,
                         "Print cfgtool's version and exit");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and --version end well; any other bad argument is status 2.
        return app.exit(e) == 0 ? 0 : 2;
    }
    return ExitStatus();
}
