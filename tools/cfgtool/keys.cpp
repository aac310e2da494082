// cfgtool keys: the key files for serving the remote commands over the
// network: the host's key pair, a key pair per client, and the list of the
// clients' public keys that the host serves.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "telvo/telvo_keys.h"

namespace {

// The default list gives RunKeys one client to make when --client is absent, and its closing
// message, which reads clients.front(), a name to show.
struct KeysOptions {
    std::string dir;
    std::vector<std::string> clients{"client"};
};

// Writes a new file (never over an existing one) with mode; false with a message.
bool WriteNew(const std::string& path, const std::string& text, mode_t mode) {
    // O_EXCL makes the open fail when anything already has this name, even a symbolic link that
    // leads nowhere, so an existing key is not truncated.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        fprintf(stderr, "cfgtool keys: cannot create %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    // A short write counts as a failure. The umask may have cut bits from the mode given to open
    // (0644 becomes 0600 under umask 077), so fchmod sets it exactly, and fsync comes before
    // success is reported.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              fchmod(fd, mode) == 0 && fsync(fd) == 0;
    // close stands before ok in the condition so that the descriptor is released even when an
    // earlier step failed.
    ok = close(fd) == 0 && ok;
    if (!ok) fprintf(stderr, "cfgtool keys: cannot write %s: %s\n", path.c_str(), strerror(errno));
    return ok;
}

// O_APPEND keeps the clients listed by earlier runs. An existing list also keeps its mode, as
// nothing here changes it.
bool Append(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = fd >= 0 && close(fd) == 0 && ok;
    if (!ok) fprintf(stderr, "cfgtool keys: cannot write %s: %s\n", path.c_str(), strerror(errno));
    return ok;
}

// The name becomes a file name in the key folder. Without "/" it cannot lead out of that folder,
// "host" would collide with the host's own key files, and refusing a leading "." also rules out
// "..".
bool ValidName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name == "host" || name == "clients") return false;
    for (char c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            return false;
    return name[0] != '.';
}

int RunKeys(const KeysOptions& options) {
    // Every name is checked before a file is made, so one bad name in the list leaves the folder
    // as it was.
    for (const std::string& name : options.clients) {
        if (!ValidName(name)) {
            fprintf(stderr,
                    "cfgtool keys: %s is not a client name (letters, digits, '-', '_', '.'; "
                    "not \"host\" or \"clients\")\n",
                    name.c_str());
            return 1;
        }
        if (access((options.dir + "/" + name + ".key").c_str(), F_OK) == 0) {
            fprintf(stderr, "cfgtool keys: %s/%s.key exists; choose another client name\n",
                    options.dir.c_str(), name.c_str());
            return 1;
        }
    }
    // A folder that exists is used with the mode it has. mkdir makes just the last part of the
    // path, so the parent must exist.
    if (mkdir(options.dir.c_str(), 0700) != 0 && errno != EEXIST) {
        fprintf(stderr, "cfgtool keys: cannot create %s: %s\n", options.dir.c_str(),
                strerror(errno));
        return 1;
    }
    std::string host = options.dir + "/host";
    telvo::KeyPair pair;
    // The host's pair is made once and kept by later runs, because clients made earlier rely on
    // the matching host.pub.
    if (access((host + ".key").c_str(), F_OK) != 0) {
        if (!telvo::MakeKeyPair(pair)) {
            fprintf(stderr, "cfgtool keys: the messaging library makes no keys\n");
            return 1;
        }
        if (!WriteNew(host + ".key", telvo::KeyPairText(pair, "the host"), 0600) ||
            !WriteNew(host + ".pub", telvo::PublicKeyText(pair.publicKey, "the host"), 0644))
            return 1;
        printf("made %s.key and %s.pub\n", host.c_str(), host.c_str());
    }
    for (const std::string& name : options.clients) {
        std::string base = options.dir + "/" + name;
        if (!telvo::MakeKeyPair(pair)) return 1;
        // The chain stops at the first failure, and the list comes last, so a client is listed
        // only once both of its files are written.
        if (!WriteNew(base + ".key", telvo::KeyPairText(pair, "client " + name), 0600) ||
            !WriteNew(base + ".pub", telvo::PublicKeyText(pair.publicKey, "client " + name),
                      0644) ||
            !Append(options.dir + "/clients",
                    telvo::PublicKeyText(pair.publicKey, "client " + name)))
            return 1;
        printf("made %s.key and %s.pub, and added the client to %s/clients\n", base.c_str(),
               base.c_str(), options.dir.c_str());
    }
    printf("the host:   %s=%s.key %s=%s/clients\n", telvo::kHostKeyEnv, host.c_str(),
           telvo::kClientKeysEnv, options.dir.c_str());
    printf("a client:   %s=%s/%s.key %s=%s.pub\n", telvo::kClientKeyEnv, options.dir.c_str(),
           options.clients.front().c_str(), telvo::kHostPublicEnv, host.c_str());
    return 0;
}

}  // namespace

void AddKeysCommand(CLI::App& app) {
    auto options = std::make_shared<KeysOptions>();
    CLI::App* keys = app.add_subcommand(
        "keys", "Make the key files for serving the remote commands over the network");
    keys->footer(
        "Makes DIR/host.key and DIR/host.pub when DIR has no host key yet, and for each\n"
        "client NAME.key and NAME.pub, adding its public key to DIR/clients. Key pair files\n"
        "have mode 0600; existing files are never overwritten. Serve with\n"
        "TELVO_HOST_KEY=DIR/host.key TELVO_CLIENT_KEYS=DIR/clients; a client uses\n"
        "TELVO_CLIENT_KEY=NAME.key TELVO_HOST_PUBLIC=DIR/host.pub (or --key, --host-key).\n"
        "Exit status: 0 when the files are made; 1 otherwise.");
    keys->add_option("dir", options->dir, "Folder of the key files (made with mode 0700)")
        ->required();
    keys->add_option("--client", options->clients, "Client names (default: client)");
    // The lambda shares ownership of options, since the parse that fills them and runs it comes
    // after this function has returned.
    keys->callback([options] { ExitStatus() = RunKeys(*options); });
}
