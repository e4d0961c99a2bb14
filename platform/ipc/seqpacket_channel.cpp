/*
 * Carries control frames over Unix-domain sockets, with a listener at one end and a client channel
 * at the other. ControlListener::listen starts a thread whose epoll loop accepts peers, sends the
 * hello, reads requests and keeps the connection table, which is why the table has no lock.
 * Reading from a peer stops once a request has been decoded and starts again through
 * ControlConnection::reply or setAside. Shared pointers keep a connection's socket and the epoll
 * set open until their last user lets go. A client connects first, then reads the hello, and after
 * that sends requests and reads replies.
 */
#include "platform/ipc/seqpacket_channel.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tessarine {
namespace {

bool socketAddress(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    // The path must fit with its terminating zero: with Linux's 108-byte sun_path, 107 characters
    // pass and 108 do not. An empty path is refused too, as it would not name a file.
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// `flags` adds MSG_DONTWAIT where a full peer must not stall the sender.
bool sendFrame(int socket, const std::vector<uint8_t>& frame, int descriptor = -1, int flags = 0) {
    iovec vector{const_cast<uint8_t*>(frame.data()), frame.size()};
    // Aligned because the CMSG macros access this buffer through cmsghdr pointers.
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
        // MSG_NOSIGNAL turns a vanished peer into an ordinary error; without it SIGPIPE could end
        // the process.
        const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL | flags);
        if (sent < 0 && errno == EINTR) continue;
        return sent == ssize_t(frame.size());
    }
}

// `nothing`: a non-blocking socket had no datagram after all.
enum class Received { frame, ended, malformed, nothing };

// One datagram and the one descriptor that may come with it; more than one
// descriptor makes the datagram malformed (all of them are closed).
Received receiveFrame(int socket, std::vector<uint8_t>& frame,
                      std::shared_ptr<const PassedDescriptor>* passed = nullptr) {
    frame.resize(kMaximumControlFrame);
    iovec vector{frame.data(), frame.size()};
    // Room for four descriptors where one is allowed, so surplus ones can be counted and closed.
    // If even this is too small, the kernel sets MSG_CTRUNC.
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
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Received::nothing;
    std::vector<int> descriptors;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        // The length includes the header, so that is taken off first: 8 bytes of payload are two
        // 4-byte descriptors.
        const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            descriptors.push_back(fd);
        }
    }
    // The kernel has already installed the descriptors in this process, so each must either get an
    // owner or be closed. One is kept only if the caller asked for it and the datagram arrived
    // whole.
    const bool keep =
        passed && received > 0 && descriptors.size() == 1 && !(message.msg_flags & (MSG_TRUNC | MSG_CTRUNC));
    if (keep)
        *passed = std::make_shared<const PassedDescriptor>(descriptors.front());
    else
        for (int fd : descriptors) ::close(fd);
    // An empty datagram also reads as 0 bytes and is treated like the end of the connection.
    if (received <= 0) return Received::ended;
    // MSG_TRUNC marks a datagram larger than the buffer: of 16385 bytes only 16384 would arrive,
    // so the frame is rejected rather than decoded in part.
    if (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC) || descriptors.size() > 1) return Received::malformed;
    frame.resize(size_t(received));
    return Received::frame;
}

// The descriptors this process has open; none when even that cannot be read.
std::optional<size_t> openDescriptorCount() {
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder) return std::nullopt;
    size_t count = 0;
    while (const dirent* entry = ::readdir(folder))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(folder);
    return count - 1;  // the folder's own descriptor
}

enum class Readable { socket, woken, timedOut };

// The socket wins when both are readable: what came is read before the caller looks at its clock.
Readable waitReadable(int socket, int timeoutMilliseconds, int wakeDescriptor) {
    pollfd entries[2] = {{socket, POLLIN, 0}, {wakeDescriptor, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(entries, wakeDescriptor >= 0 ? 2 : 1, timeoutMilliseconds);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return Readable::timedOut;
        // Any event on the socket counts, including a hang-up or an error; the read that follows
        // then reports how it ended.
        return entries[0].revents ? Readable::socket : Readable::woken;
    }
}

}  // namespace

