// cfgtool serve: a host process. It starts the library in a folder, loads
// the user store, serves the remote commands through libtelvo.so, saves
// every few seconds, and on SIGINT or SIGTERM saves and stops.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cfg_mange.h"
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

// Exit statuses beside 0 (saved and stopped).
constexpr int kCannotStart = 1;
constexpr int kNotSaved = 3;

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

// Locks the data folder for as long as this process runs, so that a second
// host cannot serve the same stores. False, with the reason, when that fails.
bool LockDataFolder() {
    if (mkdir("data", 0777) != 0 && errno != EEXIST) {
        fprintf(stderr, "cfgtool serve: cannot make the data folder: %s\n", strerror(errno));
        return false;
    }
    int folder = open("data", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0 && flock(folder, LOCK_EX | LOCK_NB) == 0) return true;  // never closed
    if (errno == EWOULDBLOCK)
        fprintf(stderr,
                "cfgtool serve: another host serves this folder (its data folder is locked)\n");
    else
        fprintf(stderr, "cfgtool serve: cannot lock the data folder: %s\n", strerror(errno));
    if (folder >= 0) close(folder);
    return false;
}

using telvo::Address;

// The inodes of this process's sockets, from the links in /proc/self/fd:
// read as paths, so that no descriptor of another thread is touched.
std::set<std::string> OwnSockets() {
    std::set<std::string> inodes;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return inodes;
    while (dirent* entry = readdir(fds)) {
        char link[64] = {};
        std::string path = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        if (n > 9 && strncmp(link, "socket:[", 8) == 0 && link[n - 1] == ']')
            inodes.insert(std::string(link + 8, static_cast<size_t>(n) - 9));
    }
    closedir(fds);
    return inodes;
}

// Whether this process holds a listening socket bound to address, as the
// kernel's socket tables tell: whatever the transport, it listens through one.
bool HoldsListener(const Address& address) {
    std::set<std::string> own = OwnSockets();
    std::vector<std::string> tables = {"/proc/self/net/unix"};
    const bool ipc = address.scheme == "ipc";
    if (!ipc) tables = {"/proc/self/net/tcp", "/proc/self/net/tcp6"};
    for (const std::string& table : tables) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
            bool held = false;
            if (ipc) {
                // Num RefCount Protocol Flags Type St Inode Path; flag 0x10000 listens
                held = f.size() >= 8 && (std::stoul(f[3], nullptr, 16) & 0x10000) != 0 &&
                       own.count(f[6]) != 0 && f[7] == address.rest;
            } else {
                // sl local_address rem_address st ... inode (the tenth); st 0A listens
                size_t colon = f.size() >= 10 ? f[1].rfind(':') : std::string::npos;
                held =
                    colon != std::string::npos && f[3] == "0A" && own.count(f[9]) != 0 &&
                    std::to_string(std::stoul(f[1].substr(colon + 1), nullptr, 16)) == address.port;
            }
            if (held) return true;
        }
    }
    return false;
}

// Says where the host listens. False when another host or program holds
// the address: this host would serve nothing there.
bool ReportAddress() {
    std::string url = telvo::ListenUrl();
    Address address = telvo::ParseAddress(url);
    // An ipc socket path, or a host and port: what a listener is found by.
    const bool known = address.scheme == "ipc" || !address.port.empty();
    if (!WithTelvo([](RegistFn) {})) {
        fprintf(stderr, "cfgtool serve: libtelvo.so was not loaded: no remote commands\n");
    } else if (known && HoldsListener(address)) {
        printf("cfgtool serve: listening on %s\n", url.c_str());
    } else if (std::string why; remote::Probe(url, 1000, why)) {
        fprintf(stderr,
                "cfgtool serve: %s is taken: another host or program listens there; stopping\n",
                url.c_str());
        return false;
    } else {
        fprintf(stderr, "cfgtool serve: not listening on %s: no remote commands\n", url.c_str());
    }
    fflush(stdout);
    return true;
}

// Waits for SIGINT or SIGTERM, saving every saveEvery seconds (never when 0).
void WaitForStop(const sigset_t& stops, int saveEvery) {
    bool failing = false;  // said once for a run of failed saves
    for (;;) {
        timespec period{saveEvery, 0};
        int got =
            saveEvery > 0 ? sigtimedwait(&stops, nullptr, &period) : sigwaitinfo(&stops, nullptr);
        if (got == SIGINT || got == SIGTERM) return;
        if (got >= 0 || errno != EAGAIN) continue;
        bool failed = save_cfg_file() != 0;
        if (failed && !failing) fprintf(stderr, "cfgtool serve: a save failed; trying again\n");
        failing = failed;
    }
}

