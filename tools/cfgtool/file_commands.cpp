// get, set, unset, list and lint: configuration files, read and written by a
// free-standing store of the library, so that the tool sees every file
// exactly as the library does.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "config.h"
#include "lint.h"

namespace {

namespace fs = std::filesystem;

void Fail(const std::string& message) {
    std::cerr << "cfgtool: " << message << '\n';
    ExitStatus() = 1;
}

std::string Errno(int error) {
    return std::strerror(error);
}

// The path as the library hands it to the system ("\\" separates too).
std::string NativePath(const std::string& path) {
    std::string out(path.size() + 1, '\0');
    native_path(path.c_str(), out.data(), out.size());
    out.pop_back();
    return out;
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// What a subcommand does with its file.
enum class Use { Read, Change, ChangeOrCreate };

// A file that the library is to read. The library itself takes a missing
// or unreadable file for an empty one, so the tool looks first.
struct FileCheck {
    std::string path;      // what to hand to the store: the native path, links resolved
    bool missing = false;  // no file there, which only ChangeOrCreate allows
    std::optional<std::string> error;
};

std::optional<std::string> NotThere(const FileCheck& check, const std::string& given, int error) {
    std::error_code ignored;
    if (error == ENOENT && fs::is_symlink(fs::symlink_status(check.path, ignored)))
        return given + ": a link to a missing file";
    return given + ": " + (error == ENOENT ? "no such file" : Errno(error));
}

// The file object's open of path for reading: 0 or the system's error.
int OpenToRead(const std::string& path, IFiles** file) {
    int error = CreateFiles(file);
    return error != 0 ? error : (*file)->Open(path.c_str(), FileMode::Read);
}

// Why the file at check.path will not do for use, or nothing.
std::optional<std::string> Examine(FileCheck& check, const std::string& given, Use use) {
    std::error_code error;
    fs::file_status st = fs::status(check.path, error);
    if (error) {
        check.missing = error.value() == ENOENT && use == Use::ChangeOrCreate;
        return check.missing ? std::nullopt : NotThere(check, given, error.value());
    }
    if (fs::is_directory(st)) return given + ": is a folder, not a file";
    if (!fs::is_regular_file(st)) return given + ": not a regular file";
    IFiles* file = nullptr;
    int refused = OpenToRead(check.path, &file);
    ReleaseFiles(&file);
    if (refused != 0) return given + ": cannot read: " + Errno(refused);
    // The save would replace a read-only file all the same.
    if (use != Use::Read && (refused = may_write(check.path.c_str())) != 0)
        return given + ": cannot change: " + Errno(refused);
    return std::nullopt;
}

// A save renames a new file over the path: follow a link so that its target
// is replaced, not the link.
std::optional<std::string> FollowLink(FileCheck& check, const std::string& given) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(check.path, error))) return std::nullopt;
    fs::path real = fs::canonical(check.path, error);
    if (error) return given + ": " + Errno(error.value());
    check.path = real.string();
    return std::nullopt;
}

FileCheck CheckFile(const std::string& given, Use use) {
    FileCheck check;
    check.path = NativePath(given);
    check.error = Examine(check, given, use);
    if (!check.error && !check.missing) check.error = FollowLink(check, given);
    return check;
}

// Binds store to the checked file; false (with the message given) when the
// library refuses the path.
bool LoadStore(CConfig& store, const FileCheck& file, const std::string& given) {
    if (store.Load(file.path.c_str()) != 0) {
        Fail(given + ": the library takes paths of 1 to " + std::to_string(kPathSize - 1) +
             " bytes");
        return false;
    }
    return true;
}

std::optional<std::string> ReadAll(const std::string& path, const std::string& given) {
    IFiles* file = nullptr;
    int error = OpenToRead(path, &file);
    std::string bytes;
    if (error == 0) {
        bytes.resize(static_cast<size_t>(file->GetSize()));
        // Short when the file shrank since: what is there is what counts.
        bytes.resize(file->Read(bytes.data(), bytes.size()));
    }
    ReleaseFiles(&file);
    if (error != 0) {
        Fail(given + ": cannot read: " + Errno(error));
        return std::nullopt;
    }
    return bytes;
}

