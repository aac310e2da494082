// Where a fleet keeps its settings in etcd (docs/fleet.md):
//   /cfgsvc/FLEET/all/STORE/SECTION/KEY        a value for every host
//   /cfgsvc/FLEET/host/HOST/STORE/SECTION/KEY  a value for one host
//   /cfgsvc/FLEET/status/HOST                  what its agent has applied (under a lease)
//   /cfgsvc/FLEET/agents/HOST                  when its agent last started
// STORE is "user" or "sys". Every prefix ends with "/".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>

namespace fleet {

enum class Store { User, Sys };

const char* StoreName(Store store);
std::optional<Store> StoreFromName(const std::string& name);

// A setting's name on a host.
struct Name {
    Store store = Store::User;
    std::string section, key;
    bool operator<(const Name& other) const {
        return std::tie(store, section, key) < std::tie(other.store, other.section, other.key);
    }
    bool operator==(const Name& other) const {
        return store == other.store && section == other.section && key == other.key;
    }
};

// Why a fleet or host name cannot be one, or nothing: 1 to 64 bytes of
// letters, digits, ".", "_" and "-" (a "/" would mix the prefixes).
std::optional<std::string> IdRefusal(const std::string& what, const std::string& id);

// Why a host could not take this setting, or nothing: the store's own rule
// for names and values, a value that is not empty, no NUL.
std::optional<std::string> SettingRefusal(const std::string& section, const std::string& key,
                                          const std::string& value);

class Layout {
  public:
    explicit Layout(const std::string& fleet) : root_("/cfgsvc/" + fleet + "/") {}

    std::string Root() const { return root_; }
    std::string AllPrefix() const { return root_ + "all/"; }
    std::string HostPrefix(const std::string& host) const { return root_ + "host/" + host + "/"; }
    std::string HostsPrefix() const { return root_ + "host/"; }
    std::string StatusPrefix() const { return root_ + "status/"; }
    std::string AgentsPrefix() const { return root_ + "agents/"; }

    // The key of name under prefix (AllPrefix or HostPrefix).
    static std::string KeyOf(const std::string& prefix, const Name& name);
    // The name that key under prefix holds, or why it holds none.
    static std::optional<Name> NameOf(const std::string& prefix, const std::string& key,
                                      std::string& why);
    // The name that key under prefix holds when a host could take value
    // there, or why not.
    static std::optional<Name> SettingOf(const std::string& prefix, const std::string& key,
                                         const std::string& value, std::string& why);

  private:
    std::string root_;
};

// What one host should hold: the host's own values over the fleet's.
class Effective {
  public:
    std::map<Name, std::string> fleetValues, hostValues;

    // The value name takes, or nothing when neither level names it.
    const std::string* ValueOf(const Name& name) const;
    std::map<Name, std::string> All() const;
};

}  // namespace fleet
