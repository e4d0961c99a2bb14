/*
 * Lends reply buffers from a mutex-guarded, process-wide stack that constructors pop and
 * destructors refill.
 */
#include "platform/fskit/fuse_reply_buffer.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/fskit/fuse_attributes.h"

namespace tessarine::fskit {

namespace {

constexpr size_t kPooledReplyBuffers = 16;

std::mutex& poolMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<std::unique_ptr<char[]>>& pool() {
    static std::vector<std::unique_ptr<char[]>> buffers;
    return buffers;
}

}  // namespace

ReplyBuffer::ReplyBuffer(size_t size) : size_(size) {
    if (size <= kMaxTransfer) {
        std::lock_guard lock(poolMutex());
        auto& free = pool();
        if (!free.empty()) {
            bytes_ = std::move(free.back());
            free.pop_back();
        }
    }
    // Even a 4096-byte request allocates kMaxTransfer bytes, so a pooled buffer fits whichever
    // pooled size comes next.
    if (!bytes_) bytes_.reset(new char[std::max<size_t>(size, kMaxTransfer)]);
}

ReplyBuffer::~ReplyBuffer() {
    if (size_ > kMaxTransfer) return;
    std::lock_guard lock(poolMutex());
    // With 16 buffers already pooled, this one stays in bytes_ and is freed with the object.
    if (pool().size() < kPooledReplyBuffers) pool().push_back(std::move(bytes_));
}

}  // namespace tessarine::fskit