// Why set refuses: what the store refuses, and what the file could not give
// back as it was set.
std::optional<std::string> SetRefusal(const std::string& section, const std::string& key,
                                      const std::string& value) {
    if (auto why = CConfig::SetRefusal(section, key, value)) return why;
    if (value.empty()) return "an empty value (cfgtool unset removes a key)";
    if (key.find('/') != std::string::npos)
        return "\"/\" in the key: the library would ignore the line when it reads the file";
    return std::nullopt;
}

std::string Entry(const std::string& section, const std::string& key) {
    return "[" + section + "] " + key;
}

// Numbers of the lines that the library ignores, which a save drops.
std::vector<size_t> DroppedLines(const FileCheck& file, const std::string& given) {
    std::vector<size_t> lines;
    if (file.missing) return lines;
    std::optional<std::string> bytes = ReadAll(file.path, given);
    if (!bytes) return lines;
    for (const LintFinding& f : LintText(*bytes))
        if (f.dropped && (lines.empty() || lines.back() != f.line)) lines.push_back(f.line);
    return lines;
}

void WarnDropped(const std::vector<size_t>& lines, const std::string& given) {
    if (lines.empty()) return;
    std::string list;
    for (size_t line : lines) list += (list.empty() ? "" : ", ") + std::to_string(line);
    std::cerr << "cfgtool: " << given << ": the save dropped "
              << (lines.size() == 1 ? "line " : "lines ") << list
              << ", which the library ignores\n";
}

// The store keeps its errors to its traces; find the likely cause.
void FailSave(const FileCheck& file, const std::string& given) {
    std::string folder = FolderOf(file.path);
    std::string cause;
    if (int refused = may_write(folder.c_str()))
        cause = ": folder " + folder + ": " + Errno(refused);
    Fail("cannot save " + given + cause + (file.missing ? "" : " (the file is as it was)"));
}

// Writes the changed store; reports what the save dropped.
void SaveStore(CConfig& store, const FileCheck& file, const std::string& given) {
    std::vector<size_t> dropped = DroppedLines(file, given);
    if (ExitStatus() != 0) return;
    if (store.Save(nullptr) != 0) return FailSave(file, given);
    WarnDropped(dropped, given);
}

struct Args {
    std::string file, section, key, value, format = "text";
};

void AddFileOption(CLI::App* cmd, Args& a) {
    cmd->add_option("FILE", a.file, "the configuration file")->required();
}

void AddNameOptions(CLI::App* cmd, Args& a) {
    cmd->add_option("SECTION", a.section, "the section name")->required();
    cmd->add_option("KEY", a.key, "the key within the section")->required();
}

void RunGet(const Args& a) {
    FileCheck file = CheckFile(a.file, Use::Read);
    if (file.error) return Fail(*file.error);
    if (auto why = CConfig::LookupRefusal(a.section, a.key))
        return Fail("cannot look up " + Entry(a.section, a.key) + ": " + *why);
    CConfig store;
    if (!LoadStore(store, file, a.file)) return;
    const char* value = store.GetValue(a.section.c_str(), a.key.c_str());
    if (value == nullptr) return Fail(a.file + ": no value for " + Entry(a.section, a.key));
    std::cout << value << '\n';
}

void RunSet(const Args& a) {
    if (auto why = SetRefusal(a.section, a.key, a.value))
        return Fail("cannot set " + Entry(a.section, a.key) + ": " + *why);
    FileCheck file = CheckFile(a.file, Use::ChangeOrCreate);
    if (file.error) return Fail(*file.error);
    CConfig store;
    if (!LoadStore(store, file, a.file)) return;
    const char* old = store.GetValue(a.section.c_str(), a.key.c_str());
    if (old != nullptr && a.value == old) return;  // nothing to write
    if (store.SetString(a.section.c_str(), a.key.c_str(), a.value.c_str()) != 0)
        return Fail("cannot set " + Entry(a.section, a.key) + ": refused by the library");
    SaveStore(store, file, a.file);
}

