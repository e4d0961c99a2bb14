#pragma once

// A control client driven by hand, for peers that misbehave: it reads only
// what the test tells it to.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/ipc/control_frames.h"

namespace tessarine::guard_testing {

// A connected socket, or -1. `receiveBuffer` > 0 shrinks its receive buffer.
inline int rawControlClient(const std::string& path, int receiveBuffer = 0) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof address.sun_path - 1));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends one request without waiting; false when the socket would block or is shut.
inline bool sendRawRequest(int fd, uint64_t id, const std::string& selector) {
    const auto frame = encodeFrame(ControlRequest{id, selector, {}, std::nullopt, false});
    return ::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL) == ssize_t(frame.size());
}

// The other end shut this connection within `milliseconds`.
inline bool hungUp(int fd, int milliseconds) {
    pollfd entry{fd, POLLRDHUP, 0};
    return ::poll(&entry, 1, milliseconds) == 1 && (entry.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// Whether a datagram (the hello) comes within `milliseconds`; end of file is none.
inline bool receivesDatagram(int fd, int milliseconds) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, milliseconds) != 1) return false;
    char frame[kMaximumControlFrame];
    return ::recv(fd, frame, sizeof frame, MSG_DONTWAIT) > 0;
}

}  // namespace tessarine::guard_testing
