#pragma once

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

// One accepted connection of a control listener.
class ControlConnection {
public:
    ControlConnection(int socket, PeerCredentials peer);
    ~ControlConnection();
    ControlConnection(const ControlConnection&) = delete;
    ControlConnection& operator=(const ControlConnection&) = delete;

    const PeerCredentials& peer() const noexcept { return peer_; }
    // Safe from any thread; a connection that has ended drops the reply.
    void reply(uint64_t id, std::vector<uint8_t> data);
    // Ends the connection: the peer reads end of file.
    void close();
    // The peer has closed its end (or the connection was ended here).
    bool peerGone() const;

private:
    friend class ControlListener;
    std::mutex sendLock_;
    int socket_;
    PeerCredentials peer_;
};

// A SOCK_SEQPACKET listener at a path. Every connection first gets the hello;
// each well-formed request goes to `request`; a malformed, truncated or
// over-long datagram ends the connection. One thread accepts and reads every
// connection, so the handlers must not block: a connection costs no thread of
// its own and a request no hand-over between threads.
class ControlListener {
public:
    struct Handlers {
        // False closes the connection before anything is sent to it.
        std::function<bool(const std::shared_ptr<ControlConnection>&)> accept;
        std::function<void(const std::shared_ptr<ControlConnection>&, ControlRequest)> request;
        std::function<void(const std::shared_ptr<ControlConnection>&)> ended;
    };

    // Binds and listens (socket mode 0666); answers 0 or an error number.
    int listen(const std::string& path, ControlHello hello, Handlers handlers);
    // Ends every connection (each gets `ended`) and stops listening.
    ~ControlListener();

private:
    void run();
    void acceptOne();
    void readFrom(int socket);
    void end(int socket);

    int socket_ = -1;
    int events_ = -1;
    int wake_[2] = {-1, -1};
    ControlHello hello_;
    Handlers handlers_;
    std::thread loop_;
    // Touched only by the loop thread.
    std::unordered_map<int, std::shared_ptr<ControlConnection>> connections_;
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
