// cfgtool remote: sends one of the eleven remote commands to a serving host
// and prints its reply.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "remote_client.h"
#include "telvo/telvo_address.h"
#include "telvo/telvo_wire.h"

namespace {

// How a command's arguments travel.
enum class Arg {
    Text,          // a parameter holding the text and its terminator
    Int,           // a parameter of 4 bytes
    OptionalText,  // a text item, empty when not given
};

// What the result of a command is.
enum class Result {
    Code,   // 0 or an error code
    Count,  // a count or size when not negative
};

struct CommandSpec {
    const char* name;
    std::vector<Arg> args;
    const char* usage;
    Result result;
    const char* countOf;  // what a Count result counts
};

// The table drives the argument check, the encoding and the help. Arguments are matched by
// position, so an OptionalText must come after the required ones. ReadData and PrintJsonData pick
// commands by name instead: a new command whose reply carries data needs a branch there, or its
// reply is refused as having an unexpected shape.
const CommandSpec kCommands[] = {
    {"modify_cfg", {Arg::Text, Arg::Text, Arg::Text}, "SECTION KEY VALUE", Result::Code, ""},
    {"get_cfgs", {Arg::Text, Arg::Text}, "SECTION KEY", Result::Code, ""},
    {"modify_sys_cfg", {Arg::Text, Arg::Text, Arg::Text}, "SECTION KEY VALUE", Result::Code, ""},
    {"get_sys_cfgs", {Arg::Text, Arg::Text}, "SECTION KEY", Result::Code, ""},
    {"set_log_path", {Arg::Text}, "PATH", Result::Code, ""},
    {"get_log_paths", {}, "", Result::Code, ""},
    {"get_cfg_list", {}, "", Result::Count, "entries"},
    {"files_writes", {Arg::Text, Arg::Text, Arg::Int}, "NAME TEXT OFFSET", Result::Code, ""},
    {"files_read", {Arg::Text, Arg::Int}, "NAME LINE", Result::Count, "characters"},
    {"files_close", {Arg::OptionalText}, "[NAME]", Result::Code, ""},
    {"files_get_list", {}, "", Result::Count, "bytes of names"},
};

const CommandSpec* FindCommand(const std::string& name) {
    for (const CommandSpec& command : kCommands)
        if (name == command.name) return &command;
    return nullptr;
}

// Each entry starts with a line break, so that the text can directly follow "Commands:" in the
// help and "the commands are:" in the error.
std::string CommandList() {
    std::string list;
    for (const CommandSpec& command : kCommands) {
        list += "\n  ";
        list += command.name;
        if (*command.usage) list += std::string(" ") + command.usage;
    }
    return list;
}

// Any code without a case here, a positive one included, becomes "error".
const char* Meaning(int32_t code) {
    switch (code) {
        case 0:
            return "ok";
        case -1000:
            return "invalid argument";
        case -996:
            return "not initialised";
        case -992:
            return "remote-call entry point missing";
        case -986:
            return "not found";
        case -981:
            return "cannot open";
        default:
            return "error";
    }
}

// The request of command with args, or an empty text and the reason in why.
std::string BuildRequest(const CommandSpec& command, const std::vector<std::string>& args,
                         std::string& why) {
    // An OptionalText raises the upper bound but not the lower: files_read needs exactly 2
    // arguments, files_close takes 0 or 1.
    size_t required = 0;
    for (Arg arg : command.args) required += arg == Arg::OptionalText ? 0 : 1;
    if (args.size() < required || args.size() > command.args.size()) {
        why = std::string(command.name) + " takes " +
              (*command.usage ? command.usage : "no arguments");
        return {};
    }
    telvo::RequestWriter request(command.name);
    for (size_t i = 0; i < command.args.size(); ++i) {
        // An argument left out is sent as an empty text, so the request has an item for each
        // argument in the table.
        const std::string value = i < args.size() ? args[i] : std::string();
        switch (command.args[i]) {
            case Arg::Text:
                request.TextParam(value);
                break;
            case Arg::OptionalText:
                request.Text(value);
                break;
            case Arg::Int: {
                char* end = nullptr;
                long number = strtol(value.c_str(), &end, 10);
                // strtol gives 0 for an empty text, so that is refused separately. "12x" stops at
                // "x", where *end is not the terminator. The range is checked before the cast:
                // with a 64-bit long, 3000000000 is read whole and refused, where the cast alone
                // would change it.
                if (value.empty() || *end != '\0' || number < INT32_MIN || number > INT32_MAX) {
                    why = "not a 32-bit integer: " + value;
                    return {};
                }
                request.IntParam(static_cast<int32_t>(number));
                break;
            }
        }
    }
    return request.Bytes();
}

// Takes a parameter with one value of exactly 4 bytes, in this machine's byte order. value is left
// alone when the shape differs.
bool ReadInt(const telvo::Push& push, int32_t& value) {
    if (push.kind != telvo::Kind::Param || push.values.size() != 1 || push.values[0].size() != 4)
        return false;
    memcpy(&value, push.values[0].data(), 4);
    return true;
}

// A printable form of bytes that may hold anything.
std::string Printable(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable. Control bytes are
        // escaped, which keeps a value on its line: a line feed comes out as \x0a.
        if (c >= 0x20 && c != 0x7f) {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

void PrintPushes(const std::vector<telvo::Push>& pushes, size_t from) {
    for (size_t i = from; i < pushes.size(); ++i)
        for (const std::string& value : pushes[i].values)
            printf("%s: %s\n", pushes[i].kind == telvo::Kind::Param ? "param" : "text",
                   Printable(value).c_str());
}

// The packed names of "files_get_list": each with its NUL, then NULs.
std::vector<std::string> UnpackNames(const std::string& packed) {
    std::vector<std::string> names;
    size_t at = 0;
    // For "a", NUL, "bc", NUL, NUL the names end at 1 and 4, and the NUL at 5 stops the loop. A
    // last name without its NUL runs to the end of the text, and at then lies past it.
    while (at < packed.size() && packed[at] != '\0') {
        size_t end = packed.find('\0', at);
        if (end == std::string::npos) end = packed.size();
        names.push_back(packed.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

// What a reply carries after its result.
struct Data {
    // An optional without a value means that the reply carried no such item. An empty text is a
    // value and is printed.
    std::optional<std::string> value;                          // get_cfgs, get_sys_cfgs
    std::optional<std::string> logFolder;                      // get_log_paths
    std::optional<std::string> line;                           // files_read
    std::vector<std::pair<std::string, std::string>> entries;  // get_cfg_list
    std::vector<std::string> files;                            // files_get_list
};

// Reads what the reply of command carries after its result; false when it
// does not have the shape the command gives.
bool ReadData(const CommandSpec& command, int32_t result, const std::vector<telvo::Push>& pushes,
              Data& data) {
    // A std::string, so that == compares the letters and not the addresses.
    const std::string name = command.name;
    // Gives the first value of push i, or null when there is no such push, it is not a text or it
    // has no value.
    auto text = [&](size_t i) -> const std::string* {
        if (i >= pushes.size() || pushes[i].kind != telvo::Kind::Text || pushes[i].values.empty())
            return nullptr;
        return &pushes[i].values[0];
    };
    auto one = [&](std::optional<std::string>& into) {
        if (pushes.size() != 2 || !text(1)) return false;
        into = *text(1);
        return true;
    };
    // Only a result of 0 brings a value here. Any other falls through to the last line, where the
    // result has to stand alone.
    if ((name == "get_cfgs" || name == "get_sys_cfgs") && result == 0) return one(data.value);
    if (name == "get_log_paths") return one(data.logFolder);
    if (name == "files_read" && result > 0) return one(data.line);
    if (name == "get_cfg_list") {
        for (size_t i = 1; i < pushes.size(); ++i) {
            // Each entry is a text push of section and key. Their number is not compared with
            // result. When a bad one turns up, data keeps the earlier entries, but PrintReply does
            // not use data then.
            if (pushes[i].kind != telvo::Kind::Text || pushes[i].values.size() != 2) return false;
            data.entries.emplace_back(pushes[i].values[0], pushes[i].values[1]);
        }
        return true;
    }
    if (name == "files_get_list" && result > 0) {
        if (pushes.size() != 2 || pushes[1].kind != telvo::Kind::Param ||
            pushes[1].values.size() != 1)
            return false;
        data.files = UnpackNames(pushes[1].values[0]);
        return true;
    }
    return pushes.size() == 1;
}

void PrintText(const CommandSpec& command, int32_t result, const Data& data) {
    // A negative count is an error code: files_read with -986 prints "result: -986 not found",
    // while get_cfg_list with 12 prints "result: 12 (entries)".
    if (command.result == Result::Count && result >= 0)
        printf("result: %d (%s)\n", static_cast<int>(result), command.countOf);
    else
        printf("result: %d %s\n", static_cast<int>(result), Meaning(result));
    if (data.value) printf("value: %s\n", Printable(*data.value).c_str());
    if (data.logFolder) printf("log folder: %s\n", Printable(*data.logFolder).c_str());
    for (const auto& [section, key] : data.entries)
        printf("%s/%s\n", Printable(section).c_str(), Printable(key).c_str());
    if (data.line) printf("line: %s\n", Printable(*data.line).c_str());
    for (const std::string& file : data.files) printf("file: %s\n", Printable(file).c_str());
}

void PrintJson(const nlohmann::json& out) {
    // Bytes that are not UTF-8 become U+FFFD rather than failing the output.
    printf("%s\n", out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

void PrintJsonData(const CommandSpec& command, int32_t result, const Data& data) {
    // The status "ok" is that of the reply, not of the command: result may still be an error code.
    nlohmann::json out = {{"command", command.name}, {"status", "ok"}, {"result", result}};
    if (command.result == Result::Count && result >= 0)
        out["count_of"] = command.countOf;
    else
        out["meaning"] = Meaning(result);
    if (data.value) out["value"] = *data.value;
    if (data.logFolder) out["log_folder"] = *data.logFolder;
    if (data.line) out["line"] = *data.line;
    // For these two commands the list is present even when empty, so a reader of the JSON gets []
    // rather than a missing field.
    if (command.name == std::string("get_cfg_list")) {
        out["entries"] = nlohmann::json::array();
        for (const auto& [section, key] : data.entries)
            out["entries"].push_back({{"section", section}, {"key", key}});
    }
    if (command.name == std::string("files_get_list")) out["files"] = data.files;
    PrintJson(out);
}

// Prints the reply; the exit status it gives.
int PrintReply(const CommandSpec& command, const telvo::Reply& reply, bool json) {
    // For any other status the first value of the first push, when there is one, is taken as the
    // reason, and reply.result is printed as it came. JSON goes to standard output, text to
    // standard error.
    if (reply.status != telvo::Status::Ok) {
        std::string why = !reply.pushes.empty() && !reply.pushes[0].values.empty()
                              ? reply.pushes[0].values[0]
                              : std::string();
        if (json)
            PrintJson({{"command", command.name},
                       {"status", telvo::StatusName(reply.status)},
                       {"result", reply.result},
                       {"error", why}});
        else
            fprintf(stderr, "cfgtool remote: %s (%d): %s\n", telvo::StatusName(reply.status),
                    static_cast<int>(reply.result), Printable(why).c_str());
        return 1;
    }
    int32_t result = 0;
    Data data;
    // ReadInt must come before ReadData, which chooses the expected shape by the result. The ||
    // stops at the first failure, so pushes[0] is not touched when there are no pushes.
    if (reply.pushes.empty() || !ReadInt(reply.pushes[0], result) ||
        !ReadData(command, result, reply.pushes, data)) {
        fprintf(stderr, "cfgtool remote: the reply of %s has an unexpected shape\n", command.name);
        PrintPushes(reply.pushes, 0);
        return 1;
    }
    if (json)
        PrintJsonData(command, result, data);
    else
        PrintText(command, result, data);
    // 0 succeeds for both kinds. A result of 5 succeeds as a count and fails as a code; a negative
    // one fails for both.
    bool success = result == 0 || (command.result == Result::Count && result > 0);
    return success ? 0 : 1;
}

struct RemoteOptions {
    std::string url;
    int timeoutMs = 3000;
    std::string format = "text";
    // Filled from the environment when the options are built, which is before parsing, so --key
    // and --host-key override it.
    remote::Credentials credentials = remote::Credentials::FromEnvironment();
    std::string command;
    std::vector<std::string> args;
};

int RunRemote(const RemoteOptions& options) {
    const CommandSpec* command = FindCommand(options.command);
    if (command == nullptr) {
        fprintf(stderr, "cfgtool remote: no command %s; the commands are:%s\n",
                options.command.c_str(), CommandList().c_str());
        return 1;
    }
    std::string why;
    std::string request = BuildRequest(*command, options.args, why);
    // The command and its arguments are checked before a connection is opened, so a mistake in
    // them costs no wait.
    if (request.empty()) {
        fprintf(stderr, "cfgtool remote: %s\n", why.c_str());
        return 1;
    }
    std::string url = options.url.empty() ? telvo::ListenUrl() : telvo::ClientUrl(options.url);
    remote::Client client;
    if (!client.Open(url, options.timeoutMs, why, options.credentials)) {
        // An address or key file that cannot be used: not a missing host.
        fprintf(stderr, "cfgtool remote: %s\n", why.c_str());
        return 1;
    }
    remote::Exchange exchange = client.Send(request);
    switch (exchange.outcome) {
        case remote::Outcome::Answered:
            return PrintReply(*command, exchange.reply, options.format == "json");
        case remote::Outcome::NoHost:
            // An error that starts with "no host" is printed as it is; any other is replaced by a
            // message with the address and the timeout. The built text is a temporary, which lives
            // until fprintf returns.
            fprintf(stderr, "cfgtool remote: %s\n",
                    exchange.error.rfind("no host", 0) == 0
                        ? exchange.error.c_str()
                        : ("no host answered at " + url + " within " +
                           std::to_string(options.timeoutMs) + " ms")
                              .c_str());
            // The other paths of this function return 0 or 1, so 2 sets a silent host apart from a
            // command that failed.
            return 2;
        case remote::Outcome::BadReply:
        case remote::Outcome::Failed:
            break;
    }
    fprintf(stderr, "cfgtool remote: %s: %s\n", url.c_str(), exchange.error.c_str());
    return 1;
}

}  // namespace

void AddRemoteCommand(CLI::App& app) {
    // Shared with the callback, as the options have to outlive this function: main parses after it
    // has added all the commands.
    auto options = std::make_shared<RemoteOptions>();
    CLI::App* remote = app.add_subcommand(
        "remote", "Send one remote command to a serving host and print its reply");
    remote->footer(
        "Exit status: 0 when the result is 0 or a count, 1 otherwise, 2 when no host answers.\n"
        "Over tcp:// or ws:// the client shows its key: --key and --host-key, by default\n"
        "TELVO_CLIENT_KEY and TELVO_HOST_PUBLIC (files that \"cfgtool keys\" makes).\n"
        "Commands:" +
        CommandList());
    remote->add_option("--url", options->url,
                       "Address of the host, or its socket's path, or its folder (default: "
                       "TELVO_URL, else ipc://<working directory>/data/telvo.sock)");
    remote->add_option("--key", options->credentials.clientKey,
                       "This client's key pair file, mode 0600 (default: TELVO_CLIENT_KEY)");
    remote->add_option("--host-key", options->credentials.hostPublic,
                       "The host's public key file (default: TELVO_HOST_PUBLIC)");
    // Other words are refused while parsing, so RunRemote can treat whatever is not "json" as
    // text.
    remote->add_option("--format", options->format, "Output: text or json")
        ->capture_default_str()
        ->check(CLI::IsMember({"text", "json"}));
    // 0 and negative times are refused while parsing, which main turns into exit status 2.
    remote->add_option("--timeout", options->timeoutMs, "Milliseconds to wait for the reply")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    remote->add_option("command", options->command, "The command")->required();
    remote->add_option("args", options->args, "Its arguments");
    // Values may begin with "-", as an OFFSET or a text may.
    remote->positionals_at_end();
    // The callback returns nothing, so the status is left in ExitStatus(), which main returns
    // after the parse.
    remote->callback([options] { ExitStatus() = RunRemote(*options); });
}