// The settings of store that its file lacks or holds otherwise, and those
// the file holds that the store no longer does: what a failed save left
// unsaved. Only this thread uses the stores by now.
std::vector<std::string> Unsaved(IConfig& store, const char* file) {
    IConfig* disk = nullptr;
    create_iconfig(&disk);
    disk->Load(file);
    auto list = [](IConfig& cfg) {
        std::vector<char> items(static_cast<size_t>(cfg.GetList(nullptr, 0)) * CFG_LIST_ITEM_SIZE);
        int count = cfg.GetList(items.data(), static_cast<int>(items.size() / CFG_LIST_ITEM_SIZE));
        std::vector<std::pair<std::string, std::string>> names;
        for (int i = 0; i < count; ++i) {
            const char* item = items.data() + static_cast<size_t>(i) * CFG_LIST_ITEM_SIZE;
            names.emplace_back(item, item + CFG_LIST_KEY_OFFSET);
        }
        return names;
    };
    std::vector<std::string> unsaved;
    for (const auto& [section, key] : list(store)) {
        const char* saved = disk->GetValue(section.c_str(), key.c_str());
        if (saved == nullptr || strcmp(saved, store.GetValue(section.c_str(), key.c_str())) != 0)
            unsaved.push_back(section + "/" + key);
    }
    for (const auto& [section, key] : list(*disk))
        if (store.GetValue(section.c_str(), key.c_str()) == nullptr)
            unsaved.push_back(section + "/" + key + " (removed)");
    release_iconfig(disk);
    return unsaved;
}

void ReportUnsaved(CConfig& store) {
    std::vector<std::string> unsaved = Unsaved(store, store.File());
    if (unsaved.empty()) return;
    fprintf(stderr, "cfgtool serve: %zu settings of %s not saved:\n", unsaved.size(), store.File());
    for (const std::string& name : unsaved) fprintf(stderr, "  %s\n", name.c_str());
}

// Saves until a save succeeds, for at most 5 s. False, having said which
// settings were not saved, when none did.
bool SaveAtStop() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (save_cfg_file() != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            CCfgMange* manager = GetCfgMange();
            ReportUnsaved(*manager->User());
            ReportUnsaved(*manager->System());
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

int Serve(const ServeOptions& options) {
    if (!options.dir.empty() && chdir(options.dir.c_str()) != 0) {
        fprintf(stderr, "cfgtool serve: cannot enter %s: %s\n", options.dir.c_str(),
                strerror(errno));
        return kCannotStart;
    }
    if (!LockDataFolder()) return kCannotStart;
    // Blocked before cfg_init, so that the threads the remote-call library
    // starts inherit the mask and the signals reach only this thread.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    // A save past the file size limit fails and is reported, rather than
    // ending the host.
    signal(SIGXFSZ, SIG_IGN);

    cfg_init();
    int loaded = cfg_load(options.user.empty() ? nullptr : options.user.c_str());
    if (loaded != 0) {
        fprintf(stderr, "cfgtool serve: cannot load %s (%d)\n", options.user.c_str(), loaded);
        cfg_deinit();
        return kCannotStart;
    }
    bool serving = ReportAddress();
    if (serving) WaitForStop(stops, options.saveEvery);

    // The handlers use the stores: no request may be running, or start,
    // while cfg_deinit destroys them. Withdrawing the commands waits for
    // the running ones; later requests get the "not serving" reply.
    WithTelvo([](RegistFn regist) { regist(nullptr, nullptr); });
    bool saved = SaveAtStop();
    cfg_deinit();
    if (!serving) return kCannotStart;
    if (!saved) {
        fprintf(stderr, "cfgtool serve: stopped; settings not saved\n");
        return kNotSaved;
    }
    fprintf(stderr, "cfgtool serve: saved and stopped\n");
    return 0;
}

}  // namespace

void AddServeCommand(CLI::App& app) {
    auto options = std::make_shared<ServeOptions>();
    CLI::App* serve = app.add_subcommand(
        "serve", "Run a host that serves the remote commands until SIGINT or SIGTERM");
    serve->footer(
        "The address is TELVO_URL, else ipc://<DIR>/data/telvo.sock (permissions 0600, the\n"
        "host's user only). A tcp:// or ws:// address serves only clients with known keys:\n"
        "set TELVO_HOST_KEY and TELVO_CLIENT_KEYS to the files that \"cfgtool keys\" makes\n"
        "(TELVO_PLAIN_LOOPBACK=1 serves plain tcp on 127.0.0.1 or [::1] instead, open to\n"
        "every local user). One host serves a folder: its data folder is locked. On SIGINT\n"
        "or SIGTERM the host saves and exits; when saves keep failing for 5 s it lists the\n"
        "settings not saved.\n"
        "Exit status: 0 stopped and saved; 1 cannot start (DIR cannot be entered, another\n"
        "host serves it, the address is taken, the user store's path is refused); 3 stopped\n"
        "with settings not saved.");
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
