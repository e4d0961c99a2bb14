#include "platform/ipc/seqpacket_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessarine {
namespace {

bool socketAddress(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool sendFrame(int socket, const std::vector<uint8_t>& frame, int descriptor = -1) {
    iovec vector{const_cast<uint8_t*>(frame.data()), frame.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    if (descriptor >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
    }
    for (;;) {
        const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        return sent == ssize_t(frame.size());
    }
}

enum class Received { frame, ended, malformed };

// One datagram and the one descriptor that may come with it; more than one
// descriptor makes the datagram malformed (all of them are closed).
Received receiveFrame(int socket, std::vector<uint8_t>& frame,
                      std::shared_ptr<const PassedDescriptor>* passed = nullptr) {
    frame.resize(kMaximumControlFrame);
    iovec vector{frame.data(), frame.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received;
    do {
        received = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (received < 0 && errno == EINTR);
    std::vector<int> descriptors;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            descriptors.push_back(fd);
        }
    }
    const bool keep =
        passed && received > 0 && descriptors.size() == 1 && !(message.msg_flags & (MSG_TRUNC | MSG_CTRUNC));
    if (keep)
        *passed = std::make_shared<const PassedDescriptor>(descriptors.front());
    else
        for (int fd : descriptors) ::close(fd);
    if (received <= 0) return Received::ended;
    if (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC) || descriptors.size() > 1) return Received::malformed;
    frame.resize(size_t(received));
    return Received::frame;
}

enum class Readable { socket, woken, timedOut };

// The socket wins when both are readable: what came is read before the caller looks at its clock.
Readable waitReadable(int socket, int timeoutMilliseconds, int wakeDescriptor) {
    pollfd entries[2] = {{socket, POLLIN, 0}, {wakeDescriptor, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(entries, wakeDescriptor >= 0 ? 2 : 1, timeoutMilliseconds);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return Readable::timedOut;
        return entries[0].revents ? Readable::socket : Readable::woken;
    }
}

}  // namespace

ControlConnection::ControlConnection(int socket, PeerCredentials peer) : socket_(socket), peer_(peer) {}

ControlConnection::~ControlConnection() { ::close(socket_); }

void ControlConnection::reply(uint64_t id, std::vector<uint8_t> data) {
    const auto frame = encodeFrame(ControlReply{id, std::move(data)});
    std::lock_guard guard(sendLock_);
    sendFrame(socket_, frame);
}

void ControlConnection::close() { ::shutdown(socket_, SHUT_RDWR); }

bool ControlConnection::peerGone() const {
    pollfd entry{socket_, POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) < 0 || (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

int ControlListener::listen(const std::string& path, ControlHello hello, Handlers handlers) {
    sockaddr_un address;
    if (!socketAddress(path, address)) return ENAMETOOLONG;
    if (::pipe2(wake_, O_CLOEXEC) != 0) return errno;
    events_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (events_ < 0) return errno;
    // Non-blocking, so a client that gives up between the wake-up and accept4 cannot stall the loop.
    socket_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket_ < 0) return errno;
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return errno;
    if (::chmod(path.c_str(), 0666) != 0 || ::listen(socket_, 64) != 0) return errno;
    for (int fd : {socket_, wake_[0]}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (::epoll_ctl(events_, EPOLL_CTL_ADD, fd, &event) != 0) return errno;
    }
    hello_ = std::move(hello);
    handlers_ = std::move(handlers);
    loop_ = std::thread([this] { run(); });
    return 0;
}

ControlListener::~ControlListener() {
    if (wake_[1] >= 0) {
        const char stop = 1;
        [[maybe_unused]] ssize_t ignored = ::write(wake_[1], &stop, 1);
    }
    if (loop_.joinable()) loop_.join();
    for (int fd : {socket_, events_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
}

void ControlListener::run() {
    epoll_event ready[32];
    for (bool stopping = false; !stopping;) {
        const int count = ::epoll_wait(events_, ready, 32, -1);
        if (count < 0 && errno != EINTR) break;
        for (int i = 0; i < count; ++i) {
            const int fd = ready[i].data.fd;
            if (fd == wake_[0])
                stopping = true;
            else if (fd == socket_)
                acceptOne();
            else
                readFrom(fd);
        }
    }
    std::vector<int> open;
    for (const auto& [fd, connection] : connections_) open.push_back(fd);
    for (int fd : open) end(fd);
}

void ControlListener::acceptOne() {
    const int accepted = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) return;
    const auto peer = peerCredentials(accepted);
    if (!peer) {
        ::close(accepted);
        return;
    }
    auto connection = std::make_shared<ControlConnection>(accepted, *peer);
    if (!handlers_.accept(connection)) return;  // closed with its last reference
    if (!sendFrame(accepted, encodeFrame(hello_))) return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = accepted;
    if (::epoll_ctl(events_, EPOLL_CTL_ADD, accepted, &event) != 0) return;
    connections_.emplace(accepted, std::move(connection));
}

// One datagram per wake-up: the level-triggered loop comes back for the next.
void ControlListener::readFrom(int socket) {
    const auto found = connections_.find(socket);
    if (found == connections_.end()) return;
    const auto connection = found->second;
    std::vector<uint8_t> frame;
    std::shared_ptr<const PassedDescriptor> descriptor;
    if (receiveFrame(socket, frame, &descriptor) != Received::frame) return end(socket);
    auto request = decodeRequest(frame);
    if (!request) return end(socket);
    request->descriptor = std::move(descriptor);
    handlers_.request(connection, std::move(*request));
}

// The descriptor stays open (and out of reuse) until the connection's last
// reference goes, so it leaves the loop's set first.
void ControlListener::end(int socket) {
    const auto found = connections_.find(socket);
    if (found == connections_.end()) return;
    auto connection = std::move(found->second);
    connections_.erase(found);
    ::epoll_ctl(events_, EPOLL_CTL_DEL, socket, nullptr);
    connection->close();
    handlers_.ended(connection);
}

ControlClientChannel::~ControlClientChannel() {
    if (socket_ >= 0) ::close(socket_);
}

int ControlClientChannel::connect(const std::string& path) {
    sockaddr_un address;
    if (!socketAddress(path, address)) return ENAMETOOLONG;
    socket_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (socket_ < 0) return errno;
    if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return errno;
    const auto peer = peerCredentials(socket_);
    if (!peer) return EPROTO;
    peer_ = *peer;
    return 0;
}

ControlClientChannel::Wait ControlClientChannel::readFrame(int timeoutMilliseconds, std::vector<uint8_t>& frame,
                                                           int wakeDescriptor) {
    switch (waitReadable(socket_, timeoutMilliseconds, wakeDescriptor)) {
        case Readable::socket:
            break;
        case Readable::woken:
            return Wait::woken;
        case Readable::timedOut:
            return Wait::timedOut;
    }
    switch (receiveFrame(socket_, frame)) {
        case Received::frame:
            return Wait::reply;
        case Received::ended:
            return Wait::ended;
        case Received::malformed:
            break;
    }
    return Wait::malformed;
}

std::optional<ControlHello> ControlClientChannel::readHello(int timeoutMilliseconds) {
    ControlHello hello;
    if (readHello(timeoutMilliseconds, hello, -1) != Wait::reply) return std::nullopt;
    return hello;
}

ControlClientChannel::Wait ControlClientChannel::readHello(int timeoutMilliseconds, ControlHello& hello,
                                                           int wakeDescriptor) {
    std::vector<uint8_t> frame;
    const Wait wait = readFrame(timeoutMilliseconds, frame, wakeDescriptor);
    if (wait != Wait::reply) return wait;
    auto decoded = decodeHello(frame);
    if (!decoded) return Wait::malformed;
    hello = std::move(*decoded);
    return Wait::reply;
}

bool ControlClientChannel::send(const ControlRequest& request) {
    return sendFrame(socket_, encodeFrame(request), request.descriptor ? request.descriptor->fd() : -1);
}

ControlClientChannel::Wait ControlClientChannel::readReply(int timeoutMilliseconds, ControlReply& reply,
                                                           int wakeDescriptor) {
    std::vector<uint8_t> frame;
    const Wait wait = readFrame(timeoutMilliseconds, frame, wakeDescriptor);
    if (wait != Wait::reply) return wait;
    auto decoded = decodeReply(frame);
    if (!decoded) return Wait::malformed;
    reply = std::move(*decoded);
    return Wait::reply;
}

}  // namespace tessarine
