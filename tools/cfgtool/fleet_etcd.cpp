/*
 * Talks to etcd by POSTing JSON to its gateway and turning each answer into a Status. The single
 * requests build a body and go through Call, which tries the members in turn by way of CallOne,
 * starting at current_; they share one curl handle, so calls on a Client must not overlap. Only a
 * fault of Unreachable leads to another member. OpenWatch instead gives a Watch its own handles,
 * and Poll then drives the transfer: OnData gathers raw bytes in pending_, and TakeLines cuts them
 * into responses.
 */
#include "fleet_etcd.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace etcd {

namespace {

// gRPC status codes that the gateway passes on.
constexpr int kOutOfRange = 11;  // the revision has been compacted
constexpr int kUnavailable = 14;
constexpr int kDeadlineExceeded = 4;

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// int64 fields travel as JSON strings; absent ones are 0.
int64_t Int(const json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end()) return 0;
    if (it->is_number()) return it->get<int64_t>();
    if (it->is_string()) return strtoll(it->get<std::string>().c_str(), nullptr, 10);
    return 0;
}

// An absent field counts as empty bytes and succeeds, because the gateway leaves out empty fields.
// False means that the field is there but is no string or does not decode.
bool Bytes(const json& object, const char* name, std::string& out) {
    auto it = object.find(name);
    if (it == object.end()) {
        out.clear();
        return true;
    }
    return it->is_string() && FromBase64(it->get<std::string>(), out);
}

bool ReadKeyValue(const json& kv, KeyValue& out) {
    out.modRevision = Int(kv, "mod_revision");
    return Bytes(kv, "key", out.key) && Bytes(kv, "value", out.value);
}

// libcurl takes a return value other than the number of bytes handed over as a failure and aborts
// the transfer. The data has no closing NUL, so its length has to be passed on.
size_t Collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// libcurl's global set-up, once for the process.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Raises the last byte that can be raised and drops what follows it: "ab" gives "ac", and "a\xff"
// gives "b". When no byte is left, the result is a single NUL, which etcd reads as a range without
// an upper end. The result is thus never empty.
std::string PrefixEnd(const std::string& prefix) {
    std::string end = prefix;
    while (!end.empty()) {
        // Where char is signed, 0xff would compare as -1 and be raised to 0 without the cast.
        if (static_cast<unsigned char>(end.back()) < 0xff) {
            end.back() = static_cast<char>(end.back() + 1);
            return end;
        }
        end.pop_back();
    }
    return std::string(1, '\0');  // every key
}

std::string Base64(const std::string& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Three bytes fill 24 bits and leave as four 6-bit digits. The single byte "M" (0x4D)
        // gives n = 0x4D0000, so digits 19 and 16, then two pads: "TQ==".
        uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
    }
    return out;
}

// Collects 6 bits per character and emits a byte once 8 are there. "TQ==" brings 19 and 16, 12
// bits in all: the upper 8 are 0x4D, "M", and the 4 left over are dropped. Unpadded text fails the
// length check. After a false return, bytes may hold the part decoded so far.
bool FromBase64(const std::string& text, std::string& bytes) {
    bytes.clear();
    if (text.size() % 4 != 0) return false;
    uint32_t n = 0;
    int bits = 0;
    size_t padding = 0;
    for (char c : text) {
        if (c == '=') {
            ++padding;
            continue;
        }
        // strchr also finds the terminating NUL of the alphabet, so a NUL in the text would
        // otherwise pass as digit 64.
        const char* at = c != '\0' ? strchr(kAlphabet, c) : nullptr;
        // Padding may only stand at the end; a digit after "=" is refused.
        if (at == nullptr || padding > 0) return false;
        n = (n << 6) | static_cast<uint32_t>(at - kAlphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((n >> bits) & 0xff);
        }
    }
    return padding <= 2;
}

// Trailing slashes go because the request paths begin with one. The list must hold at least one
// endpoint, since current_ indexes it and wraps around at its size.
Client::Client(std::vector<std::string> endpoints, Tls tls, long timeoutMs)
    : endpoints_(std::move(endpoints)), tls_(std::move(tls)), timeoutMs_(timeoutMs) {
    GlobalInit();
    for (std::string& endpoint : endpoints_)
        while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    easy_ = curl_easy_init();
}

