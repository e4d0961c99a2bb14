// The read path of the cloud backing: caches, modes, memory pressure and close.
#include "fsextension/cloud/cloud_read_only_backing.h"

#include <algorithm>
#include <cstring>

#include "platform/fskit/fs_log.h"

namespace tessarine::fsextension {

std::shared_ptr<CloudReadOnlyBacking> CloudReadOnlyBacking::make(std::shared_ptr<CloudRandomAccessReader> reader,
                                                                 Options options) {
    MemoryPressureSource& pressure = options.memoryPressure ? *options.memoryPressure : systemMemoryPressureSource();
    std::shared_ptr<CloudReadOnlyBacking> backing(new CloudReadOnlyBacking(std::move(reader), std::move(options)));
    // The backing will own the subscription, so a shared pointer in the callback would form a
    // cycle and the backing would never be destroyed.
    std::weak_ptr<CloudReadOnlyBacking> weak = backing;
    auto subscription = pressure.subscribe([weak](MemoryPressureLevel level) {
        if (auto strong = weak.lock()) strong->onMemoryPressure(level == MemoryPressureLevel::critical);
    });
    std::lock_guard lock(backing->stateLock_);
    backing->memoryPressure_ = std::move(subscription);
    return backing;
}

// reader_ is declared before totalSize_, and members are initialized in that order, so length() is
// asked of the member after the parameter has been moved away.
CloudReadOnlyBacking::CloudReadOnlyBacking(std::shared_ptr<CloudRandomAccessReader> reader, Options options)
    : reader_(std::move(reader)),
      totalSize_(reader_->length()),
      maximumBlockSize_(options.forMount ? kMountMaximumBlockSize : kInitialBlockSize),
      cacheIdentity_(std::move(options.cacheIdentity)),
      bootstrapCache_(options.bootstrapCache ? *options.bootstrapCache : CloudBootstrapCache::shared()),
      persistBootstrapBlocks_(!options.forMount),
      timings_(options.timings),
      clock_(std::move(options.clock)),
      log_(std::move(options.log)),
      records_(std::move(options.records)) {}

CloudReadOnlyBacking::~CloudReadOnlyBacking() { close(); }

void CloudReadOnlyBacking::log(const std::string& line) const {
    if (log_)
        log_(line);
    else
        fskit::fsLog(line);
}

// Reading.

int64_t CloudReadOnlyBacking::read(void* buffer, int64_t count, uint64_t offset) {
    // Turning away a negative count here also keeps the cast to uint64_t below from making it a
    // huge one.
    if (count <= 0 || offset >= totalSize_) return 0;
    {
        std::lock_guard lock(stateLock_);
        // After a stall even cached bytes are withheld, because this test comes before any cache
        // is looked at.
        if (isClosed_ || networkStalled_) return 0;
    }
    auto* destination = static_cast<uint8_t*>(buffer);
    uint64_t remaining = std::min(totalSize_ - offset, uint64_t(count));
    uint64_t served = 0;
    uint64_t position = offset;
    // Each pass either copies from a cached block or brings a block into a cache and goes round
    // again. Fetched bytes are never copied straight to the caller, so the hit branch is the one
    // place that advances the position and starts a prefetch.
    while (remaining > 0) {
        // With a file of 10000000 bytes, position 9000000 gives window start 8388608 and length
        // 1611392, cut at the end of the file.
        const uint64_t windowStart = position / kContentWindowSize * kContentWindowSize;
        const uint64_t windowLength = std::min(totalSize_ - windowStart, kContentWindowSize);
        Mode mode;
        std::optional<Hit> hit;
        {
            std::lock_guard lock(stateLock_);
            if (isClosed_) return int64_t(served);
            // Chosen anew on each pass from a depth the whole backing shares, so a session read
            // begun on another thread also switches this read to content windows.
            mode = fileContentReadDepth_ > 0 ? Mode::content : Mode::metadata;
            hit = copyFromCache(mode == Mode::content ? contentBlocks_ : metadataBlocks_, position, remaining,
                                destination + served);
        }
        if (hit) {
            position += hit->copied;
            remaining -= hit->copied;
            served += hit->copied;
            if (mode == Mode::content) schedulePrefetch(hit->blockOffset, hit->blockLength, position);
            continue;
        }
        if (mode == Mode::metadata && cacheIdentity_ && adoptBootstrapBlock(position)) continue;
        // This comes before the wait for fetchLock_, since a prefetch in flight holds that lock
        // for its whole request.
        cancelPrefetch(position, mode == Mode::metadata);

        std::lock_guard fetching(fetchLock_);
        Range block{windowStart, windowLength};
        {
            std::lock_guard lock(stateLock_);
            // Closing or a stall may have come during the wait for the lock. The bytes copied so
            // far are still reported.
            if (isClosed_ || networkStalled_) return int64_t(served);
            // Another caller fetched it while this one waited.
            if (cacheContains(mode == Mode::content ? contentBlocks_ : metadataBlocks_, position)) continue;
        }
        if (mode == Mode::metadata) {
            // Asked a second time because the block may have been stored while this caller waited
            // for the lock.
            if (cacheIdentity_ && adoptBootstrapBlock(position)) continue;
            std::lock_guard lock(stateLock_);
            block = planMetadataBlock(position);
        }
        auto data = fetch(block.offset, block.length, mode == Mode::content ? FetchKind::demand : FetchKind::metadata,
                          [] { return false; });
        // Bytes from earlier passes are already in the buffer, so the failure shows as a short
        // count.
        if (!data) return int64_t(served);
        bool persist = false;
        {
            std::lock_guard lock(stateLock_);
            // The fetched block is dropped, and the next pass sees the closed state and returns.
            if (isClosed_) continue;
            if (mode == Mode::metadata) {
                lastFetchedEnd_ = block.offset + data->size();
                persist = persistBootstrapBlocks_ && cacheIdentity_ && !data->empty();
                // The cache gets a copy when the block is also to be stored below, since a move
                // would leave nothing to store.
                insertBlock(metadataBlocks_, CachedBlock{block.offset, persist ? *data : std::move(*data), false});
            } else {
                insertBlock(contentBlocks_, CachedBlock{block.offset, std::move(*data), false});
            }
        }
        // Stored after stateLock_ is released, so cache hits on other threads need not wait for
        // it.
        if (persist) bootstrapCache_.store(*cacheIdentity_, block.offset, *data);
    }
    return int64_t(served);
}

int64_t CloudReadOnlyBacking::write(const void*, int64_t, uint64_t) { return 0; }

bool CloudReadOnlyBacking::truncate(uint64_t) { return false; }

// Copies from one block only, and the caller loops for the rest. For a block at 262144 of 262144
// bytes, position 300000 and 500000 bytes remaining, inside is 37856 and 224288 bytes are copied.
// Moving the block to the back makes the front the least recently used, which is the one
// insertBlock() evicts.
std::optional<CloudReadOnlyBacking::Hit> CloudReadOnlyBacking::copyFromCache(std::vector<CachedBlock>& cache,
                                                                             uint64_t position, uint64_t remaining,
                                                                             uint8_t* destination) {
    auto found = std::find_if(cache.begin(), cache.end(), [&](const CachedBlock& b) { return b.contains(position); });
    if (found == cache.end()) return std::nullopt;
    // Most recently used last; a read block is no longer a prefetched one.
    CachedBlock block = std::move(*found);
    cache.erase(found);
    block.isPrefetched = false;
    const uint64_t inside = position - block.offset;
    const uint64_t copied = std::min(block.data.size() - inside, remaining);
    std::memcpy(destination, block.data.data() + inside, copied);
    // Taken before the move below empties block.data.
    Hit hit{block.offset, block.data.size(), copied};
    cache.push_back(std::move(block));
    return hit;
}

void CloudReadOnlyBacking::insertBlock(std::vector<CachedBlock>& cache, CachedBlock block) {
    // A block grown from the same start replaces its shorter predecessor. Fullness is measured
    // after this, so a replacement does not push out the other block.
    std::erase_if(cache, [&](const CachedBlock& b) { return b.offset == block.offset; });
    const bool full = cache.size() >= 2;
    cache.push_back(std::move(block));
    if (full) cache.erase(cache.begin());
}

bool CloudReadOnlyBacking::cacheContains(const std::vector<CachedBlock>& cache, uint64_t position) {
    return std::any_of(cache.begin(), cache.end(), [&](const CachedBlock& b) { return b.contains(position); });
}

// In a mount's backing, sequential reads from 0 fetch 262144 bytes at 0, 524288 at 262144, then
// 1048576 at 786432, and stay at that size. A jump elsewhere falls back to 262144. A probe's
// maximum equals the initial size, so its blocks never grow.
CloudReadOnlyBacking::Range CloudReadOnlyBacking::planMetadataBlock(uint64_t position) {
    const uint64_t start = position / kInitialBlockSize * kInitialBlockSize;
    // An empty lastFetchedEnd_ equals no start, not even 0, so the first block has the initial
    // size.
    uint64_t size = kInitialBlockSize;
    // Only a read that goes on where the last block ended grows the block.
    if (lastFetchedEnd_ == start) size = std::min(std::max(2 * nextFetchSize_, kInitialBlockSize), maximumBlockSize_);
    // Kept before the cut at the end of the file, so growth depends on the planned size and not on
    // a shortened last block.
    nextFetchSize_ = size;
    return {start, std::min(totalSize_ - start, size)};
}

// The caller must have checked cacheIdentity_ and must not hold stateLock_. True means the caller
// should try its own cache again.
bool CloudReadOnlyBacking::adoptBootstrapBlock(uint64_t position) {
    auto block = bootstrapCache_.lookup(*cacheIdentity_, position);
    if (!block) return false;
    std::lock_guard lock(stateLock_);
    // A read running when close() came still gets this block.
    if (!isClosed_) {
        // An adopted block counts as the last fetch, so a read that goes on from its end can grow
        // the next request.
        lastFetchedEnd_ = block->offset + block->data->size();
        insertBlock(metadataBlocks_, CachedBlock{block->offset, *block->data, false});
    }
    return true;
}

// Read hints.

void CloudReadOnlyBacking::beginSessionRead() {
    std::lock_guard lock(stateLock_);
    // A count and not a flag, so overlapping session reads keep content mode until the last one
    // ends.
    if (!isClosed_) ++fileContentReadDepth_;
}

void CloudReadOnlyBacking::endSessionRead() {
    std::lock_guard lock(stateLock_);
    // close() sets the depth to 0 while sessions may still be open, and their ends must not take
    // it below that.
    fileContentReadDepth_ = std::max<int64_t>(fileContentReadDepth_ - 1, 0);
}

// Failures.

void CloudReadOnlyBacking::recordFailure(CloudBackingError error, std::optional<CloudMountFailureCode> code) {
    // The latest failure replaces the earlier one, and text and code change together under the
    // caller's lock.
    failure_.reset();
    failure_.emplace(std::move(error));
    failureCode_ = code;
}

std::optional<std::string> CloudReadOnlyBacking::failure() const {
    std::lock_guard lock(stateLock_);
    if (!failure_) return std::nullopt;
    return failure_->description();
}

std::optional<CloudMountFailureCode> CloudReadOnlyBacking::failureCode() const {
    std::lock_guard lock(stateLock_);
    return failureCode_;
}

std::optional<CloudBackingError> CloudReadOnlyBacking::backingError() const {
    std::lock_guard lock(stateLock_);
    return failure_;
}

void CloudReadOnlyBacking::storeFailureRecord(const CloudMountFailureRecord& record) {
    // An empty hook is normal for a probe's backing, and calling an empty std::function would
    // throw outside the try block.
    if (!records_.storeFailureRecord) return;
    try {
        records_.storeFailureRecord(record);
    } catch (...) {
        // The operation fails with its own error whether or not the record was kept.
    }
}

void CloudReadOnlyBacking::deleteMountRecords() {
    if (!records_.deleteMountRecords) return;
    try {
        records_.deleteMountRecords();
    } catch (...) {
    }
}

// Memory pressure.

void CloudReadOnlyBacking::onMemoryPressure(bool critical) {
    // Called without stateLock_, as in read(), and before the caches are trimmed.
    cancelPrefetch(0, true);
    size_t content = 0;
    size_t metadata = 0;
    {
        std::lock_guard lock(stateLock_);
        if (isClosed_) return;
        if (critical) {
            content = contentBlocks_.size();
            metadata = metadataBlocks_.size();
            contentBlocks_.clear();
            metadataBlocks_.clear();
        } else {
            // Only blocks fetched ahead and not yet read go, since copyFromCache() clears the mark
            // at the first hit. Metadata blocks stay until the pressure is critical.
            content = std::erase_if(contentBlocks_, [](const CachedBlock& b) { return b.isPrefetched; });
        }
    }
    // The counts are carried out of the locked part so that the log function runs without
    // stateLock_.
    if (content > 0 || metadata > 0)
        log("cloud encrypted cache pressure release content " + std::to_string(content) + ", metadata " +
            std::to_string(metadata));
}

// Close.

void CloudReadOnlyBacking::close() {
    std::shared_ptr<std::stop_source> prefetch;
    std::shared_ptr<FetchTask> active;
    MemoryPressureSubscription pressure;
    {
        std::lock_guard lock(stateLock_);
        if (isClosed_) return;
        isClosed_ = true;
        metadataBlocks_.clear();
        contentBlocks_.clear();
        fileContentReadDepth_ = 0;
        // From here on failure() and failureCode() report the close, even if an earlier failure
        // had been recorded.
        recordFailure(CloudBackingError::closed(), CloudMountFailureCode::cancelled);
        // A prefetch started under the earlier number no longer matches the current one.
        ++prefetchGeneration_;
        prefetchPlan_.reset();
        prefetch = std::move(prefetchTask_);
        active = std::move(activeFetchTask_);
        pressure = std::move(memoryPressure_);
    }
    // request_stop() runs registered stop callbacks on this thread, and one that took stateLock_
    // would deadlock if it were still held.
    if (prefetch) prefetch->request_stop();
    if (active) active->stop.request_stop();
    pressure.reset();
    reader_->close();
}

}  // namespace tessarine::fsextension
