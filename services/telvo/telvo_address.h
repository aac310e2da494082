// Where the library listens, and where its clients look for it when told
// nothing else: TELVO_URL when it is set, else the ipc socket "telvo.sock"
// in the "data" folder of the working directory.
#pragma once

#include <unistd.h>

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

}  // namespace telvo
