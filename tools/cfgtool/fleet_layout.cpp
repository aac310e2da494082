/*
 * Maps settings to store keys of the form prefix, STORE/SECTION/KEY, and back, and checks names
 * and values. SettingOf parses a key through NameOf and then puts the parts and the value through
 * SettingRefusal. The refusal functions return the reason, or nullopt when they accept. Effective
 * lays a host's own values over those of the fleet.
 */
#include "fleet_layout.h"

#include <cctype>

#include "config.h"

namespace fleet {

const char* StoreName(Store store) {
    return store == Store::Sys ? "sys" : "user";
}

std::optional<Store> StoreFromName(const std::string& name) {
    if (name == "user") return Store::User;
    if (name == "sys") return Store::Sys;
    return std::nullopt;
}

std::optional<std::string> IdRefusal(const std::string& what, const std::string& id) {
    if (id.empty() || id.size() > 64) return what + " name of 1 to 64 bytes";
    // isalnum is undefined for negative values, hence the unsigned char.
    for (unsigned char c : id)
        if (!isalnum(c) && c != '.' && c != '_' && c != '-')
            return what + " name \"" + id + "\": letters, digits, \".\", \"_\" and \"-\" only";
    // Both pass the character check above, so they need a test of their own.
    if (id == "." || id == "..") return what + " name \"" + id + "\"";
    return std::nullopt;
}

std::optional<std::string> SettingRefusal(const std::string& section, const std::string& key,
                                          const std::string& value) {
    if (value.empty()) return "an empty value";
    // A NUL would cut the text short on its way to the host.
    for (const std::string* text : {&section, &key, &value})
        if (text->find('\0') != std::string::npos) return "a NUL byte";
    return CConfig::SetRefusal(section, key, value);
}

std::string Layout::KeyOf(const std::string& prefix, const Name& name) {
    return prefix + StoreName(name.store) + "/" + name.section + "/" + name.key;
}

std::optional<Name> Layout::SettingOf(const std::string& prefix, const std::string& key,
                                      const std::string& value, std::string& why) {
    std::optional<Name> name = NameOf(prefix, key, why);
    if (!name) return std::nullopt;
    if (auto refusal = SettingRefusal(name->section, name->key, value)) {
        why = *refusal;
        return std::nullopt;
    }
    return name;
}

// With prefix "/f/", the key "/f/sys/net/a/b" gives store sys, section "net" and key "a/b". Empty
// sections and keys are not refused here. why is written only on failure.
std::optional<Name> Layout::NameOf(const std::string& prefix, const std::string& key,
                                   std::string& why) {
    if (key.compare(0, prefix.size(), prefix) != 0) {
        why = "not under " + prefix;
        return std::nullopt;
    }
    std::string rest = key.substr(prefix.size());
    size_t storeEnd = rest.find('/');
    size_t sectionEnd = storeEnd == std::string::npos ? storeEnd : rest.find('/', storeEnd + 1);
    if (sectionEnd == std::string::npos) {
        why = "not STORE/SECTION/KEY";
        return std::nullopt;
    }
    auto store = StoreFromName(rest.substr(0, storeEnd));
    if (!store) {
        why = "store \"" + rest.substr(0, storeEnd) + "\" is neither user nor sys";
        return std::nullopt;
    }
    // A section holds no "/": the key is all that follows the section.
    return Name{*store, rest.substr(storeEnd + 1, sectionEnd - storeEnd - 1),
                rest.substr(sectionEnd + 1)};
}

// The host's value wins over the fleet's. The pointer leads into one of the maps, so it must not
// outlive that entry; nullptr means that neither has the name.
const std::string* Effective::ValueOf(const Name& name) const {
    auto host = hostValues.find(name);
    if (host != hostValues.end()) return &host->second;
    auto all = fleetValues.find(name);
    return all != fleetValues.end() ? &all->second : nullptr;
}

std::map<Name, std::string> Effective::All() const {
    std::map<Name, std::string> all = fleetValues;
    // Assignment overwrites the fleet's entry, giving the same precedence as ValueOf; insert would
    // keep the fleet's value.
    for (const auto& [name, value] : hostValues) all[name] = value;
    return all;
}

}  // namespace fleet
