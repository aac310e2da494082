// cfgtool fleet: set, unset, read and list a fleet's settings in etcd, run
// the agent of one host, and show how far every host has come.
#include "fleet.h"

#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include "commands.h"
#include "fleet_layout.h"

namespace fleet {

// Cuts the member list at its commas and drops empty pieces, so "a,,b," gives a and b. Blanks are
// not trimmed and stay part of the URL. An empty list gives an empty vector, which ClusterRefusal
// turns into an error before a client is made.
std::vector<std::string> ClusterOptions::Endpoints() const {
    std::vector<std::string> endpoints;
    size_t at = 0;
    while (at <= etcd.size()) {
        size_t end = etcd.find(',', at);
        if (end == std::string::npos) end = etcd.size();
        if (end > at) endpoints.push_back(etcd.substr(at, end - at));
        // After the last piece end is the text's size, so this step puts at past it and the loop
        // ends. With a trailing comma at equals the size first, and one more pass finds an empty
        // piece and drops it.
        at = end + 1;
    }
    return endpoints;
}

namespace {

using etcd::json;

// One object serves set, unset, get, list and status. An empty host means the fleet's own values;
// store and format start with the defaults that the help shows.
struct SettingArgs {
    std::string host, store = "user", section, key, value;
    std::string format = "text";
};

// The exit statuses, as for the file commands.
enum Exit { kDone = 0, kAbsent = 1, kBadArguments = 2, kUnreachable = 3, kRefused = 4 };

// Returns code, so that a command can print its reason and leave in one statement.
int Fail(int code, const std::string& why) {
    fprintf(stderr, "cfgtool fleet: %s\n", why.c_str());
    return code;
}

// etcd could not be read or written: no member answered, or it refused.
int Fail(const etcd::Status& status) {
    return Fail(kUnreachable, status.error);
}

std::optional<std::string> ClusterRefusal(const ClusterOptions& cluster) {
    if (cluster.Endpoints().empty()) return "--etcd names no member";
    for (const std::string& endpoint : cluster.Endpoints())
        if (endpoint.rfind("http://", 0) != 0 && endpoint.rfind("https://", 0) != 0)
            return "--etcd " + endpoint + ": not an http:// or https:// URL";
    return IdRefusal("fleet", cluster.fleet);
}

// The prefix that args name: the host's or the fleet's.
std::string PrefixOf(const Layout& layout, const SettingArgs& args) {
    // The host's name becomes part of the key, so callers check it with IdRefusal first.
    return args.host.empty() ? layout.AllPrefix() : layout.HostPrefix(args.host);
}

// Gives, for example, "user net/port", for messages and for the lines that list prints.
std::string Shown(const Name& name) {
    return std::string(StoreName(name.store)) + " " + name.section + "/" + name.key;
}

// Every setting under prefix; bad keys are named on stderr and left out.
etcd::Status ReadAll(etcd::Client& client, const std::string& prefix, int64_t at,
                     std::map<Name, std::string>& values, int64_t& revision) {
    // With at 0 this reads the current state, otherwise the state as of revision at. A setting
    // left out does not make the read fail; a caller must look at the returned status before it
    // relies on values.
    std::vector<etcd::KeyValue> kvs;
    etcd::Status status = client.Range(prefix, etcd::PrefixEnd(prefix), at, kvs, revision);
    for (const etcd::KeyValue& kv : kvs) {
        std::string why;
        if (auto name = Layout::SettingOf(prefix, kv.key, kv.value, why))
            values[*name] = kv.value;
        else
            fprintf(stderr, "cfgtool fleet: skipped %s: %s\n", kv.key.c_str(), why.c_str());
    }
    return status;
}

// One body for set, unset and get, told apart by verb. All names are checked before etcd is
// contacted, so a bad one ends with status 2 or 4 even when the cluster is down.
int RunSetting(const ClusterOptions& cluster, const SettingArgs& args, const std::string& verb) {
    if (auto why = ClusterRefusal(cluster)) return Fail(kBadArguments, *why);
    if (!args.host.empty())
        if (auto why = IdRefusal("host", args.host)) return Fail(kBadArguments, *why);
    auto store = StoreFromName(args.store);
    if (!store) return Fail(kBadArguments, "--store " + args.store + ": user or sys");
    Name name{*store, args.section, args.key};
    // The names must be ones a host takes; "x" stands in for the value of
    // unset and get.
    std::string value = verb == "set" ? args.value : "x";
    if (auto why = SettingRefusal(args.section, args.key, value))
        return Fail(kRefused, "cannot " + verb + " " + Shown(name) + ": " + *why);
    Layout layout(cluster.fleet);
    etcd::Client client(cluster.Endpoints(), cluster.tls, cluster.timeoutMs);
    // With --host this is the host's own key, else the fleet's. Set and unset touch this one key
    // and leave the other level as it is.
    std::string key = Layout::KeyOf(PrefixOf(layout, args), name);
    if (verb == "set") {
        etcd::Status status = client.Put(key, args.value);
        return status ? 0 : Fail(status);
    }
    if (verb == "unset") {
        int64_t deleted = 0;
        etcd::Status status = client.Delete(key, "", deleted);
        // The fault is looked at before the count: a failed call also leaves deleted at 0, and
        // would otherwise be reported as an absent key. Unset with --host gives status 1 when the
        // value is held by the fleet alone.
        if (!status) return Fail(status);
        return deleted > 0 ? kDone : Fail(kAbsent, "no " + Shown(name) + " to unset");
    }
    // get: with --host, the value that host takes.
    std::vector<std::string> keys{key};
    // The order of keys is the order of precedence, as the first one found is printed. If the host
    // has no value of its own and the fleet has 80, the first read comes back empty and the second
    // prints 80.
    if (!args.host.empty()) keys.push_back(Layout::KeyOf(layout.AllPrefix(), name));
    for (const std::string& each : keys) {
        std::vector<etcd::KeyValue> kvs;
        int64_t revision = 0;
        // The empty range end asks for this single key, not for a prefix.
        etcd::Status status = client.Range(each, "", 0, kvs, revision);
        if (!status) return Fail(status);
        if (!kvs.empty()) {
            printf("%s\n", kvs[0].value.c_str());
            return 0;
        }
    }
    // Found at neither level: the status alone tells it, and nothing is printed.
    return 1;
}

int RunList(const ClusterOptions& cluster, const SettingArgs& args) {
    if (auto why = ClusterRefusal(cluster)) return Fail(kBadArguments, *why);
    if (!args.host.empty())
        if (auto why = IdRefusal("host", args.host)) return Fail(kBadArguments, *why);
    Layout layout(cluster.fleet);
    etcd::Client client(cluster.Endpoints(), cluster.tls, cluster.timeoutMs);
    Effective effective;
    int64_t revision = 0;
    etcd::Status status = ReadAll(client, layout.AllPrefix(), 0, effective.fleetValues, revision);
    // The revision of the first read goes in as the one to read the host's prefix at, so both
    // prefixes are seen as of one moment. If the fleet was read at 120, a host value written at
    // 121 is not in the list.
    if (status && !args.host.empty())
        status =
            ReadAll(client, layout.HostPrefix(args.host), revision, effective.hostValues, revision);
    if (!status) return Fail(status);
    std::map<Name, std::string> all = effective.All();
    if (args.format == "json") {
        // Starting from an object makes an empty fleet print as {} and not as null. The values
        // nest as store, section, key.
        json out = json::object();
        for (const auto& [name, value] : all)
            out[StoreName(name.store)][name.section][name.key] = value;
        printf("%s\n", out.dump(2).c_str());
        return 0;
    }
    for (const auto& [name, value] : all) {
        // The mark tells where the value comes from, not that it differs: a host value equal to
        // the fleet's is marked too.
        bool own = effective.hostValues.count(name) > 0;
        printf("%s = %s%s\n", Shown(name).c_str(), value.c_str(), own ? "  (host)" : "");
    }
    return 0;
}

// The names of the hosts below prefix: the first part of every key.
void HostsUnder(etcd::Client& client, const std::string& prefix, std::set<std::string>& hosts,
                etcd::Status& status) {
    std::vector<etcd::KeyValue> kvs;
    int64_t revision = 0;
    // An earlier failure passes through untouched, so calls can be chained and status checked once
    // after the last.
    if (!status) return;
    status = client.Range(prefix, etcd::PrefixEnd(prefix), 0, kvs, revision);
    for (const etcd::KeyValue& kv : kvs) {
        std::string rest = kv.key.substr(prefix.size());
        // Without a slash find gives npos and the whole rest is the name, as for the key an agent
        // registers under AgentsPrefix. From "web1/user/net/port" the name is web1, and the set
        // keeps it once however many settings the host has.
        hosts.insert(rest.substr(0, rest.find('/')));
    }
}

// Joins three sources: the status keys, the agents' registrations and the hosts' own settings. A
// host found in one of them gets a row, so one whose agent has stopped is still listed, as not
// alive.
int RunStatus(const ClusterOptions& cluster, const std::string& format) {
    if (auto why = ClusterRefusal(cluster)) return Fail(kBadArguments, *why);
    Layout layout(cluster.fleet);
    etcd::Client client(cluster.Endpoints(), cluster.tls, cluster.timeoutMs);
    std::vector<etcd::KeyValue> reports;
    int64_t current = 0;
    // The revision of this first read becomes current, the fixed point that all hosts are measured
    // against below.
    etcd::Status status = client.Range(layout.StatusPrefix(),
                                       etcd::PrefixEnd(layout.StatusPrefix()), 0, reports, current);
    std::set<std::string> hosts;
    HostsUnder(client, layout.AgentsPrefix(), hosts, status);
    HostsUnder(client, layout.HostsPrefix(), hosts, status);
    if (!status) return Fail(status);
    // Holding a status key is what counts as alive: the agent keeps that key under a lease, and it
    // goes when the lease ends.
    std::map<std::string, json> alive;
    for (const etcd::KeyValue& kv : reports) {
        std::string host = kv.key.substr(layout.StatusPrefix().size());
        // The last argument makes a parse error give a discarded value instead of an exception.
        // Text that is no object is replaced by an empty one, so the host stays alive in the
        // output with applied 0.
        json report = json::parse(kv.value, nullptr, false);
        alive[host] = report.is_object() ? report : json::object();
        hosts.insert(host);
    }
    json out = json::array();
    for (const std::string& host : hosts) {
        json row = {{"host", host}, {"alive", alive.count(host) > 0}, {"current", current}};
        if (alive.count(host)) {
            const json& report = alive[host];
            int64_t applied = 0;
            std::string time, error;
            // A missing field takes its default, but one of the wrong type throws. Fields read
            // before it keep their values: a bad "error" still leaves applied and time as
            // reported.
            try {
                applied = report.value("revision", int64_t{0});
                time = report.value("time", "");
                error = report.value("error", "");
            } catch (const json::exception&) {
                error = "a status that is not the agent's";
            }
            // Keys changed after what the agent applied: waiting for it.
            int64_t waiting = 0;
            // A change under either prefix can concern the host, so both are counted.
            for (const std::string& prefix : {layout.AllPrefix(), layout.HostPrefix(host)}) {
                std::vector<etcd::KeyValue> changed;
                int64_t revision = 0;
                // Asks for keys last changed at applied + 1 or later, as of current. With applied
                // 118 and current 120, a fleet key changed at 119 and a host key changed at 120
                // give waiting 2. A key set twice counts once.
                status = client.Range(prefix, etcd::PrefixEnd(prefix), current, changed, revision,
                                      applied + 1, true);
                if (!status) return Fail(status);
                waiting += static_cast<int64_t>(changed.size());
            }
            // These four fields are in the rows of live hosts alone; a reader of the JSON must
            // look at alive first.
            row["applied"] = applied;
            row["waiting"] = waiting;
            row["time"] = time;
            row["error"] = error;
        }
        out.push_back(row);
    }
    if (format == "json") {
        printf("%s\n", out.dump(2).c_str());
        return 0;
    }
    // The column widths must match those of the row format below. The time is shown in the JSON
    // alone.
    printf("%-20s %-9s %10s %10s %8s  %s\n", "HOST", "ALIVE", "APPLIED", "CURRENT", "WAITING",
           "ERROR");
    for (const json& row : out) {
        bool up = row["alive"].get<bool>();
        // The conditions on up also guard the lookups: the row of a host that is not alive has no
        // applied, waiting or error to read. The temporary strings behind c_str() last until
        // printf returns.
        printf("%-20s %-9s %10s %10lld %8s  %s\n", row["host"].get<std::string>().c_str(),
               up ? "alive" : "not alive",
               up ? std::to_string(row["applied"].get<int64_t>()).c_str() : "-",
               static_cast<long long>(current),
               up ? std::to_string(row["waiting"].get<int64_t>()).c_str() : "-",
               up ? row["error"].get<std::string>().c_str() : "");
    }
    return 0;
}

// Shared by set, unset and get. Positional arguments are taken in the order they are added, so set
// must add VALUE after this call. The options write into args, which must outlive the parsing.
void AddNameOptions(CLI::App* command, SettingArgs& args) {
    command->add_option("--host", args.host, "One host's own value (default: the fleet's)");
    command->add_option("--store", args.store, "The store: user or sys")
        ->capture_default_str()
        ->check(CLI::IsMember({"user", "sys"}));
    command->add_option("SECTION", args.section, "The section")->required();
    command->add_option("KEY", args.key, "The key")->required();
}

}  // namespace

}  // namespace fleet