// A failed creation leaves fd_ negative, which listen checks before using the set.
ControlEventSet::ControlEventSet() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {}

ControlEventSet::~ControlEventSet() {
    if (fd_ >= 0) ::close(fd_);
}

// Takes over the socket, which the destructor closes. Sharing the event set lets resumeReading run
// even after the listener has dropped its own reference.
ControlConnection::ControlConnection(int socket, PeerCredentials peer, std::shared_ptr<ControlEventSet> events)
    : socket_(socket), peer_(peer), events_(std::move(events)) {}

ControlConnection::~ControlConnection() { ::close(socket_); }

// May be called from any thread. A peer whose queue is full is disconnected rather than waited
// for, since MSG_DONTWAIT makes the send fail at once.
void ControlConnection::reply(uint64_t id, std::vector<uint8_t> data) {
    // One datagram is sent whole or not at all, so concurrent replies need no lock.
    if (!sendFrame(socket_, encodeFrame(ControlReply{id, std::move(data)}), -1, MSG_DONTWAIT)) close();
    // A request that was set aside has already resumed reading, so its reply must not do so again
    // while a later request is open. If 7 is set aside and 8 is then read, reply(7) leaves reading
    // off and reply(8) turns it on.
    if (!takeAside(id)) resumeReading();
}

// Lets the peer send its next request while this one is still unanswered. It must come before the
// reply to the same id: that reply would find no entry and resume reading itself, and the id added
// afterwards would stay in the list.
void ControlConnection::setAside(uint64_t id) {
    {
        std::lock_guard guard(asideLock_);
        aside_.push_back(id);
    }
    resumeReading();
}

bool ControlConnection::takeAside(uint64_t id) {
    std::lock_guard guard(asideLock_);
    const auto found = std::find(aside_.begin(), aside_.end(), id);
    if (found == aside_.end()) return false;
    // Removes a single entry, so an id that was set aside twice needs two replies.
    aside_.erase(found);
    return true;
}

// Shuts the socket down without closing it, so other holders never see the number reused. The loop
// notices the hang-up and calls end, which drops the connection from the table.
void ControlConnection::close() { ::shutdown(socket_, SHUT_RDWR); }