Client::~Client() {
    curl_easy_cleanup(easy_);
}

void Client::SetCommon(CURL* easy) const {
    // Keeps libcurl from using signals for its timeouts, which would affect the whole process.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Connecting gets at most one second, or less when the whole timeout is shorter: 3000 gives
    // 1000, 500 stays 500. A dead host then delays the move to the next member less.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeoutMs_, 1000L));
    // Nothing but the members named: no proxy from the environment.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    if (!tls_.cacert.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, tls_.cacert.c_str());
    if (!tls_.cert.empty()) curl_easy_setopt(easy, CURLOPT_SSLCERT, tls_.cert.c_str());
    if (!tls_.key.empty()) curl_easy_setopt(easy, CURLOPT_SSLKEY, tls_.key.c_str());
}

Status Client::CallOne(const std::string& endpoint, const std::string& path,
                       const std::string& body, json& reply) {
    std::string got;
    // The reset drops every option of the previous call, including its pointer to a dead local
    // buffer, but keeps open connections for reuse. SetCommon must therefore come after it, each
    // time.
    curl_easy_reset(easy_);
    SetCommon(easy_);
    std::string url = endpoint + path;
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    // libcurl keeps this pointer without copying the text, so body must outlive curl_easy_perform.
    // The URL, by contrast, is copied.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, timeoutMs_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &got);
    CURLcode rc = curl_easy_perform(easy_);
    if (rc != CURLE_OK) return {Fault::Unreachable, endpoint + ": " + curl_easy_strerror(rc)};
    long http = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &http);
    // With exceptions turned off, bad JSON yields a discarded value, which the next check catches.
    reply = json::parse(got, nullptr, false);
    if (reply.is_discarded() || !reply.is_object())
        return {Fault::Unreachable,
                endpoint + ": not a JSON reply (HTTP " + std::to_string(http) + ")"};
    // A 200 alone is not enough: a reply that carries "error" is a failure too.
    if (http == 200 && !reply.contains("error")) return {};
    int code = static_cast<int>(Int(reply, "code"));
    auto error = reply.find("error");
    std::string why = endpoint + ": " +
                      (error != reply.end() && error->is_string() ? error->get<std::string>()
                                                                  : "HTTP " + std::to_string(http));
    // Compaction is tested before the HTTP status, so it reaches the caller as such and is not
    // retried on other members.
    if (code == kOutOfRange) return {Fault::Compacted, why};
    if (code == kUnavailable || code == kDeadlineExceeded || http >= 500)
        return {Fault::Unreachable, why};
    return {Fault::Refused, why};
}

// Tries each member at most once. With three members and current_ at 2, the order is 2, 0, 1. The
// member that answers stays current for the next call; if all fail, current_ is back where it
// began and status holds the last failure.
Status Client::Call(const std::string& path, const json& request, json& reply) {
    std::string body = request.dump();
    Status status;
    for (size_t tried = 0; tried < endpoints_.size(); ++tried) {
        try {
            status = CallOne(endpoints_[current_], path, body, reply);
        } catch (const json::exception&) {
            status = {Fault::Unreachable, endpoints_[current_] + ": not an etcd reply"};
        }
        if (status.fault != Fault::Unreachable) return status;
        current_ = (current_ + 1) % endpoints_.size();
    }
    return status;
}

Status Client::Range(const std::string& key, const std::string& end, int64_t atRevision,
                     std::vector<KeyValue>& out, int64_t& revision, int64_t minModRevision,
                     bool keysOnly) {
    // Revisions and other int64 values are sent as strings, as the JSON mapping of protobuf has
    // them. A revision of 0 is left out, and etcd then reads the current state.
    json request = {{"key", Base64(key)}, {"range_end", Base64(end)}};
    if (atRevision > 0) request["revision"] = std::to_string(atRevision);
    if (minModRevision > 0) request["min_mod_revision"] = std::to_string(minModRevision);
    if (keysOnly) request["keys_only"] = true;
    json reply;
    Status status = Call("/v3/kv/range", request, reply);
    if (!status) return status;
    revision = Int(reply.value("header", json::object()), "revision");
    // Cleared only once the call has succeeded, so a failed call leaves out as it was. A reply
    // without "kvs" means that no key matched, and gives an empty list.
    out.clear();
    for (const json& kv : reply.value("kvs", json::array())) {
        out.emplace_back();
        if (!ReadKeyValue(kv, out.back())) return {Fault::Refused, "a key that is not base64"};
    }
    return status;
}

