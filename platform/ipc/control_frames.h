#pragma once

// Datagrams of a control channel over SOCK_SEQPACKET. The server opens with a
// hello naming the selectors it answers; each request carries an identifier
// that its one reply repeats. All integers are little-endian.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessarine {

// Large enough for any frame the channel carries: a longer datagram is an error.
inline constexpr size_t kMaximumControlFrame = 16384;

struct ControlHello {
    uint32_t version = 1;
    std::vector<std::string> selectors;
};

// A descriptor that travelled with a request (SCM_RIGHTS); closed with its last owner.
class PassedDescriptor {
public:
    explicit PassedDescriptor(int fd) : fd_(fd) {}
    ~PassedDescriptor();
    PassedDescriptor(const PassedDescriptor&) = delete;
    PassedDescriptor& operator=(const PassedDescriptor&) = delete;
    int fd() const noexcept { return fd_; }

private:
    int fd_;
};

struct ControlRequest {
    uint64_t id = 0;
    std::string selector;
    std::vector<uint8_t> data;
    std::optional<std::array<uint8_t, 32>> authorization;
    bool flag = false;
    // At most one descriptor rides along, outside the frame's bytes.
    std::shared_ptr<const PassedDescriptor> descriptor = nullptr;
};

struct ControlReply {
    uint64_t id = 0;
    std::vector<uint8_t> data;
};

std::vector<uint8_t> encodeFrame(const ControlHello& hello);
std::vector<uint8_t> encodeFrame(const ControlRequest& request);
std::vector<uint8_t> encodeFrame(const ControlReply& reply);
// None for a frame of another kind or with any byte out of place.
std::optional<ControlHello> decodeHello(std::span<const uint8_t> frame);
std::optional<ControlRequest> decodeRequest(std::span<const uint8_t> frame);
std::optional<ControlReply> decodeReply(std::span<const uint8_t> frame);

}  // namespace tessarine
