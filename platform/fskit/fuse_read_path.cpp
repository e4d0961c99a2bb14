/*
 * Answers read requests by size: small ones are read and replied to on the calling thread, large
 * ones first take the file's turn. The turn's holder uses a matching prepared read or reads now,
 * queues its reply, and on a read-only mount may have the next range read. Ending the turn last
 * lets the next reader find both reply and prepared read already queued. Turns and streams share
 * mutex_, while each prepared read has its own mutex, so volume reads run without mutex_ held.
 */
#include "platform/fskit/fuse_read_path.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/fskit/fuse_attributes.h"
#include "platform/fskit/fuse_call.h"
#include "platform/fskit/fuse_reply_buffer.h"
#include "platform/fskit/interrupt_watch.h"

namespace tessarine::fskit {

namespace {

// Replies from this size on leave the loop worker (see largeReplies_).
constexpr size_t kLargeReplyBytes = 256 * 1024;
// Files followed for read-ahead at once; each holds at most one reply's bytes.
constexpr size_t kMaxReadStreams = 16;

}  // namespace

// Shared by the stream, the queued job and the reader that takes it, so the buffer outlives a
// stream dropped in mid-read.
struct FuseReadPath::ReadAhead {
    ReadAhead(ItemRef item, off_t offset, size_t size)
        : item(std::move(item)), offset(offset), bytes(std::make_shared<ReplyBuffer>(size)) {}
    // Files of one node opened before and after its item changed read different items.
    const ItemRef item;
    const off_t offset;
    const std::shared_ptr<ReplyBuffer> bytes;
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<size_t>> count;  // set once read
};

FuseReadPath::FuseReadPath(VolumeRef volume, bool readOnly) : volume_(std::move(volume)), readOnly_(readOnly) {}

void FuseReadPath::read(fuse_req_t req, fuse_ino_t ino, const ItemRef& item, size_t size, off_t off) {
    auto* io = volume_->readWriteOperations();
    if (!io) return (void)fuse_reply_err(req, ENOSYS);
    size = std::min<size_t>(size, kMaxTransfer);
    // Blocks until the volume has replied, which is why the lambdas may capture locals by
    // reference.
    auto readNow = [&](ReplyBuffer& bytes) {
        MutableFileDataBuffer buffer(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
        return awaitVolume<size_t>([&](auto reply) { io->read(item, off, buffer.length(), buffer, std::move(reply)); });
    };
    if (size < kLargeReplyBytes) {
        ReplyBuffer bytes(size);
        auto count = readNow(bytes);
        if (!count.ok()) return (void)fuse_reply_err(req, errnoForError(count.error()));
        // The count comes from the volume; capping it at size keeps the reply within the buffer.
        return (void)fuse_reply_buf(req, bytes.data(), std::min(count.value(), size));
    }
    if (!takeTurn(req, ino, off)) return (void)fuse_reply_err(req, EINTR);
    // Ends the turn on every return below. Declared before the work, it is destroyed after
    // follow() has run.
    struct TurnEnd {
        FuseReadPath* self;
        fuse_ino_t ino;
        ~TurnEnd() { self->endTurn(ino); }
    } turnEnd{this, ino};
    std::shared_ptr<ReplyBuffer> bytes;
    std::optional<Result<size_t>> count;
    const auto prepared = takeReadAhead(ino, item, off, size);
    if (prepared) {
        if (!awaitReadAhead(req, *prepared)) return (void)fuse_reply_err(req, EINTR);
        bytes = prepared->bytes;
        // Needs no lock: count is set once, and awaitReadAhead has already seen it under the
        // mutex.
        count = prepared->count;
    } else {
        bytes = std::make_shared<ReplyBuffer>(size);
        count = readNow(*bytes);
    }
    if (!count->ok()) return (void)fuse_reply_err(req, errnoForError(count->error()));
    const size_t sent = std::min(count->value(), size);
    if (sent < kLargeReplyBytes) return (void)fuse_reply_buf(req, bytes->data(), sent);
    // The lambda's copy of bytes keeps the buffer out of the pool until the reply is sent.
    largeReplies_.async([req, bytes, sent] { fuse_reply_buf(req, bytes->data(), sent); });
    // A short read has probably met the end of the file, so nothing is prepared after it. On a
    // writable mount, a write could outdate bytes read early.
    if (readOnly_ && sent == size) follow(ino, item, off, size, prepared != nullptr);
}

bool FuseReadPath::takeTurn(fuse_req_t req, fuse_ino_t ino, off_t off) {
    {
        std::lock_guard lock(mutex_);
        ReadTurn& turn = turns_[ino];
        if (!turn.taken) return turn.taken = true;
        turn.waiting.insert(off);
    }
    InterruptWatch watch(req, mutex_, turnEnded_);
    std::unique_lock lock(mutex_);
    ReadTurn& turn = turns_.at(ino);  // kept while anyone waits
    // A lower offset that arrives later goes first: with 300 waiting and 100 added, 300 stays
    // blocked until 100 is served or gives up.
    auto mine = [&] { return !turn.taken && *turn.waiting.begin() == off; };
    turnEnded_.wait(lock, [&] { return mine() || watch.interrupted(); });
    // A turn that is free for this request wins over an interrupt that came at the same time.
    const bool served = mine();
    // Erases one entry by iterator; erasing by value would also remove another waiter with the
    // same offset.
    turn.waiting.erase(turn.waiting.find(off));
    if (served) return turn.taken = true;
    // Interrupted: the next in line may have waited behind this one.
    if (!turn.taken) {
        if (turn.waiting.empty()) {
            turns_.erase(ino);
        } else {
            turnEnded_.notify_all();
        }
    }
    return false;
}

void FuseReadPath::endTurn(fuse_ino_t ino) {
    std::lock_guard lock(mutex_);
    auto found = turns_.find(ino);
    found->second.taken = false;
    if (found->second.waiting.empty()) {
        turns_.erase(found);
    } else {
        // Waiters of all files share this condition, so waking just one could pick a reader that
        // cannot proceed.
        turnEnded_.notify_all();
    }
}

std::shared_ptr<FuseReadPath::ReadAhead> FuseReadPath::takeReadAhead(fuse_ino_t ino, const ItemRef& item, off_t off,
                                                                     size_t size) {
    std::shared_ptr<ReadAhead> prepared;
    {
        std::lock_guard lock(mutex_);
        auto found = streams_.find(ino);
        if (found == streams_.end() || !found->second.prepared) return nullptr;
        prepared = std::move(found->second.prepared);
    }
    // size() is the length asked for, not the buffer's capacity. The read has already left the
    // stream, so a mismatch drops it.
    if (prepared->item != item || prepared->offset != off || prepared->bytes->size() != size) return nullptr;
    return prepared;
}

bool FuseReadPath::awaitReadAhead(fuse_req_t req, ReadAhead& ahead) {
    {
        // A read already done needs no interrupt watch.
        std::lock_guard lock(ahead.mutex);
        if (ahead.count) return true;
    }
    InterruptWatch watch(req, ahead.mutex, ahead.done);
    std::unique_lock lock(ahead.mutex);
    ahead.done.wait(lock, [&] { return ahead.count.has_value() || watch.interrupted(); });
    return ahead.count.has_value();
}

void FuseReadPath::follow(fuse_ino_t ino, const ItemRef& item, off_t off, size_t size, bool continues) {
    const off_t next = off + off_t(size);
    std::shared_ptr<ReadAhead> ahead;
    {
        std::lock_guard lock(mutex_);
        auto found = streams_.find(ino);
        if (found == streams_.end()) {
            // With every stream busy this file is merely not followed; its reads are still served.
            if (streams_.size() >= kMaxReadStreams && !dropIdleStream()) return;
            found = streams_.emplace(ino, ReadStream{}).first;
        }
        ReadStream& stream = found->second;
        stream.lastUse = ++uses_;
        // Two reads in a row start the read-ahead: 262144 bytes at 0 only set next to 262144, and
        // the same size at 262144 prepares 524288. A read served from a prepared one counts as
        // continuing even if its stream was dropped meanwhile.
        continues = continues || stream.next == off;
        stream.next = next;
        if (!continues) return;
        ahead = stream.prepared = std::make_shared<ReadAhead>(item, next, size);
    }
    readAheads_.async([this, ahead] {
        auto* io = volume_->readWriteOperations();
        MutableFileDataBuffer buffer(reinterpret_cast<uint8_t*>(ahead->bytes->data()), ahead->bytes->size());
        auto count = awaitVolume<size_t>(
            [&](auto reply) { io->read(ahead->item, ahead->offset, buffer.length(), buffer, std::move(reply)); });
        // The bytes are complete before count is set under the mutex, so whoever sees count may
        // read them.
        std::lock_guard lock(ahead->mutex);
        ahead->count = std::move(count);
        ahead->done.notify_all();
    });
}

bool FuseReadPath::dropIdleStream() {
    // Files the kernel opened itself have no release to end their stream.
    auto oldest = streams_.end();
    for (auto it = streams_.begin(); it != streams_.end(); ++it) {
        if (it->second.prepared) {
            std::lock_guard lock(it->second.prepared->mutex);
            if (!it->second.prepared->count) continue;  // the volume may not reclaim its item yet
        }
        // A finished but unclaimed read does not protect its stream; its bytes are discarded with
        // it.
        if (oldest == streams_.end() || it->second.lastUse < oldest->second.lastUse) oldest = it;
    }
    if (oldest == streams_.end()) return false;
    streams_.erase(oldest);
    return true;
}

void FuseReadPath::dropStream(fuse_ino_t ino) {
    std::shared_ptr<ReadAhead> onItsWay;
    {
        std::lock_guard lock(mutex_);
        if (auto found = streams_.find(ino); found != streams_.end()) {
            onItsWay = std::move(found->second.prepared);
            streams_.erase(found);
        }
    }
    // Other files' reads go on meanwhile.
    if (!onItsWay) return;
    // Waits on the read's own mutex, with mutex_ released.
    std::unique_lock lock(onItsWay->mutex);
    onItsWay->done.wait(lock, [&] { return onItsWay->count.has_value(); });
}

void FuseReadPath::finish() {
    {
        std::lock_guard lock(mutex_);
        streams_.clear();
    }
    // Queued jobs hold their own ReadAhead but use this object's volume, so they must end before
    // it goes.
    readAheads_.drain();
    largeReplies_.drain();
}

}  // namespace tessarine::fskit
