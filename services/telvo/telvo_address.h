// Where the library listens, and where its clients look for it when told
// nothing else: TELVO_URL when it is set, else the ipc socket "telvo.sock"
// in the "data" folder of the working directory. Also what an address says:
// its transport and whether it stays on this machine.
#pragma once

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

namespace telvo {

inline std::string DefaultSocketUrl() {
    std::string cwd(4096, '\0');
    if (getcwd(cwd.data(), cwd.size()) == nullptr) return "ipc://data/telvo.sock";
    cwd.resize(cwd.find('\0'));
    if (cwd.size() > 1 && cwd.back() == '/') cwd.pop_back();
    return "ipc://" + (cwd == "/" ? std::string() : cwd) + "/data/telvo.sock";
}

inline std::string ListenUrl() {
    const char* url = getenv("TELVO_URL");
    if (url != nullptr && *url != '\0') return url;
    return DefaultSocketUrl();
}

struct Address {
    std::string url;        // as given, with the transport in lower case
    std::string scheme;     // "ipc", "tcp", "ws", ...; empty when there is no "://"
    std::string rest;       // what follows "://"
    std::string host;       // network transports: the host part, without brackets
    std::string port;       // network transports: the port; empty when none is given
    bool loopback = false;  // the host is a literal loopback address
};

// Splits url; case does not matter in the transport ("TCP://" is "tcp://").
inline Address ParseAddress(const std::string& url) {
    Address out;
    out.url = url;
    size_t sep = url.find("://");
    if (sep == std::string::npos) return out;
    out.scheme = url.substr(0, sep);
    std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    out.rest = url.substr(sep + 3);
    out.url = out.scheme + "://" + out.rest;
    if (out.scheme == "ipc") return out;
    std::string authority = out.rest.substr(0, out.rest.find('/'));
    size_t colon = std::string::npos;
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        out.host = authority.substr(1, close - 1);
        if (close != std::string::npos) colon = authority.find(':', close);
    } else {
        colon = authority.rfind(':');
        out.host = authority.substr(0, colon == std::string::npos ? authority.size() : colon);
    }
    if (colon != std::string::npos) out.port = authority.substr(colon + 1);
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, out.host.c_str(), &v4) == 1)
        out.loopback = (ntohl(v4.s_addr) >> 24) == 127;
    else if (inet_pton(AF_INET6, out.host.c_str(), &v6) == 1)
        out.loopback = IN6_IS_ADDR_LOOPBACK(&v6);
    return out;
}

// The host to dial to reach a listener at address: one on every interface
// is reached on the loopback one.
inline std::string DialHost(const Address& address) {
    const std::string& host = address.host;
    if (host.empty() || host == "*" || host == "0.0.0.0") return "127.0.0.1";
    if (host == "::") return "::1";
    return host;
}

// The address a client dials for what it was given: an address as it is, a
// folder (a host's folder, or its "data" folder) as the socket in it, and
// any other path as a socket path.
inline std::string ClientUrl(const std::string& given) {
    if (given.find("://") != std::string::npos) return given;
    std::string path = given;
    if (!path.empty() && path[0] != '/') {
        std::string cwd = DefaultSocketUrl();  // ipc://<cwd>/data/telvo.sock
        path = cwd.substr(6, cwd.size() - 6 - std::string("/data/telvo.sock").size()) + "/" + path;
    }
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        struct stat data {};
        bool hostFolder = stat((path + "/data").c_str(), &data) == 0 && S_ISDIR(data.st_mode);
        path += hostFolder ? "/data/telvo.sock" : "/telvo.sock";
    }
    return "ipc://" + path;
}

}  // namespace telvo
