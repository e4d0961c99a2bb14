#pragma once

// Loopback HTTP servers for the cloud tests: a scripted server on
// 127.0.0.1:0 that logs every request, and a raw-socket server for answers no
// HTTP library would give. Nothing here reaches beyond the loopback address.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessarine::testing {

using FakeHTTPFields = std::vector<std::pair<std::string, std::string>>;

// One scripted answer.
struct FakeHTTPAnswer {
    FakeHTTPAnswer(int status = 200, FakeHTTPFields headers = {}, std::string body = {})
        : status(status), headers(std::move(headers)), body(std::move(body)) {}

    int status = 200;
    FakeHTTPFields headers;
    std::string body;
    // Served instead of body, without copying it (large files).
    std::shared_ptr<const std::string> sharedBody;
    std::chrono::milliseconds delayBeforeFirstByte{0};
    // Sent without a length, in chunks of chunkBytes (all at once when 0).
    bool chunked = false;
    size_t chunkBytes = 0;
    std::chrono::milliseconds pause{0};  // between chunks
    // The connection is dropped after that many body bytes.
    std::optional<size_t> cutAfter;
};

// One part of a multipart/form-data body, as cpp-httplib's parser found it.
struct FakeHTTPPart {
    std::string name;
    std::string filename;
    std::string contentType;
    std::string content;
};

struct FakeHTTPRequest {
    std::string method;
    std::string path;      // decoded
    std::string target;    // path and query as sent
    FakeHTTPFields query;  // in the order sent
    FakeHTTPFields headers;
    std::string body;  // empty for a multipart/form-data body: see parts
    int remotePort = 0;
    std::vector<FakeHTTPPart> parts{};

    std::optional<std::string> header(const std::string& name) const;
};

// name=value items joined by "&", each decoded by cpp-httplib's form rules
// ("+" is a space), in order; an item without "=" has an empty value.
FakeHTTPFields decodeFakeFormItems(const std::string& text);

// What a fake answers to a request no script matches; nothing: 404.
using FakeHTTPResponder = std::function<std::optional<FakeHTTPAnswer>(const FakeHTTPRequest&)>;

class FakeHTTPServer {
public:
    enum class Transport { plain, tls };
    // TLS with a certificate authority of its own, trusted through authorityFile().
    explicit FakeHTTPServer(Transport transport = Transport::plain);
    ~FakeHTTPServer();
    FakeHTTPServer(const FakeHTTPServer&) = delete;
    FakeHTTPServer& operator=(const FakeHTTPServer&) = delete;

    // Answers of `method path`, one per request; the last one repeats. An
    // unscripted route answers what the responder gives, else 404.
    void script(const std::string& method, const std::string& path, std::vector<FakeHTTPAnswer> answers);
    // Answers requests of routes without a script (called on the server's threads).
    void respond(FakeHTTPResponder responder);

    int port() const noexcept { return port_; }
    // "http[s]://127.0.0.1:<port><path>"
    std::string url(const std::string& path) const;
    // The same server under the loopback name "localhost": another host to a
    // client, as a service's download host is.
    std::string otherHostURL(const std::string& path) const;
    // The PEM file of the authority that signed a TLS server's certificate.
    std::string authorityFile() const;
    std::vector<FakeHTTPRequest> requests() const;
    // Every later answer waits `latency` before its first byte, and its body
    // goes no faster than `bytesPerSecond` (0: as fast as it can).
    void pace(std::chrono::milliseconds latency, uint64_t bytesPerSecond);
    // When off, requests() holds no bodies (uploads of gigabytes).
    void keepBodies(bool keep);
    // Connections accepted so far.
    size_t accepts() const noexcept;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    bool tls_ = false;
};

// A socket server that answers every connection in one of a few broken ways.
class FakeRawServer {
public:
    enum class Behaviour {
        closeWithoutAnswer,  // reads the request, closes
        garbage,             // answers bytes that are no HTTP
        dropMidBody,         // promises 100 bytes, sends 10, closes
        silence,             // reads the request, never answers
    };
    explicit FakeRawServer(Behaviour behaviour);
    ~FakeRawServer();
    FakeRawServer(const FakeRawServer&) = delete;
    FakeRawServer& operator=(const FakeRawServer&) = delete;

    std::string url(const std::string& path) const;
    size_t accepts() const noexcept { return accepts_; }

private:
    void serve();

    Behaviour behaviour_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<size_t> accepts_ = 0;
    std::vector<int> held_;
    std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on.
int closedLoopbackPort();

}  // namespace tessarine::testing
