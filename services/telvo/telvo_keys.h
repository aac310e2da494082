// The key files of the authenticated transport: a key pair (the secret half
// kept in a file only its owner may read) and lists of public keys, each key
// in Z85 text. Read by the library (the host's side) and by its clients.
#pragma once

#include <string>
#include <vector>

namespace telvo {

// The environment a host reads: its own key pair, and the public keys of
// the clients it serves. A client reads its key pair and the host's public key.
constexpr const char* kHostKeyEnv = "TELVO_HOST_KEY";
constexpr const char* kClientKeysEnv = "TELVO_CLIENT_KEYS";
constexpr const char* kClientKeyEnv = "TELVO_CLIENT_KEY";
constexpr const char* kHostPublicEnv = "TELVO_HOST_PUBLIC";
// "1": plain tcp on a loopback address, without keys.
constexpr const char* kPlainLoopbackEnv = "TELVO_PLAIN_LOOPBACK";

constexpr size_t kKeyText = 40;  // a 32-byte key in Z85

struct KeyPair {
    std::string publicKey;  // Z85 text
    std::string secretKey;
};

// Reads a key pair file. It must be a regular file of this user that no one
// else may read or write (mode 0600 or stricter), with both halves matching.
bool ReadKeyPair(const std::string& path, KeyPair& out, std::string& why);

// Reads the public keys of a file: its "public = KEY" lines (so key pair
// files, public key files and lists of them all serve). At least one.
bool ReadPublicKeys(const std::string& path, std::vector<std::string>& out, std::string& why);

// A new key pair; false when the messaging library cannot make one.
bool MakeKeyPair(KeyPair& out);

// The text of a key pair file and of a public key file, with a comment naming it.
std::string KeyPairText(const KeyPair& pair, const std::string& name);
std::string PublicKeyText(const std::string& publicKey, const std::string& name);

// The 32 bytes a Z85 key stands for; empty when it is not one.
std::string DecodeKey(const std::string& text);

}  // namespace telvo
