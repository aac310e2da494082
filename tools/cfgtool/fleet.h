// cfgtool fleet: settings for a fleet of hosts, held in etcd. The commands
// are in fleet.cpp, the agent that serves one host in fleet_agent.cpp.
#pragma once

#include <string>
#include <vector>

#include "fleet_etcd.h"

namespace fleet {

struct ClusterOptions {
    std::string etcd;  // URL[,URL...]
    std::string fleet;
    etcd::Tls tls;
    long timeoutMs = 3000;

    std::vector<std::string> Endpoints() const;
};

struct AgentOptions {
    std::string host;
    std::string url;       // of the host's remote commands; empty: as cfgtool remote
    std::string state;     // empty: fleet-FLEET.state in the working directory
    int ttl = 10;          // seconds of the status key's lease
    int verifyEvery = 10;  // seconds between checks of the host's values; 0: never
};

// Runs the agent until SIGINT or SIGTERM; the exit status.
int RunAgent(const ClusterOptions& cluster, const AgentOptions& options);

}  // namespace fleet
