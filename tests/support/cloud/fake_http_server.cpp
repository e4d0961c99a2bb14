/*
 * Answers HTTP requests on the loopback address from scripts, or with deliberately broken raw
 * bytes, so that client code meets known replies. In the scripted server the library's worker
 * threads call one handler, which logs the request, picks an answer from the route's script, the
 * responder or a 404, and hands the body to the library, held back to a rate when one is set.
 * Scripts, pace and responder change under the same mutex the workers take. The raw server runs
 * one thread over a listening socket until a byte on a pipe ends it.
 */
#include "tests/support/cloud/fake_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "tests/support/cloud/test_certificates.h"
#include "tests/support/temporary_folder.h"

namespace tessarine::testing {

// Names compare without regard to case, as in HTTP. The first match wins when a field repeats, and
// nullopt keeps an absent field apart from an empty one.
std::optional<std::string> FakeHTTPRequest::header(const std::string& name) const {
    for (const auto& [field, value] : headers) {
        if (::strcasecmp(field.c_str(), name.c_str()) == 0) return value;
    }
    return std::nullopt;
}

// Counts the connections the server hands to its worker threads.
class CountingTaskQueue final : public httplib::TaskQueue {
public:
    // The library queues one task per connection, not per request, and a connection kept alive
    // holds its worker, so a ninth open one waits.
    explicit CountingTaskQueue(std::atomic<size_t>& accepts) : pool_(8), accepts_(accepts) {}
    void enqueue(std::function<void()> task) override {
        ++accepts_;
        pool_.enqueue(std::move(task));
    }
    void shutdown() override { pool_.shutdown(); }

private:
    httplib::ThreadPool pool_;
    std::atomic<size_t>& accepts_;
};

// Empty items are kept: "a=1&b" gives ("a", "1") and ("b", ""), "a=1&" ends with an empty pair,
// and an empty text gives one empty pair. Splitting comes before decoding, so an encoded "&" or
// "=" stays within its item.
FakeHTTPFields decodeFakeFormItems(const std::string& text) {
    FakeHTTPFields items;
    size_t at = 0;
    while (at <= text.size()) {
        const size_t end = std::min(text.find('&', at), text.size());
        const std::string item = text.substr(at, end - at);
        const size_t equals = item.find('=');
        items.emplace_back(
            httplib::detail::decode_url(item.substr(0, equals), true),
            equals == std::string::npos ? std::string() : httplib::detail::decode_url(item.substr(equals + 1), true));
        at = end + 1;
    }
    return items;
}

// `lock` guards the routes, counts, log, responder, pace and `keepBodies`, which workers and the
// test's thread share; `accepts` is atomic instead.
struct FakeHTTPServer::Impl {
    explicit Impl(bool tls) {
        if (!tls) {
            server = std::make_unique<httplib::Server>();
            return;
        }
        const TestCertificates certificates = makeTestCertificates();
        std::ofstream(folder.file("authority.pem")) << certificates.authorityPEM;
        server = std::make_unique<httplib::SSLServer>(certificates.leaf.get(), certificates.leafKey.get());
    }

    TemporaryFolder folder;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    mutable std::mutex lock;
    std::map<std::string, std::vector<FakeHTTPAnswer>> routes;
    std::map<std::string, size_t> served;
    std::vector<FakeHTTPRequest> log;
    bool keepBodies = true;
    std::atomic<size_t> accepts = 0;

    FakeHTTPResponder responder;
    std::chrono::milliseconds paceLatency{0};
    uint64_t paceBytesPerSecond = 0;

    // The route key is the method and the decoded path without the query, so a script for "/a"
    // also answers "/a?x=1". An empty script falls through to the responder.
    FakeHTTPAnswer next(const httplib::Request& request) {
        const size_t mark = request.target.find('?');
        FakeHTTPRequest entry{request.method, request.path, request.target, {}, {}, request.body, request.remote_port};
        // httplib keeps query items in a multimap; the target keeps their order.
        if (mark != std::string::npos) entry.query = decodeFakeFormItems(request.target.substr(mark + 1));
        for (const auto& [name, value] : request.headers) entry.headers.emplace_back(name, value);
        for (const auto& [name, part] : request.files)
            entry.parts.push_back({part.name, part.filename, part.content_type, part.content});
        // Copied under the lock but called after its release: a responder may then call script()
        // or requests() on this server, which would otherwise deadlock, and a slow one holds up no
        // other request.
        FakeHTTPResponder respond;
        {
            std::lock_guard guard(lock);
            if (keepBodies) {
                log.push_back(entry);
            } else {
                // Leaves out the body and the multipart parts; the responder still gets the full
                // entry.
                log.push_back(
                    {entry.method, entry.path, entry.target, entry.query, entry.headers, {}, entry.remotePort});
            }
            const std::string key = request.method + " " + request.path;
            const auto route = routes.find(key);
            if (route != routes.end() && !route->second.empty()) {
                size_t& index = served[key];
                // With two answers, successive requests get index 0, 1, then min(2, 1) = 1 from
                // there on. The copy is made under the lock, since script() may replace the list.
                const FakeHTTPAnswer answer = route->second[std::min(index, route->second.size() - 1)];
                ++index;
                return answer;
            }
            respond = responder;
        }
        if (respond) {
            if (std::optional<FakeHTTPAnswer> answer = respond(entry)) return std::move(*answer);
        }
        return FakeHTTPAnswer{404, {}, "no such route"};
    }

