#pragma once

// A listening socket of the protection service's kind that serves nobody,
// to see whether a command connects.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace tessarine::testing {

class ListeningSocket {
public:
    explicit ListeningSocket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0)
            throw std::runtime_error("listen");
    }
    ~ListeningSocket() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

    // Takes one connection made since the last look, if any.
    bool connectionWaiting() const {
        const int accepted = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) return false;
        ::close(accepted);
        return true;
    }

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace tessarine::testing