Status Client::Put(const std::string& key, const std::string& value, int64_t lease) {
    json request = {{"key", Base64(key)}, {"value", Base64(value)}};
    if (lease != 0) request["lease"] = std::to_string(lease);
    json reply;
    return Call("/v3/kv/put", request, reply);
}

// An empty end is left out of the request, and etcd then deletes the one key alone. On failure
// deleted is 0, the same as when nothing matched, so the Status must be checked first.
Status Client::Delete(const std::string& key, const std::string& end, int64_t& deleted) {
    json request = {{"key", Base64(key)}};
    if (!end.empty()) request["range_end"] = Base64(end);
    json reply;
    Status status = Call("/v3/kv/deleterange", request, reply);
    deleted = status ? Int(reply, "deleted") : 0;
    return status;
}

Status Client::LeaseGrant(int64_t ttlSeconds, int64_t& lease) {
    json reply;
    Status status = Call("/v3/lease/grant", {{"TTL", std::to_string(ttlSeconds)}}, reply);
    if (!status) return status;
    lease = Int(reply, "ID");
    // 0 stands for "no lease" in Put, so a reply without an ID cannot count as a grant.
    if (lease == 0) return {Fault::Refused, reply.value("error", "no lease granted")};
    return status;
}

// Renews the lease once per call. An expired lease is a success with ttl 0; a failed call also
// sets ttl to 0, so only the Status tells the two apart.
Status Client::LeaseKeepAlive(int64_t lease, int64_t& ttl) {
    json reply;
    Status status = Call("/v3/lease/keepalive", {{"ID", std::to_string(lease)}}, reply);
    // The gateway answers a stream call with {"result": ...}.
    ttl = status ? Int(reply.value("result", json::object()), "TTL") : 0;
    return status;
}

Status Client::LeaseRevoke(int64_t lease) {
    json reply;
    return Call("/v3/lease/revoke", {{"ID", std::to_string(lease)}}, reply);
}

