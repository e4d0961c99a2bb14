#pragma once

#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "platform/dispatch/serial_queue.h"
#include "platform/fskit/volume.h"

namespace tessarine::fskit {

// Serves reads of file contents. Small reads are answered on the worker.
// Large reads of one file take turns, the lowest offset first among those
// waiting: their replies leave in that order, and each finds the read its
// predecessor prepared. On read-only mounts, while the kernel takes in one
// large read of a file read front to back, the next one is read on a thread
// of its own.
class FuseReadPath {
public:
    FuseReadPath(VolumeRef volume, bool readOnly);
    FuseReadPath(const FuseReadPath&) = delete;
    FuseReadPath& operator=(const FuseReadPath&) = delete;

    // Reads the item an open file of the node was opened on.
    void read(fuse_req_t req, fuse_ino_t ino, const ItemRef& item, size_t size, off_t off);
    // Forgets the file's stream, waiting for a read still on its way: the
    // volume may reclaim the item only once that read is done.
    void dropStream(fuse_ino_t ino);
    // Forgets every stream and sends the replies still queued; before the session goes.
    void finish();

private:
    struct ReadTurn {
        bool taken = false;
        std::multiset<off_t> waiting;
    };
    struct ReadAhead;
    struct ReadStream {
        off_t next = -1;                      // where the last large read ended
        std::shared_ptr<ReadAhead> prepared;  // the read asked for at `next`, if any
        uint64_t lastUse = 0;
    };

    // False when the request was interrupted while it waited.
    bool takeTurn(fuse_req_t req, fuse_ino_t ino, off_t off);
    void endTurn(fuse_ino_t ino);
    // The prepared read for exactly this request (maybe still on its way);
    // none when the request is not the one prepared, which is then dropped.
    std::shared_ptr<ReadAhead> takeReadAhead(fuse_ino_t ino, const ItemRef& item, off_t off, size_t size);
    // Waits until the prepared read is done; false when the request was interrupted first.
    static bool awaitReadAhead(fuse_req_t req, ReadAhead& ahead);
    // Notes a large read that got all it asked for, and prepares the next one
    // when it continues the file's last.
    void follow(fuse_ino_t ino, const ItemRef& item, off_t off, size_t size, bool continues);
    // Makes room for a stream: drops the least recently used one with no
    // read on its way; false when every one has. Under mutex_.
    bool dropIdleStream();

    const VolumeRef volume_;
    const bool readOnly_;

    // Sends the replies of large reads, in the order they were served: the
    // kernel copies one in while the worker serves its next request.
    SerialQueue largeReplies_{"tessarinefs.large-replies"};
    // Lock order: after every other lock, before a ReadAhead's (see FuseNodeTable).
    std::mutex mutex_;
    // Files with a large read served or waiting; an entry goes with its last reader.
    std::unordered_map<fuse_ino_t, ReadTurn> turns_;
    std::condition_variable turnEnded_;
    std::unordered_map<fuse_ino_t, ReadStream> streams_;
    uint64_t uses_ = 0;  // counts streams' large reads, for their lastUse
    SerialQueue readAheads_{"tessarinefs.read-ahead"};
};

}  // namespace tessarine::fskit