void RunUnset(const Args& a) {
    if (auto why = CConfig::SetRefusal(a.section, a.key, {}))
        return Fail("cannot unset " + Entry(a.section, a.key) + ": " + *why);
    FileCheck file = CheckFile(a.file, Use::Change);
    if (file.error) return Fail(*file.error);
    CConfig store;
    if (!LoadStore(store, file, a.file)) return;
    if (store.GetValue(a.section.c_str(), a.key.c_str()) == nullptr)
        return Fail(a.file + ": no value for " + Entry(a.section, a.key));
    if (store.SetString(a.section.c_str(), a.key.c_str(), "") != 0)
        return Fail("cannot unset " + Entry(a.section, a.key) + ": refused by the library");
    SaveStore(store, file, a.file);
}

struct Listed {
    std::string section, key;
    const char* value;  // null when the store's calls cannot reach the entry
};

std::vector<Listed> ListStore(CConfig& store) {
    int count = store.GetList(nullptr, 0);
    std::vector<char> items(static_cast<size_t>(count) * CFG_LIST_ITEM_SIZE);
    store.GetList(items.data(), count);
    std::vector<Listed> listed;
    for (int i = 0; i < count; ++i) {
        const char* item = items.data() + static_cast<size_t>(i) * CFG_LIST_ITEM_SIZE;
        Listed l{item, item + CFG_LIST_KEY_OFFSET, nullptr};
        l.value = store.GetValue(l.section.c_str(), l.key.c_str());
        listed.push_back(std::move(l));
    }
    return listed;
}

void RunList(const Args& a) {
    FileCheck file = CheckFile(a.file, Use::Read);
    if (file.error) return Fail(*file.error);
    CConfig store;
    if (!LoadStore(store, file, a.file)) return;
    std::vector<Listed> listed = ListStore(store);
    nlohmann::ordered_json sections = nlohmann::ordered_json::object();
    size_t unreachable = 0;
    for (const Listed& l : listed) {
        if (l.value == nullptr) {
            ++unreachable;
            continue;
        }
        if (a.format == "json")
            sections[l.section][l.key] = l.value;
        else
            std::cout << l.section << '/' << l.key << " = " << l.value << '\n';
    }
    if (a.format == "json")
        std::cout << sections.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                  << '\n';
    if (unreachable > 0)
        Fail(a.file + ": " + std::to_string(unreachable) +
             (unreachable == 1 ? " entry" : " entries") +
             " left out: names too long for the library's calls (cfgtool lint shows where)");
}

void RunLint(const Args& a) {
    FileCheck file = CheckFile(a.file, Use::Read);
    if (file.error) return Fail(*file.error);
    std::optional<std::string> bytes = ReadAll(file.path, a.file);
    if (!bytes) return;
    std::vector<LintFinding> findings = LintText(*bytes);
    for (const LintFinding& f : findings) std::cout << f.message << '\n';
    if (!findings.empty()) ExitStatus() = 1;
}

// Every footer ends with what CLI11 does with bad arguments.
std::string Footer(const std::string& text) {
    return text + "\nBad arguments: a message and an exit status of 100 or more.";
}

}  // namespace

