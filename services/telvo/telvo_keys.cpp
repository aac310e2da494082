/*
 * Reads, checks and formats the text files that hold CURVE keys. Both readers load a small file,
 * pick "name = VALUE" lines out of it and accept a value only if it decodes as a key; on failure
 * they fill in why and leave the caller's output as it was. A file with a secret must also pass an
 * ownership and mode check. The formatting functions produce lines that the readers take back.
 */
#include "telvo_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

#include <cerrno>
#include <cstring>

namespace telvo {

namespace {

// The text of a file of at most 64 KiB; false with why.
bool ReadSmallFile(const std::string& path, std::string& text, struct stat& info,
                   std::string& why) {
    // Type, size, owner and mode are all taken from this open descriptor, so they describe the
    // file actually read even if the path is replaced meanwhile.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        why = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= 65536;
    if (!ok) why = path + " is not a key file (a regular file of at most 64 KiB)";
    text.assign(ok ? static_cast<size_t>(info.st_size) : 0, '\0');
    size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = read(fd, text.data() + done, text.size() - done);
        // Short reads continue the loop. A read of 0 means the file shrank after fstat; it has to
        // count as a failure, or the loop would never end.
        if (n <= 0) {
            why = "cannot read " + path;
            ok = false;
        }
        done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    close(fd);
    return ok;
}

// The value of a "name = VALUE" line, or empty.
std::string Field(const std::string& line, const char* name) {
    size_t at = line.find_first_not_of(" \t");
    size_t length = strlen(name);
    // The name must start the line, blanks aside, and only blanks may stand before the "=": "#
    // public = K" and "publicKey = K" both give nothing.
    if (at == std::string::npos || line.compare(at, length, name) != 0) return {};
    at = line.find_first_not_of(" \t", at + length);
    if (at == std::string::npos || line[at] != '=') return {};
    at = line.find_first_not_of(" \t", at + 1);
    if (at == std::string::npos) return {};
    // Dropping "\r" here lets files with CRLF line ends work.
    size_t end = line.find_last_not_of(" \t\r");
    return line.substr(at, end + 1 - at);
}

template <typename Fn>
void ForEachLine(const std::string& text, Fn&& fn) {
    size_t at = 0;
    // A last line without a newline is still delivered, and a final newline adds no empty line:
    // "a\nb" and "a\nb\n" both give two.
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        fn(text.substr(at, end - at));
        at = end + 1;
    }
}

}  // namespace

std::string DecodeKey(const std::string& text) {
    // Z85 turns 5 characters into 4 bytes, so 40 characters fill the 32 bytes exactly; a longer
    // text would be decoded past the end of key. An empty result can only mean failure.
    if (text.size() != kKeyText) return {};
    std::string key(32, '\0');
    if (zmq_z85_decode(reinterpret_cast<uint8_t*>(key.data()), text.c_str()) == nullptr) return {};
    return key;
}

bool ReadKeyPair(const std::string& path, KeyPair& out, std::string& why) {
    std::string text;
    struct stat info {};
    if (!ReadSmallFile(path, text, info, why)) return false;
    // Any group or other permission bit refuses the file: 0640 & 077 leaves 040, while 0600 and
    // 0400 leave 0. The owner must be the effective user, not the real one.
    if (info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        why = path + " holds a secret key but others may reach it (mode " + mode +
              (info.st_uid != geteuid() ? ", another user's file" : "") +
              "): it must be yours with mode 0600";
        return false;
    }
    KeyPair pair;
    ForEachLine(text, [&](const std::string& line) {
        // When a name is repeated the last non-empty value wins.
        if (std::string v = Field(line, "public"); !v.empty()) pair.publicKey = v;
        if (std::string v = Field(line, "secret"); !v.empty()) pair.secretKey = v;
    });
    // The public key is derived again from the secret one, so two well-formed halves of different
    // pairs are refused. Decoding comes first, so that the derivation only gets a secret of the
    // right form.
    char derived[kKeyText + 1] = {};
    if (DecodeKey(pair.publicKey).empty() || DecodeKey(pair.secretKey).empty() ||
        zmq_curve_public(derived, pair.secretKey.c_str()) != 0 || pair.publicKey != derived) {
        why = path +
              " is not a key pair file (\"public = KEY\" and \"secret = KEY\" lines, "
              "as cfgtool keys writes them)";
        return false;
    }
    out = pair;
    return true;
}

bool ReadPublicKeys(const std::string& path, std::vector<std::string>& out, std::string& why) {
    std::string text;
    struct stat info {};
    if (!ReadSmallFile(path, text, info, why)) return false;
    std::vector<std::string> keys;
    bool bad = false;
    // Other lines are ignored, so a key pair file can be read here too. One malformed key rejects
    // the whole file, and duplicates are kept.
    ForEachLine(text, [&](const std::string& line) {
        std::string key = Field(line, "public");
        if (key.empty()) return;
        if (DecodeKey(key).empty()) bad = true;
        keys.push_back(key);
    });
    if (bad || keys.empty()) {
        why = path + (bad ? " holds a public key that is not 40 characters of Z85"
                          : " holds no \"public = KEY\" line");
        return false;
    }
    out = std::move(keys);
    return true;
}

// Fails when libzmq was built without CURVE support; out is then unchanged.
bool MakeKeyPair(KeyPair& out) {
    char pub[kKeyText + 1] = {};
    char sec[kKeyText + 1] = {};
    if (zmq_curve_keypair(pub, sec) != 0) return false;
    out = {pub, sec};
    return true;
}

// The name lands in a "#" line that no field matches, so it must not contain a line break. Whoever
// stores this text has to set the mode, or ReadKeyPair will refuse the file.
std::string KeyPairText(const KeyPair& pair, const std::string& name) {
    return "# key pair of " + name +
           ": keep this file private (mode 0600)\npublic = " + pair.publicKey +
           "\nsecret = " + pair.secretKey + "\n";
}

std::string PublicKeyText(const std::string& publicKey, const std::string& name) {
    return "# public key of " + name + "\npublic = " + publicKey + "\n";
}

}  // namespace telvo