void AddFleetCommand(CLI::App& app) {
    using namespace fleet;
    // The options and callbacks are used after this function has returned. The callbacks' copies
    // of these pointers keep the objects alive that the options write into.
    auto cluster = std::make_shared<ClusterOptions>();
    auto args = std::make_shared<SettingArgs>();
    auto agent = std::make_shared<AgentOptions>();
    CLI::App* fleet = app.add_subcommand("fleet", "Settings for a fleet of hosts, held in etcd");
    // One subcommand runs per call, which is why they can share a single args.
    fleet->require_subcommand(1);
    fleet->footer(
        "Layout in etcd: /cfgsvc/FLEET/all/STORE/SECTION/KEY for every host,\n"
        "/cfgsvc/FLEET/host/HOST/STORE/SECTION/KEY for one host (it wins over the fleet's),\n"
        "/cfgsvc/FLEET/status/HOST for what its agent has applied. STORE is user or sys.\n"
        "Exit status: 0 done, 1 the key is not there (get, unset), 2 bad arguments, 3 etcd could\n"
        "not be read or written, 4 a name or value the library would not take.");
    // The environment variable also satisfies the requirement when the option is not given.
    fleet->add_option("--etcd", cluster->etcd, "The cluster's members: URL[,URL...]")
        ->required()
        ->envname("CFGSVC_ETCD");
    fleet->add_option("--fleet", cluster->fleet, "The fleet's name")->required();
    fleet->add_option("--cacert", cluster->tls.cacert, "CA bundle to verify https members")
        ->check(CLI::ExistingFile);
    fleet->add_option("--cert", cluster->tls.cert, "Client certificate for https members")
        ->check(CLI::ExistingFile);
    // This is a file for TLS; the key of a setting is the positional KEY.
    fleet->add_option("--key", cluster->tls.key, "Key of the client certificate")
        ->check(CLI::ExistingFile);
    fleet->add_option("--timeout", cluster->timeoutMs, "Milliseconds to wait for a member")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);

    CLI::App* set = fleet->add_subcommand("set", "Set a value for the fleet, or for one host");
    AddNameOptions(set, *args);
    set->add_option("VALUE", args->value, "The value, 1 to 255 bytes")->required();
    // A callback returns nothing, so the command's status is left in ExitStatus().
    set->callback([cluster, args] { ExitStatus() = RunSetting(*cluster, *args, "set"); });

    CLI::App* unset = fleet->add_subcommand(
        "unset", "Remove the fleet's value, or one host's (it falls back to the fleet's)");
    AddNameOptions(unset, *args);
    unset->callback([cluster, args] { ExitStatus() = RunSetting(*cluster, *args, "unset"); });

    CLI::App* get = fleet->add_subcommand(
        "get", "Print the fleet's value, or with --host the value that host takes");
    AddNameOptions(get, *args);
    get->callback([cluster, args] { ExitStatus() = RunSetting(*cluster, *args, "get"); });

    CLI::App* list = fleet->add_subcommand(
        "list", "List the fleet's settings, or with --host those that host takes");
    // There is no --store here: list shows both stores.
    list->add_option("--host", args->host, "One host");
    list->add_option("--format", args->format, "text or json")
        ->capture_default_str()
        ->check(CLI::IsMember({"text", "json"}));
    list->callback([cluster, args] { ExitStatus() = RunList(*cluster, *args); });

    CLI::App* run = fleet->add_subcommand(
        "agent", "Keep one running host holding the fleet's settings, until SIGINT or SIGTERM");
    run->add_option("--host", agent->host, "The host's name in the fleet")->required();
    run->add_option("--url", agent->url,
                    "Address of the host (default: TELVO_URL, else ipc://<working "
                    "directory>/data/telvo.sock)");
    run->add_option("--state", agent->state,
                    "The agent's state file (default: fleet-FLEET.state in the working directory)");
    // The agent renews its lease after a third of this time: 3333 ms for 10 seconds, 666 ms for
    // the least value of 2.
    run->add_option("--ttl", agent->ttl, "Seconds the status key outlives the agent")
        ->capture_default_str()
        ->check(CLI::Range(2, 3600));
    run->add_option("--verify-every", agent->verifyEvery,
                    "Seconds between checks that the host still holds what was set; 0: never")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    run->callback([cluster, agent] {
        // Both names are checked here because RunAgent builds its etcd keys and its default state
        // file name from them without a check of its own.
        if (auto why = ClusterRefusal(*cluster)) {
            ExitStatus() = Fail(kBadArguments, *why);
        } else if (auto bad = IdRefusal("host", agent->host)) {
            ExitStatus() = Fail(kBadArguments, *bad);
        } else {
            ExitStatus() = RunAgent(*cluster, *agent);
        }
    });

    CLI::App* status = fleet->add_subcommand(
        "status", "Every host, what its agent has applied, and whether it is alive");
    status->add_option("--format", args->format, "text or json")
        ->capture_default_str()
        ->check(CLI::IsMember({"text", "json"}));
    status->callback([cluster, args] { ExitStatus() = RunStatus(*cluster, args->format); });

    // The cluster's options may also follow the subcommand.
    for (CLI::App* command : {set, unset, get, list, run, status}) command->fallthrough();
}
