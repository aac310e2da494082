// cfgtool serve: a host process. It starts the library in a folder, loads
// the user store, serves the remote commands through libtelvo.so, saves
// every few seconds, and on SIGINT or SIGTERM saves and stops.
#include <dlfcn.h>
#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "cfgsvc.h"
#include "commands.h"
#include "remote_client.h"
#include "telvo/telvo_address.h"

namespace {

struct ServeOptions {
    std::string dir;
    std::string user;
    int saveEvery = 5;
};

using RegistFn = int (*)(const char* command, int (*handler)(void*));

// The remote-call library that cfg_init loaded, if it did: a reference of
// our own, dropped again at once.
template <typename Fn>
bool WithTelvo(Fn&& use) {
    void* lib = dlopen("libtelvo.so", RTLD_NOW | RTLD_NOLOAD);
    if (lib == nullptr) return false;
    auto regist = reinterpret_cast<RegistFn>(dlsym(lib, "proxy_regist_fun"));
    if (regist != nullptr) use(regist);
    dlclose(lib);
    return regist != nullptr;
}

// Whether something listens at url: a dial succeeds only then.
bool Listening(const std::string& url) {
    nng_socket probe;
    if (nng_req0_open(&probe) != 0) return false;
    bool up = nng_dial(probe, url.c_str(), nullptr, 0) == 0;
    nng_close(probe);
    return up;
}

void ReportAddress() {
    std::string url = telvo::ListenUrl();
    if (!WithTelvo([](RegistFn) {})) {
        fprintf(stderr, "cfgtool serve: libtelvo.so was not loaded: no remote commands\n");
    } else if (Listening(url)) {
        printf("cfgtool serve: listening on %s\n", url.c_str());
    } else {
        fprintf(stderr, "cfgtool serve: not listening on %s: no remote commands\n", url.c_str());
    }
    fflush(stdout);
}

// Waits for SIGINT or SIGTERM, saving every saveEvery seconds (never when 0).
void WaitForStop(const sigset_t& stops, int saveEvery) {
    for (;;) {
        timespec period{saveEvery, 0};
        int got =
            saveEvery > 0 ? sigtimedwait(&stops, nullptr, &period) : sigwaitinfo(&stops, nullptr);
        if (got == SIGINT || got == SIGTERM) return;
        if (got < 0 && errno == EAGAIN) save_cfg_file();
    }
}

int Serve(const ServeOptions& options) {
    if (!options.dir.empty() && chdir(options.dir.c_str()) != 0) {
        fprintf(stderr, "cfgtool serve: cannot enter %s: %s\n", options.dir.c_str(),
                strerror(errno));
        return 1;
    }
    // Blocked before cfg_init, so that the threads the remote-call library
    // starts inherit the mask and the signals reach only this thread.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    cfg_init();
    int loaded = cfg_load(options.user.empty() ? nullptr : options.user.c_str());
    if (loaded != 0) {
        fprintf(stderr, "cfgtool serve: cannot load %s (%d)\n", options.user.c_str(), loaded);
        cfg_deinit();
        return 1;
    }
    ReportAddress();
    WaitForStop(stops, options.saveEvery);

    // The handlers use the stores: no request may be running, or start,
    // while cfg_deinit destroys them. Withdrawing the commands waits for
    // the running ones; later requests get the "not serving" reply.
    WithTelvo([](RegistFn regist) { regist(nullptr, nullptr); });
    save_cfg_file();
    cfg_deinit();
    fprintf(stderr, "cfgtool serve: saved and stopped\n");
    return 0;
}

}  // namespace

void AddServeCommand(CLI::App& app) {
    auto options = std::make_shared<ServeOptions>();
    CLI::App* serve = app.add_subcommand(
        "serve", "Run a host that serves the remote commands until SIGINT or SIGTERM");
    serve->footer(
        "The address is TELVO_URL, else ipc://<DIR>/data/telvo.sock (permissions 0600). A tcp://\n"
        "address is used only when TELVO_URL names it: bind it to 127.0.0.1. On SIGINT or SIGTERM\n"
        "the host saves and exits 0.");
    serve->add_option("--dir", options->dir, "Folder to run in (default: the working directory)")
        ->check(CLI::ExistingDirectory);
    serve->add_option("--user", options->user,
                      "User store file (default: the path stored in sys.cfg, else "
                      "data\\config.dat)");
    serve
        ->add_option("--save-every", options->saveEvery,
                     "Seconds between saves; 0 saves only when stopping")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    serve->callback([options] { ExitStatus() = Serve(*options); });
}