bool ControlConnection::peerGone() const {
    // With a zero timeout this only looks and takes no data from the queue. POLLRDHUP has to be
    // asked for; the other conditions are reported regardless.
    pollfd entry{socket_, POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) < 0 || (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// The socket stays open while this object lives, so its number is not reused:
// after the listener has let go of it the change fails with ENOENT.
void ControlConnection::resumeReading() {
    if (!events_) return;
    epoll_event event{};
    // The set is level-triggered, so a request that was queued while reading was off is reported
    // as soon as EPOLLIN is back.
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = socket_;
    ::epoll_ctl(events_->fd(), EPOLL_CTL_MOD, socket_, &event);
}

const char* caseName(ControlRefusal refusal) noexcept {
    switch (refusal) {
        case ControlRefusal::userLimit:
            return "userLimit";
        case ControlRefusal::totalLimit:
            return "totalLimit";
        case ControlRefusal::descriptors:
            return "descriptors";
    }
    return "descriptors";
}

// Returns 0 or an errno value. Whatever was opened before a failure stays in the members for the
// destructor to close, and no thread is started.
int ControlListener::listen(const std::string& path, ControlHello hello, Handlers handlers, ControlLimits limits) {
    sockaddr_un address;
    if (!socketAddress(path, address)) return ENAMETOOLONG;
    if (::pipe2(wake_, O_CLOEXEC) != 0) return errno;
    events_ = std::make_shared<ControlEventSet>();
    if (events_->fd() < 0) return errno;
    // Non-blocking, so a client that gives up between the wake-up and accept4 cannot stall the loop.
    socket_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket_ < 0) return errno;
    // Fails with EADDRINUSE if the path already exists, even as a leftover socket file; nothing
    // here removes it.
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return errno;
    // Connecting needs write permission on the socket file, so 0666 admits every user who can
    // reach the directory. The mode is set before listen, so no client can connect under the
    // earlier one.
    if (::chmod(path.c_str(), 0666) != 0 || ::listen(socket_, 64) != 0) return errno;
    for (int fd : {socket_, wake_[0]}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (::epoll_ctl(events_->fd(), EPOLL_CTL_ADD, fd, &event) != 0) return errno;
    }
    // The loop's thread reads these members without a lock, so they must be in place before it
    // starts.
    hello_ = std::move(hello);
    handlers_ = std::move(handlers);
    limits_ = limits;
    loop_ = std::thread([this] { run(); });
    return 0;
}

ControlListener::~ControlListener() {
    if (wake_[1] >= 0) {
        const char stop = 1;
        [[maybe_unused]] ssize_t ignored = ::write(wake_[1], &stop, 1);
    }
    // The thread uses all of these descriptors, so it is joined before they are closed. The
    // listener must therefore not be destroyed from one of its own handlers: the thread would be
    // joining itself, and the resulting exception would terminate the process.
    if (loop_.joinable()) loop_.join();
    for (int fd : {socket_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
}

void ControlListener::run() {
    using namespace std::chrono;
    // A quarter of the idle timeout, within 10 ms to 1 s: 2 s gives 500 ms, 60 s gives 1 s. An
    // idle connection may thus outlive its timeout by about one interval.
    const auto sweepEvery = std::clamp(duration_cast<milliseconds>(limits_.idleTimeout / 4), 10ms, 1000ms);
    epoll_event ready[32];
    for (bool stopping = false; !stopping;) {
        // A shorter wait while accepting is paused, so the pause is not stretched to a full sweep
        // interval.
        const auto wait = acceptingPausedUntil_ ? std::min(sweepEvery, 100ms) : sweepEvery;
        const int count = ::epoll_wait(events_->fd(), ready, 32, int(wait.count()));
        if (count < 0 && errno != EINTR) break;
        // After an interrupted wait count is -1, so no event is handled but the timed work below
        // still runs.
        for (int i = 0; i < count; ++i) {
            const int fd = ready[i].data.fd;
            if (fd == wake_[0])
                stopping = true;
            else if (fd == socket_)
                acceptOne();
            else
                readFrom(fd, ready[i].events);
        }
        const auto now = steady_clock::now();
        if (acceptingPausedUntil_ && now >= *acceptingPausedUntil_) {
            acceptingPausedUntil_.reset();
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = socket_;
            ::epoll_ctl(events_->fd(), EPOLL_CTL_MOD, socket_, &event);
        }
        if (now - lastSweep_ >= sweepEvery) {
            lastSweep_ = now;
            endIdleConnections();
        }
    }
    // end erases from connections_, which would invalidate the iterator of a loop over the map, so
    // the keys are copied first. The two sweeps below do the same.
    std::vector<int> open;
    for (const auto& [fd, entry] : connections_) open.push_back(fd);
    for (int fd : open) end(fd);
}

// Out of descriptors (or kernel memory) the pending connection cannot even be
// taken off the queue: listening rests a moment instead of spinning.
void ControlListener::pauseAccepting() {
    // With no events requested the socket stays in the set but new connections no longer wake the
    // loop; run puts EPOLLIN back when the pause is over.
    epoll_event event{};
    event.data.fd = socket_;
    ::epoll_ctl(events_->fd(), EPOLL_CTL_MOD, socket_, &event);
    acceptingPausedUntil_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
}

void ControlListener::acceptOne() {
    const int accepted = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (accepted < 0) {
        // Other errors, such as a client that has already given up, need no pause: the loop simply
        // waits again.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) pauseAccepting();
        return;
    }
    const auto peer = peerCredentials(accepted);
    if (!peer) {
        ::close(accepted);
        return;
    }
    if (const auto refusal = refusalFor(*peer)) {
        if (handlers_.refused) handlers_.refused(*peer, *refusal);
        ::close(accepted);
        return;
    }
    // From here the connection object owns the socket, so the early returns below must not close
    // it themselves.
    auto connection = std::make_shared<ControlConnection>(accepted, *peer, events_);
    if (!handlers_.accept(connection)) return;  // closed with its last reference
    // Sent before the socket joins the loop's set, so no request is read, and none answered, ahead
    // of the hello.
    if (!sendFrame(accepted, encodeFrame(hello_), -1, MSG_DONTWAIT)) return;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = accepted;
    if (::epoll_ctl(events_->fd(), EPOLL_CTL_ADD, accepted, &event) != 0) return;
    // The table and the per-user count change together, here and in end, so each count equals that
    // user's entries in the table.
    connections_.emplace(accepted, Entry{std::move(connection), std::chrono::steady_clock::now()});
    ++perUser_[peer->uid];
}

// A peer that hung up may not have been seen yet: such connections are ended
// before a limit refuses anybody.
std::optional<ControlRefusal> ControlListener::refusalFor(const PeerCredentials& peer) {
    auto ofUser = [&] {
        const auto found = perUser_.find(peer.uid);
        return found == perUser_.end() ? size_t(0) : found->second;
    };
    // Each limit is tested again after the clean-up. With a limit of 8 and one of a user's 8
    // connections hung up, the first test ends that one, the second sees 7 and the newcomer is let
    // in.
    if (ofUser() >= limits_.connectionsPerUser) endGoneConnections(peer.uid);
    if (ofUser() >= limits_.connectionsPerUser) return ControlRefusal::userLimit;
    if (connections_.size() >= limits_.connections) endGoneConnections(std::nullopt);
    if (connections_.size() >= limits_.connections) return ControlRefusal::totalLimit;
    if (!descriptorsLeft()) return ControlRefusal::descriptors;
    return std::nullopt;
}

// Counts open descriptors at most once a second and adds what connections
// made since; each connection holds its socket and perhaps one passed descriptor.
bool ControlListener::descriptorsLeft() {
    const auto now = std::chrono::steady_clock::now();
    // A limit of 0 marks that nothing has been measured yet.
    if (descriptorLimit_ == 0 || now - descriptorsMeasuredAt_ >= std::chrono::seconds(1)) {
        rlimit limit{};
        // If the limit or the count cannot be read, the newcomer is refused.
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
        descriptorLimit_ = limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX / 2 : size_t(limit.rlim_cur);
        const auto open = openDescriptorCount();
        if (!open) return false;
        openAtMeasure_ = *open;
        connectionsAtMeasure_ = connections_.size();
        descriptorsMeasuredAt_ = now;
    }
    // Fewer connections than at the last count give 0 instead of wrapping around. With 40
    // descriptors open at 10 connections and 13 now, the estimate is 40 + 2 * 3 + 1 = 47; a
    // reserve of 20 then needs a limit of at least 67.
    const size_t added = connections_.size() > connectionsAtMeasure_ ? connections_.size() - connectionsAtMeasure_ : 0;
    const size_t open = openAtMeasure_ + 2 * added + 1;
    return open + limits_.descriptorReserve <= descriptorLimit_;
}

void ControlListener::endGoneConnections(std::optional<uint32_t> uid) {
    std::vector<int> gone;
    for (const auto& [fd, entry] : connections_)
        if ((!uid || entry.connection->peer().uid == *uid) && entry.connection->peerGone()) gone.push_back(fd);
    for (int fd : gone) end(fd);
}

void ControlListener::endIdleConnections() {
    const auto oldest = std::chrono::steady_clock::now() - limits_.idleTimeout;
    std::vector<int> idle;
    // lastFrame is set on accepting and on each decoded request, not on replies, so the time taken
    // to answer counts as idle.
    for (const auto& [fd, entry] : connections_)
        if (entry.lastFrame < oldest) idle.push_back(fd);
    for (int fd : idle) end(fd);
}

// One datagram per wake-up: the level-triggered loop comes back for the next
// once the request's reply has gone.
void ControlListener::readFrom(int socket, uint32_t events) {
    const auto found = connections_.find(socket);
    // An earlier event of the same batch may have ended this connection, for instance when
    // accepting cleared out peers that were gone.
    if (found == connections_.end()) return;
    // A hang-up wins over datagrams still queued, so a client has to keep its sending side open
    // until it has its reply.
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) return end(socket);
    const auto connection = found->second.connection;
    std::vector<uint8_t> frame;
    std::shared_ptr<const PassedDescriptor> descriptor;
    switch (receiveFrame(socket, frame, &descriptor)) {
        case Received::frame:
            break;
        case Received::nothing:
            return;
        case Received::ended:
        case Received::malformed:
            return end(socket);
    }
    auto request = decodeRequest(frame);
    if (!request) return end(socket);
    found->second.lastFrame = std::chrono::steady_clock::now();
    // Nothing more is read from this peer until the request is answered; a hang-up is still seen.
    epoll_event event{};
    event.events = EPOLLRDHUP;
    event.data.fd = socket;
    if (::epoll_ctl(events_->fd(), EPOLL_CTL_MOD, socket, &event) != 0) return end(socket);
    request->descriptor = std::move(descriptor);
    // Comes after reading was switched off, because the handler may reply at once. In the other
    // order the change above would undo the reply's resumeReading, and the peer would not be read
    // again.
    handlers_.request(connection, std::move(*request));
}

// The descriptor stays open (and out of reuse) until the connection's last
// reference goes, so it leaves the loop's set first.
void ControlListener::end(int socket) {
    const auto found = connections_.find(socket);
    if (found == connections_.end()) return;
    // Moved out before the entry is erased: this reference keeps the socket open, so the removal
    // from the epoll set below cannot hit a reused number.
    auto connection = std::move(found->second.connection);
    connections_.erase(found);
    const auto user = perUser_.find(connection->peer().uid);
    // A user's entry goes with the last connection, so the map does not grow with every uid ever
    // seen.
    if (user != perUser_.end() && --user->second == 0) perUser_.erase(user);
    ::epoll_ctl(events_->fd(), EPOLL_CTL_DEL, socket, nullptr);
    connection->close();
    // Runs once per entry, since a second end for the same socket finds nothing and returns above.
    handlers_.ended(connection);
}

ControlClientChannel::~ControlClientChannel() {
    if (socket_ >= 0) ::close(socket_);
}

int ControlClientChannel::connect(const std::string& path) {
    sockaddr_un address;
    if (!socketAddress(path, address)) return ENAMETOOLONG;
    // Unlike the listener's sockets this one blocks, so connect and send may wait; reads are
    // bounded by the poll in readFrame.
    socket_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (socket_ < 0) return errno;
    if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return errno;
    // On the connecting side the kernel reports the credentials the server had when it called
    // listen.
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
    // No holder for a descriptor is passed, so receiveFrame closes any that arrive with a frame.
    switch (receiveFrame(socket_, frame)) {
        case Received::frame:
            return Wait::reply;
        case Received::ended:
        case Received::nothing:
            return Wait::ended;
        case Received::malformed:
            break;
    }
    return Wait::malformed;
}

std::optional<ControlHello> ControlClientChannel::readHello(int timeoutMilliseconds) {
    ControlHello hello;
    // Every outcome but a decoded hello becomes none; the overload below tells a timeout from an
    // ended or malformed exchange.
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
    // The caller's object is written only on success and keeps its old contents otherwise.
    hello = std::move(*decoded);
    return Wait::reply;
}

bool ControlClientChannel::send(const ControlRequest& request) {
    // The request goes on owning its descriptor; the receiver gets one of its own for the same
    // open file.
    return sendFrame(socket_, encodeFrame(request), request.descriptor ? request.descriptor->fd() : -1);
}

ControlClientChannel::Wait ControlClientChannel::readReply(int timeoutMilliseconds, ControlReply& reply,
                                                           int wakeDescriptor) {
    std::vector<uint8_t> frame;
    const Wait wait = readFrame(timeoutMilliseconds, frame, wakeDescriptor);
    if (wait != Wait::reply) return wait;
    auto decoded = decodeReply(frame);
    if (!decoded) return Wait::malformed;
    // The id is not compared with any request. Replies to requests that were set aside can arrive
    // out of order, so the caller matches reply.id itself.
    reply = std::move(*decoded);
    return Wait::reply;
}

}  // namespace tessarine
