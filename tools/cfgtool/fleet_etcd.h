// A client of etcd's v3 API through its JSON gateway, over libcurl. It
// knows every member of the cluster and moves to the next one when the one
// it uses fails. Keys and values are bytes; the gateway's base64 stays in
// here.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace etcd {

using nlohmann::json;

struct Tls {
    std::string cacert, cert, key;  // files; empty when not given
};

struct KeyValue {
    std::string key, value;
    int64_t modRevision = 0;
};

struct Event {
    bool deleted = false;
    KeyValue kv;
};

enum class Fault {
    None,
    Unreachable,  // no member answered
    Compacted,    // the revision asked for is gone
    Refused,      // a member answered with an error
};

struct Status {
    Fault fault = Fault::None;
    std::string error;
    explicit operator bool() const { return fault == Fault::None; }
};

// The end of the range of every key that begins with prefix.
std::string PrefixEnd(const std::string& prefix);

std::string Base64(const std::string& bytes);
// False when text is not base64.
bool FromBase64(const std::string& text, std::string& bytes);

// One watch stream holding several watchers; responses come in the order
// the member sends them.
class Watch {
  public:
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    struct Response {
        int64_t watchId = 0;
        int64_t revision = 0;         // the header's
        int64_t compactRevision = 0;  // set when the watcher was cancelled for compaction
        bool created = false, canceled = false;
        std::string cancelReason;
        std::vector<Event> events;
    };
    // Waits up to timeoutMs for data and appends the responses that came.
    // False, with the reason in status, once the stream has ended or gave
    // what is not a watch response.
    bool Poll(int timeoutMs, std::vector<Response>& out, Status& status);

  private:
    friend class Client;
    Watch() = default;
    static size_t OnData(char* data, size_t size, size_t count, void* self);
    bool TakeLines(std::vector<Response>& out, Status& status);

    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::string body_, pending_;
    std::string endpoint_;
};

class Client {
  public:
    // endpoints: the members' URLs (http:// or https://).
    Client(std::vector<std::string> endpoints, Tls tls, long timeoutMs = 3000);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Every key in [key, end) at revision (0: the current one); revision
    // gets the one read at. minModRevision, when above 0, keeps only the
    // keys changed at or after it; keysOnly leaves the values out.
    Status Range(const std::string& key, const std::string& end, int64_t atRevision,
                 std::vector<KeyValue>& out, int64_t& revision, int64_t minModRevision = 0,
                 bool keysOnly = false);
    Status Put(const std::string& key, const std::string& value, int64_t lease = 0);
    // deleted gets the number of keys removed.
    Status Delete(const std::string& key, const std::string& end, int64_t& deleted);
    Status LeaseGrant(int64_t ttlSeconds, int64_t& lease);
    // ttl gets what is left; 0 when the lease is gone.
    Status LeaseKeepAlive(int64_t lease, int64_t& ttl);
    Status LeaseRevoke(int64_t lease);

    struct WatchRange {
        std::string key, end;
        int64_t startRevision = 0;
    };
    // Opens one stream watching every range; watcher i has id i.
    std::unique_ptr<Watch> OpenWatch(const std::vector<WatchRange>& ranges, Status& status);

    const std::string& Endpoint() const { return endpoints_[current_]; }
    // The next member for what follows, the one in use having failed.
    void MoveOn() { current_ = (current_ + 1) % endpoints_.size(); }

  private:
    Status Call(const std::string& path, const json& request, json& reply);
    Status CallOne(const std::string& endpoint, const std::string& path, const std::string& body,
                   json& reply);
    void SetCommon(CURL* easy) const;

    std::vector<std::string> endpoints_;
    Tls tls_;
    long timeoutMs_;
    size_t current_ = 0;
    CURL* easy_ = nullptr;
};

}  // namespace etcd
