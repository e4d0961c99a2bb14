#pragma once

#include <cstddef>
#include <memory>

namespace tessarine::fskit {

// The bytes of a reply, never zeroed, lent from a pool: the buffer returned
// last goes out first, so a stream of requests keeps to the few buffers whose
// pages are already in memory, whichever loop thread serves it. Buffers past
// kMaxTransfer are the request's own.
class ReplyBuffer {
public:
    explicit ReplyBuffer(size_t size);
    ~ReplyBuffer();
    ReplyBuffer(const ReplyBuffer&) = delete;
    ReplyBuffer& operator=(const ReplyBuffer&) = delete;

    char* data() const noexcept { return bytes_.get(); }
    size_t size() const noexcept { return size_; }

private:
    std::unique_ptr<char[]> bytes_;
    size_t size_;
};

}  // namespace tessarine::fskit