    // Holds a body's writes back to a rate, from its first write on.
    struct Pacer {
        uint64_t bytesPerSecond = 0;
        std::optional<std::chrono::steady_clock::time_point> start{};
        uint64_t sent = 0;

        // After each step of at most 65536 bytes, sleeps until the total so far is due. At 131072
        // bytes per second the first step is due 0.5 s after the start, the second at 1 s.
        // Counting from `start` keeps time spent in sink.write from adding to the wait. False
        // means the sink refused the bytes.
        bool write(httplib::DataSink& sink, const char* data, size_t length) {
            if (bytesPerSecond == 0) return sink.write(data, length);
            if (!start) start = std::chrono::steady_clock::now();
            for (size_t done = 0; done < length;) {
                const size_t step = std::min<size_t>(length - done, 65536);
                if (!sink.write(data + done, step)) return false;
                done += step;
                sent += step;
                std::this_thread::sleep_until(*start + std::chrono::nanoseconds(sent * 1000000000 / bytesPerSecond));
            }
            return true;
        }
    };

    // Only sets up the response: the library calls the body providers after this returns, so they
    // capture copies or shared pointers. With a shared body the chunk, pause and cut settings have
    // no effect.
    void answer(const httplib::Request& request, httplib::Response& response) {
        const FakeHTTPAnswer scripted = next(request);
        std::chrono::milliseconds latency;
        uint64_t rate;
        {
            std::lock_guard guard(lock);
            latency = paceLatency;
            rate = paceBytesPerSecond;
        }
        std::this_thread::sleep_for(latency + scripted.delayBeforeFirstByte);
        // Shared, because the library may copy the provider and call it repeatedly, while start
        // time and byte total must carry over between calls.
        const auto pacer = std::make_shared<Pacer>(Pacer{rate});
        response.status = scripted.status;
        bool ownRange = false;
        for (const auto& [name, value] : scripted.headers) {
            if (::strcasecmp(name.c_str(), "Content-Range") == 0) ownRange = true;
            if (::strcasecmp(name.c_str(), "Content-Type") != 0) response.set_header(name, value);
        }
        // A scripted Content-Range stands alone: the library would add its own.
        if (ownRange) const_cast<httplib::Request&>(request).ranges.clear();
        std::string type = "application/octet-stream";
        for (const auto& [name, value] : scripted.headers) {
            if (::strcasecmp(name.c_str(), "Content-Type") == 0) type = value;
        }
        if (scripted.sharedBody) {
            response.set_content_provider(
                scripted.sharedBody->size(), type,
                [body = scripted.sharedBody, pacer](size_t offset, size_t length, httplib::DataSink& sink) {
                    return pacer->write(sink, body->data() + offset, length);
                });
            return;
        }
        const bool streamed = scripted.chunked || scripted.chunkBytes > 0 || scripted.cutAfter || ownRange;
        if (!streamed && rate > 0) {
            // The library may serve a range of it: the provider writes what it asks for.
            response.set_content_provider(scripted.body.size(), type,
                                          [body = std::make_shared<const std::string>(scripted.body), pacer](
                                              size_t offset, size_t length, httplib::DataSink& sink) {
                                              return pacer->write(sink, body->data() + offset, length);
                                          });
            return;
        }
        if (!streamed) {
            response.set_content(scripted.body, type);
            return;
        }
        // Each call sends one step from `offset`. For a 10-byte body with chunkBytes 3 and
        // cutAfter 4, offset 0 sends 3 bytes, offset 3 sends min(3, 1) = 1, and offset 4 returns
        // false. A cutAfter beyond the body's size cuts nothing.
        auto provider = [scripted, pacer](size_t offset, httplib::DataSink& sink) {
            const size_t limit = std::min(scripted.body.size(), scripted.cutAfter.value_or(scripted.body.size()));
            if (offset >= limit) {
                if (offset < scripted.body.size()) return false;  // the cut: the connection drops
                if (scripted.chunked) sink.done();
                return true;
            }
            if (offset > 0 && scripted.pause.count() > 0) std::this_thread::sleep_for(scripted.pause);
            const size_t step =
                scripted.chunkBytes == 0 ? limit - offset : std::min(scripted.chunkBytes, limit - offset);
            return pacer->write(sink, scripted.body.data() + offset, step);
        };
        if (scripted.chunked) {
            // Offsets of a chunked provider are the bytes written so far.
            response.set_chunked_content_provider(
                type, [provider](size_t offset, httplib::DataSink& sink) { return provider(offset, sink); });
        } else {
            // The full body size is announced even when cutAfter is set, so the client can tell
            // that the body ended early.
            response.set_content_provider(
                scripted.body.size(), type,
                [provider](size_t offset, size_t, httplib::DataSink& sink) { return provider(offset, sink); });
        }
    }
};

// Handlers are set and the port is bound before the listening thread starts, since requests may
// arrive from then on. Waiting for is_running() lets a stop() right after construction find a
// running server.
FakeHTTPServer::FakeHTTPServer(Transport transport)
    : impl_(std::make_unique<Impl>(transport == Transport::tls)), tls_(transport == Transport::tls) {
    Impl& impl = *impl_;
    impl.server->new_task_queue = [&impl] { return new CountingTaskQueue(impl.accepts); };
    impl.server->set_keep_alive_max_count(1000);
    // Without it a small answer's body waits for the client's delayed acknowledgement of its header.
    impl.server->set_tcp_nodelay(true);
    const auto handler = [&impl](const httplib::Request& request, httplib::Response& response) {
        impl.answer(request, response);
    };
    for (const char* pattern : {".*"}) {
        // The library sends HEAD requests to the GET handlers too; next() then looks up a "HEAD"
        // route.
        impl.server->Get(pattern, handler);
        impl.server->Post(pattern, handler);
        impl.server->Put(pattern, handler);
        impl.server->Patch(pattern, handler);
        impl.server->Delete(pattern, handler);
    }
    port_ = impl.server->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("no loopback port for the fake server");
    impl.thread = std::thread([&impl] { impl.server->listen_after_bind(); });
    while (!impl.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stop() makes listen_after_bind() return. The join must come before Impl goes, because the
// workers use its members and destroying a joinable thread ends the program.
FakeHTTPServer::~FakeHTTPServer() {
    impl_->server->stop();
    impl_->thread.join();
}

void FakeHTTPServer::script(const std::string& method, const std::string& path, std::vector<FakeHTTPAnswer> answers) {
    std::lock_guard guard(impl_->lock);
    const std::string key = method + " " + path;
    impl_->routes[key] = std::move(answers);
    impl_->served[key] = 0;
}

void FakeHTTPServer::pace(std::chrono::milliseconds latency, uint64_t bytesPerSecond) {
    std::lock_guard guard(impl_->lock);
    impl_->paceLatency = latency;
    impl_->paceBytesPerSecond = bytesPerSecond;
}

void FakeHTTPServer::keepBodies(bool keep) {
    std::lock_guard guard(impl_->lock);
    impl_->keepBodies = keep;
}

void FakeHTTPServer::respond(FakeHTTPResponder responder) {
    std::lock_guard guard(impl_->lock);
    impl_->responder = std::move(responder);
}

std::string FakeHTTPServer::url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::string FakeHTTPServer::otherHostURL(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://localhost:" + std::to_string(port_) + path;
}

std::string FakeHTTPServer::authorityFile() const { return impl_->folder.file("authority.pem"); }

std::vector<FakeHTTPRequest> FakeHTTPServer::requests() const {
    std::lock_guard guard(impl_->lock);
    return impl_->log;
}

size_t FakeHTTPServer::accepts() const noexcept { return impl_->accepts; }

namespace {

// The zeroed address asks for port 0, so the kernel picks a free one and getsockname() reads it
// back. The socket is not listening yet, and the caller owns it.
int loopbackListener(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no loopback socket");
    port = ntohs(address.sin_port);
    return fd;
}

// Searches everything read so far, so a blank line split across two reads is still found. Returns
// early when the peer closes or the read fails.
void readRequestHead(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        head.append(buffer, size_t(got));
    }
}

void sendAll(int fd, const std::string& bytes) {
    // Without MSG_NOSIGNAL a client that has already closed could raise SIGPIPE and end the test
    // process.
    [[maybe_unused]] const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

}  // namespace

// The kernel gave out this port as free, and closing the socket leaves it without a listener until
// another socket takes it.
int closedLoopbackPort() {
    int port = 0;
    ::close(loopbackListener(port));
    return port;
}

FakeRawServer::FakeRawServer(Behaviour behaviour) : behaviour_(behaviour) {
    listener_ = loopbackListener(port_);
    if (::listen(listener_, 16) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("no raw server");
    thread_ = std::thread([this] { serve(); });
}

// The byte wakes serve() from a poll() without timeout. Descriptors are closed only after the
// join, as the thread uses them and `held_` until then.
FakeRawServer::~FakeRawServer() {
    [[maybe_unused]] const ssize_t woken = ::write(wake_[1], "x", 1);
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string FakeRawServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FakeRawServer::serve() {
    pollfd waits[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (::poll(waits, 2, -1) >= 0 && waits[1].revents == 0) {
        if (waits[0].revents == 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++accepts_;
        readRequestHead(fd);
        switch (behaviour_) {
            case Behaviour::closeWithoutAnswer:
                break;
            case Behaviour::garbage:
                sendAll(fd, "\x01\x02 this is no answer \xff\r\n\r\n");
                break;
            case Behaviour::dropMidBody:
                sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
                break;
            case Behaviour::silence:
                // Kept open until the destructor, so the client waits instead of seeing a close;
                // `continue` goes on with the outer loop, past the close below.
                held_.push_back(fd);
                continue;
        }
        ::close(fd);
    }
}

}  // namespace tessarine::testing