// Only prepares the stream: nothing is sent before the first Poll, so a good status here does not
// mean that the member answered. It uses the current member and does not try others; after a
// failure the caller picks the next one with MoveOn.
std::unique_ptr<Watch> Client::OpenWatch(const std::vector<WatchRange>& ranges, Status& status) {
    std::unique_ptr<Watch> watch(new Watch);
    // Several create requests in one body: one stream, several watchers.
    for (size_t i = 0; i < ranges.size(); ++i) {
        // The start revision is inclusive: to follow on from a Range read at revision 41, pass 42.
        // With 0 the watcher starts from now.
        json create = {{"key", Base64(ranges[i].key)},
                       {"range_end", Base64(ranges[i].end)},
                       {"start_revision", std::to_string(ranges[i].startRevision)},
                       {"watch_id", std::to_string(i)},
                       {"progress_notify", true}};
        watch->body_ += json{{"create_request", create}}.dump();
    }
    watch->endpoint_ = Endpoint();
    watch->easy_ = curl_easy_init();
    watch->multi_ = curl_multi_init();
    if (watch->easy_ == nullptr || watch->multi_ == nullptr) {
        status = {Fault::Unreachable, "cannot set up libcurl"};
        // The destructor of watch frees whichever of the two handles was made.
        return nullptr;
    }
    SetCommon(watch->easy_);
    std::string url = watch->endpoint_ + "/v3/watch";
    curl_easy_setopt(watch->easy_, CURLOPT_URL, url.c_str());
    // The text lives in the Watch because libcurl does not copy it; body_ must stay unchanged
    // while the transfer runs. No overall timeout is set, as the stream is meant to stay open.
    curl_easy_setopt(watch->easy_, CURLOPT_POSTFIELDS, watch->body_.c_str());
    curl_easy_setopt(watch->easy_, CURLOPT_POSTFIELDSIZE, static_cast<long>(watch->body_.size()));
    curl_easy_setopt(watch->easy_, CURLOPT_WRITEFUNCTION, Watch::OnData);
    curl_easy_setopt(watch->easy_, CURLOPT_WRITEDATA, watch.get());
    // A member that has lost its leader ends the stream rather than keep it
    // silent.
    watch->headers_ = curl_slist_append(nullptr, "Grpc-Metadata-hasleader: true");
    curl_easy_setopt(watch->easy_, CURLOPT_HTTPHEADER, watch->headers_);
    // A member that stops answering without closing: the keepalive probes
    // of TCP notice it.
    curl_easy_setopt(watch->easy_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(watch->easy_, CURLOPT_TCP_KEEPIDLE, 2L);
    curl_easy_setopt(watch->easy_, CURLOPT_TCP_KEEPINTVL, 1L);
    curl_multi_add_handle(watch->multi_, watch->easy_);
    status = {};
    return watch;
}

Watch::~Watch() {
    // The easy handle leaves the multi handle before either is freed, and the header list goes
    // last because the transfer refers to it until then.
    if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
}

// Runs inside curl_multi_perform, so on the thread that calls Poll. A chunk may end in the middle
// of a line, which is why nothing is parsed here.
size_t Watch::OnData(char* data, size_t size, size_t count, void* self) {
    static_cast<Watch*>(self)->pending_.append(data, size * count);
    return size * count;
}

// The gateway writes one JSON object per line.
bool Watch::TakeLines(std::vector<Response>& out, Status& status) {
    // Takes complete lines only. With "A\nB\nC" pending, A and B are parsed, start ends at 4, and
    // C waits for the rest of its line.
    size_t start = 0;
    for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
        json line =
            json::parse(pending_.begin() + static_cast<std::ptrdiff_t>(start),
                        pending_.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
        if (line.is_discarded() || !line.is_object()) continue;
        if (line.contains("error")) {
            json error = line["error"];
            status = {
                Fault::Unreachable,
                endpoint_ + ": " +
                    (error.is_object() ? error.value("message", error.dump()) : error.dump())};
            pending_.clear();
            return false;
        }
        const json result = line.value("result", json::object());
        Response response;
        response.watchId = Int(result, "watch_id");
        response.revision = Int(result.value("header", json::object()), "revision");
        response.compactRevision = Int(result, "compact_revision");
        response.created = result.value("created", false);
        response.canceled = result.value("canceled", false);
        response.cancelReason = result.value("cancel_reason", "");
        for (const json& event : result.value("events", json::array())) {
            Event e;
            // PUT is the zero value of the enum, which the gateway leaves out, so an event without
            // a type is a put.
            e.deleted = event.value("type", "PUT") == "DELETE";
            if (!ReadKeyValue(event.value("kv", json::object()), e.kv)) {
                status = {Fault::Refused, endpoint_ + ": an event that is not base64"};
                return false;
            }
            response.events.push_back(std::move(e));
        }
        out.push_back(std::move(response));
    }
    pending_.erase(0, start);
    return true;
}

bool Watch::Poll(int timeoutMs, std::vector<Response>& out, Status& status) {
    int running = 0;
    curl_multi_perform(multi_, &running);
    // What that call read is not waited for again.
    if (running > 0 && pending_.find('\n') == std::string::npos) {
        curl_multi_poll(multi_, nullptr, 0, timeoutMs, nullptr);
        curl_multi_perform(multi_, &running);
    }
    try {
        // Lines are taken before the end of the stream is looked at, so responses that arrived
        // just before it still reach out, even though Poll then returns false.
        if (!TakeLines(out, status)) return false;
    } catch (const json::exception&) {
        status = {Fault::Unreachable, endpoint_ + ": not an etcd watch response"};
        return false;
    }
    if (running > 0) return true;
    int left = 0;
    CURLcode rc = CURLE_OK;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left))
        if (message->msg == CURLMSG_DONE) rc = message->data.result;
    // Even an orderly close counts as Unreachable, since a watch is not expected to finish by
    // itself.
    status = {Fault::Unreachable,
              endpoint_ + ": watch ended: " + (rc == CURLE_OK ? "closed" : curl_easy_strerror(rc))};
    return false;
}

}  // namespace etcd
