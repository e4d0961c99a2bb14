#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/ipc/control_frames.h"
#include "platform/ipc/peer_process.h"

namespace tessarine {

// The epoll set of a listener, shared with its connections so that a reply
// sent after the listener has gone never touches a reused descriptor.
class ControlEventSet {
public:
    ControlEventSet();
    ~ControlEventSet();
    ControlEventSet(const ControlEventSet&) = delete;
    ControlEventSet& operator=(const ControlEventSet&) = delete;
    int fd() const noexcept { return fd_; }

private:
    int fd_;
};

// One accepted connection of a control listener. At most one request of a
// connection is handled at a time, besides those set aside: the listener
// stops reading it until that request's reply has been sent or dropped, or
// the connection closed.
class ControlConnection {
public:
    ControlConnection(int socket, PeerCredentials peer, std::shared_ptr<ControlEventSet> events = nullptr);
    ~ControlConnection();
    ControlConnection(const ControlConnection&) = delete;
    ControlConnection& operator=(const ControlConnection&) = delete;

    const PeerCredentials& peer() const noexcept { return peer_; }
    // Safe from any thread and never blocks: a peer that does not take the
    // reply at once is closed and the reply dropped. Reading resumes after.
    void reply(uint64_t id, std::vector<uint8_t> data);
    // Lets the request in hand go without a reply; reading resumes.
    void leaveUnanswered() { resumeReading(); }
    // Reads on while the request in hand, `id`, waits for its answer; that
    // reply, when it goes, leaves reading as it is. The handler bounds how
    // many requests of a connection wait like this.
    void setAside(uint64_t id);
    // Ends the connection: the peer reads end of file.
    void close();
    // The peer has closed its end (or the connection was ended here).
    bool peerGone() const;

private:
    friend class ControlListener;
    void resumeReading();
    bool takeAside(uint64_t id);
    int socket_;
    PeerCredentials peer_;
    std::shared_ptr<ControlEventSet> events_;
    std::mutex asideLock_;
    std::vector<uint64_t> aside_;
};

// What a listener allows; a connection over a limit is closed when accepted.
struct ControlLimits {
    size_t connectionsPerUser = 16;
    size_t connections = 256;
    // A connection that sends no frame for this long is closed.
    std::chrono::milliseconds idleTimeout{30'000};
    // Descriptors that are always left free for the rest of the process.
    size_t descriptorReserve = 64;
};

enum class ControlRefusal { userLimit, totalLimit, descriptors };
const char* caseName(ControlRefusal refusal) noexcept;

// A SOCK_SEQPACKET listener at a path. Every connection first gets the hello;
// each well-formed request goes to `request`; a malformed, truncated or
// over-long datagram ends the connection. One thread accepts and reads every
// connection, so the handlers must not block: a connection costs no thread of
// its own and a request no hand-over between threads. Each request must end
// in one reply or a close, or its connection is never read again.
class ControlListener {
public:
    struct Handlers {
        // False closes the connection before anything is sent to it.
        std::function<bool(const std::shared_ptr<ControlConnection>&)> accept;
        std::function<void(const std::shared_ptr<ControlConnection>&, ControlRequest)> request;
        std::function<void(const std::shared_ptr<ControlConnection>&)> ended;
        // A connection closed at accept for a limit (optional).
        std::function<void(const PeerCredentials&, ControlRefusal)> refused;
    };

    // Binds and listens (socket mode 0666); answers 0 or an error number.
    int listen(const std::string& path, ControlHello hello, Handlers handlers, ControlLimits limits = {});
    // Ends every connection (each gets `ended`) and stops listening; waits for
    // the loop thread only, which never blocks.
    ~ControlListener();

private:
    struct Entry {
        std::shared_ptr<ControlConnection> connection;
        std::chrono::steady_clock::time_point lastFrame;
    };

    void run();
    void acceptOne();
    std::optional<ControlRefusal> refusalFor(const PeerCredentials& peer);
    bool descriptorsLeft();
    void endGoneConnections(std::optional<uint32_t> uid);
    void endIdleConnections();
    void readFrom(int socket, uint32_t events);
    void end(int socket);
    void pauseAccepting();

    int socket_ = -1;
    std::shared_ptr<ControlEventSet> events_;
    int wake_[2] = {-1, -1};
    ControlHello hello_;
    Handlers handlers_;
    ControlLimits limits_;
    std::thread loop_;
    // Touched only by the loop thread.
    std::unordered_map<int, Entry> connections_;
    std::unordered_map<uint32_t, size_t> perUser_;
    std::chrono::steady_clock::time_point lastSweep_{};
    std::optional<std::chrono::steady_clock::time_point> acceptingPausedUntil_;
    std::chrono::steady_clock::time_point descriptorsMeasuredAt_{};
    size_t openAtMeasure_ = 0;
    size_t connectionsAtMeasure_ = 0;
    size_t descriptorLimit_ = 0;
};

// The client end: connects, reads the hello, sends requests and waits for
// replies with a deadline.
class ControlClientChannel {
public:
    ~ControlClientChannel();
    // Answers 0 or an error number; the server's peer credentials are kept.
    int connect(const std::string& path);
    const PeerCredentials& peer() const noexcept { return peer_; }
    // Waits for the hello; none when it does not come in time or is malformed.
    std::optional<ControlHello> readHello(int timeoutMilliseconds);
    bool send(const ControlRequest& request);
    // `woken`: `wakeDescriptor` became readable before anything came (the
    // caller's clock moved: it looks whether its time is up).
    enum class Wait { reply, timedOut, ended, malformed, woken };
    // The hello, within the time; `reply` when it came.
    Wait readHello(int timeoutMilliseconds, ControlHello& hello, int wakeDescriptor);
    // The next reply, within the time.
    Wait readReply(int timeoutMilliseconds, ControlReply& reply, int wakeDescriptor = -1);

private:
    Wait readFrame(int timeoutMilliseconds, std::vector<uint8_t>& frame, int wakeDescriptor = -1);
    int socket_ = -1;
    PeerCredentials peer_;
};

}  // namespace tessarine
