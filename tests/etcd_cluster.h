// Three etcd members (Debian's etcd-server) on free loopback ports, their
// data in folders under a root, for the fleet tests and benchmark.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "remote_e2e_support.h"

namespace e2e {

using namespace std::chrono_literals;

// A program found on PATH, for execve.
std::string Program(const std::string& name) {
    const char* path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        fs::path candidate = fs::path(dirs.substr(at, end - at)) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return name;
}

// Three etcd members in folders of their own under root.
class Cluster {
  public:
    explicit Cluster(const fs::path& root) : root_(root) {
        std::vector<int> ports = FreePorts(6);
        std::string initial;
        for (int i = 0; i < 3; ++i) {
            clients_.push_back("http://127.0.0.1:" + std::to_string(ports[i]));
            peers_.push_back("http://127.0.0.1:" + std::to_string(ports[3 + i]));
            if (i > 0) initial += ',';
            initial.append(Name(i)).append("=").append(peers_[i]);
        }
        for (int i = 0; i < 3; ++i) {
            args_.push_back({Program("etcd"), "--name", Name(i), "--data-dir",
                             (root / Name(i)).string(), "--listen-client-urls", clients_[i],
                             "--advertise-client-urls", clients_[i], "--listen-peer-urls",
                             peers_[i], "--initial-advertise-peer-urls", peers_[i],
                             "--initial-cluster", initial, "--initial-cluster-state", "new",
                             "--log-level", "error"});
            Start(i);
        }
    }
    void Start(int i) {
        members_[i].emplace(args_[i], root_ / (Name(i) + ".out"), root_ / (Name(i) + ".err"));
    }
    void Kill(int i) {
        members_[i]->Signal(SIGKILL);
        members_[i]->Wait(10s);
        members_[i].reset();
    }
    std::string Endpoints() const { return clients_[0] + "," + clients_[1] + "," + clients_[2]; }
    std::vector<std::string> List() const { return clients_; }
    std::string Member(int i) const { return clients_[i]; }

  private:
    static std::string Name(int i) {
        std::string name = "m";  // not "m" + ...: a false -Wrestrict of GCC 12 at -O3
        return name += std::to_string(i);
    }
    fs::path root_;
    std::vector<std::string> clients_, peers_;
    std::vector<std::vector<std::string>> args_;
    std::optional<Child> members_[3];
};

}  // namespace e2e