void AddFileCommands(CLI::App& app) {
    // Every failure is one line on stderr.
    app.failure_message([](const CLI::App* top, const CLI::Error& e) {
        std::vector<std::string> rest = top->remaining();
        if (top->get_subcommands().empty() && !rest.empty())
            return "cfgtool: no subcommand " + rest.front() + " (see --help)\n";
        return "cfgtool: " + std::string(e.what()) + " (see --help)\n";
    });
    auto args = std::make_shared<Args>();

    CLI::App* get = app.add_subcommand("get", "Print the value of KEY in SECTION of FILE");
    AddFileOption(get, *args);
    AddNameOptions(get, *args);
    get->footer(
        Footer("The value is printed as the library reads it, followed by a line end.\n"
               "Exit status: 0 when found; 1 when FILE has no such value, or FILE is missing,\n"
               "unreadable or a folder."));
    get->callback([args] { RunGet(*args); });

    CLI::App* set = app.add_subcommand("set", "Set KEY in SECTION of FILE to VALUE");
    AddFileOption(set, *args);
    AddNameOptions(set, *args);
    set->add_option("VALUE", args->value,
                    "the new value, 1 to " + std::to_string(CConfig::kMaxValue) + " bytes")
        ->required();
    set->footer(
        Footer("FILE is created when it is missing (its folder must exist). The file is\n"
               "replaced atomically by the library's save, never left half-written, and is\n"
               "written in the library's layout: one group per section, one empty line after\n"
               "each. Lines that the library ignores are dropped; set names them on stderr\n"
               "(run cfgtool lint FILE first to see why they do not take). A link is followed\n"
               "and its target replaced; a FILE without write permission is refused. Nothing\n"
               "is written when KEY already holds VALUE.\n"
               "Refused, with the reason and exit status 1: what the library refuses (an empty\n"
               "section or key, section and key of more than " +
               std::to_string(CConfig::kMaxName - 1) +
               " bytes together, a value of\n"
               "more than " +
               std::to_string(CConfig::kMaxValue) +
               " bytes, a line break; \"/\", \"[\", \"]\" or a space at an end of\n"
               "the section; \"=\", a leading \"[\" or a space at an end of the key) and what\n"
               "the file could not give back (\"/\" in the key; an empty value).\n"
               "Put -- before a VALUE that begins with \"-\".\n"
               "Exit status: 0 when saved or already so, 1 when refused or on any error."));
    set->callback([args] { RunSet(*args); });

    CLI::App* unset = app.add_subcommand("unset", "Remove KEY from SECTION of FILE");
    AddFileOption(unset, *args);
    AddNameOptions(unset, *args);
    unset->footer(
        Footer("The file is saved as by set. Exit status: 0 when the key was removed; 1 when\n"
               "FILE has no such key (the file is left as it is), or on any error."));
    unset->callback([args] { RunUnset(*args); });

    CLI::App* list = app.add_subcommand("list", "Print every entry of FILE");
    AddFileOption(list, *args);
    list->add_option("--format", args->format, "text (the default) or json")
        ->check(CLI::IsMember({"text", "json"}));
    list->footer(
        Footer("text: one \"section/key = value\" line per entry. json: an object of sections,\n"
               "each an object of keys and their values as strings; bytes that are not UTF-8\n"
               "are shown as U+FFFD. Both are sorted as the library sorts its list: by section,\n"
               "then key, bytes compared as unsigned numbers. Entries whose names are too long\n"
               "for the library's calls are left out, with a message.\n"
               "Exit status: 0 when every entry was printed, 1 when one was left out or on any\n"
               "error."));
    list->callback([args] { RunList(*args); });

    CLI::App* lint = app.add_subcommand(
        "lint", "Report every line of FILE that the library does not take, and why");
    AddFileOption(lint, *args);
    lint->footer(
        Footer("Each report is \"line N: reason\". Lines are counted as the library counts\n"
               "them (CR, LF, CR LF and LF CR each end one). A line longer than " +
               std::to_string(CConfig::kMaxLine) +
               " bytes is\n"
               "reported once, then each of the pieces the library cuts it into. Besides the\n"
               "lines the library ignores, lint reports lines it takes otherwise than they\n"
               "read: a name with a tab at an end, a key that begins with \"#\" or \";\" (there\n"
               "are no comments), text after a header's \"]\", a byte-order mark, names too\n"
               "long to look up, and a NUL byte, which ends what the library reads.\n"
               "Not reported: empty lines, lines of only spaces and tabs, accepted headers.\n"
               "Exit status: 0 when nothing is reported, 1 when a line is, or on any error."));
    lint->callback([args] { RunLint(*args); });
}
