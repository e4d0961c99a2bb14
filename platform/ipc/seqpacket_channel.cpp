#include "platform/ipc/seqpacket_channel.h"

#include <fcntl.h>
#include <poll.h>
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

bool waitReadable(int socket, int timeoutMilliseconds) {
    pollfd entry{socket, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, timeoutMilliseconds);
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0;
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

int ControlListener::listen(const std::string& path, ControlHello hello, Handlers handlers) {
    sockaddr_un address;
    if (!socketAddress(path, address)) return ENAMETOOLONG;
    if (::pipe2(wake_, O_CLOEXEC) != 0) return errno;
    socket_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (socket_ < 0) return errno;
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return errno;
    if (::chmod(path.c_str(), 0666) != 0 || ::listen(socket_, 64) != 0) return errno;
    hello_ = std::move(hello);
    handlers_ = std::move(handlers);
    acceptor_ = std::thread([this] { acceptLoop(); });
    return 0;
}

ControlListener::~ControlListener() {
    if (wake_[1] >= 0) {
        const char stop = 1;
        [[maybe_unused]] ssize_t ignored = ::write(wake_[1], &stop, 1);
    }
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<Reader> readers;
    {
        std::lock_guard guard(readersLock_);
        for (auto& weak : connections_)
            if (auto connection = weak.lock()) connection->close();
        readers.swap(readers_);
    }
    for (auto& reader : readers) reader.thread.join();
    for (int fd : {socket_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
}

void ControlListener::acceptLoop() {
    for (;;) {
        pollfd entries[2] = {{socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (entries[1].revents) return;
        const int accepted = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) continue;
        const auto peer = peerCredentials(accepted);
        if (!peer) {
            ::close(accepted);
            continue;
        }
        auto connection = std::make_shared<ControlConnection>(accepted, *peer);
        if (!handlers_.accept(connection)) continue;  // closed with its last reference
        if (!sendFrame(accepted, encodeFrame(hello_))) continue;
        std::lock_guard guard(readersLock_);
        // Threads of connections that ended are joined here, so a long-lived
        // service keeps none of them.
        std::erase_if(readers_, [](Reader& reader) {
            if (!reader.done->load()) return false;
            reader.thread.join();
            return true;
        });
        std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
        connections_.push_back(connection);
        auto done = std::make_shared<std::atomic<bool>>(false);
        readers_.push_back({std::thread([this, connection, done] {
                                serve(connection);
                                done->store(true);
                            }),
                            done});
    }
}

void ControlListener::serve(std::shared_ptr<ControlConnection> connection) {
    std::vector<uint8_t> frame;
    std::shared_ptr<const PassedDescriptor> descriptor;
    while (receiveFrame(connection->socket_, frame, &descriptor) == Received::frame) {
        auto request = decodeRequest(frame);
        if (!request) break;
        request->descriptor = std::move(descriptor);
        descriptor.reset();
        handlers_.request(connection, std::move(*request));
    }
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

ControlClientChannel::Wait ControlClientChannel::readFrame(int timeoutMilliseconds, std::vector<uint8_t>& frame) {
    if (!waitReadable(socket_, timeoutMilliseconds)) return Wait::timedOut;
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
    std::vector<uint8_t> frame;
    if (readFrame(timeoutMilliseconds, frame) != Wait::reply) return std::nullopt;
    return decodeHello(frame);
}

bool ControlClientChannel::send(const ControlRequest& request) {
    return sendFrame(socket_, encodeFrame(request), request.descriptor ? request.descriptor->fd() : -1);
}

ControlClientChannel::Wait ControlClientChannel::readReply(int timeoutMilliseconds, ControlReply& reply) {
    std::vector<uint8_t> frame;
    const Wait wait = readFrame(timeoutMilliseconds, frame);
    if (wait != Wait::reply) return wait;
    auto decoded = decodeReply(frame);
    if (!decoded) return Wait::malformed;
    reply = std::move(*decoded);
    return Wait::reply;
}

}  // namespace tessarine
