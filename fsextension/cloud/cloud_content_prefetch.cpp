// The prefetch of the next content window: at most one pending per backing,
// known by its generation, which every plan and every cancellation raises.
#include <system_error>
#include <thread>

#include "fsextension/cloud/cloud_read_only_backing.h"

namespace tessarine::fsextension {

void CloudReadOnlyBacking::schedulePrefetch(uint64_t blockOffset, uint64_t blockLength, uint64_t position) {
    if (position < blockOffset + blockLength / 2 || blockOffset + blockLength >= totalSize_) return;
    const uint64_t next = blockOffset + blockLength;
    const uint64_t length = std::min(totalSize_ - next, kContentWindowSize);
    uint64_t generation;
    {
        std::lock_guard lock(stateLock_);
        if (isClosed_ || fileContentReadDepth_ == 0 || prefetchPlan_) return;
        if (std::any_of(contentBlocks_.begin(), contentBlocks_.end(),
                        [&](const CachedBlock& b) { return b.offset == next; }))
            return;
        generation = ++prefetchGeneration_;
        prefetchPlan_ = Range{next, length};
    }
    log("cloud prefetch queued offset " + std::to_string(next) + ", length " + std::to_string(length));
    // Its own thread: a prefetch may hold the fetch lock for a whole deadline
    // and grace, which no shared queue should wait for.
    auto task = std::make_shared<std::stop_source>();
    try {
        std::thread([weak = weak_from_this(), task, generation, next, length] {
            if (auto backing = weak.lock()) backing->runPrefetch(generation, next, length, task->get_token());
        }).detach();
    } catch (const std::system_error&) {
        finishPrefetch(generation, next, std::nullopt);
        return;
    }
    std::lock_guard lock(stateLock_);
    if (isClosed_ || prefetchIsStale(generation, next)) {
        task->request_stop();
        return;
    }
    prefetchTask_ = std::move(task);
}

bool CloudReadOnlyBacking::prefetchIsStale(uint64_t generation, uint64_t offset) const {
    return prefetchGeneration_ != generation || !prefetchPlan_ || prefetchPlan_->offset != offset;
}

void CloudReadOnlyBacking::runPrefetch(uint64_t generation, uint64_t offset, uint64_t length, std::stop_token stop) {
    // The block goes into the cache before the fetch lock is released, so a
    // demand read waiting for the lock finds it there.
    std::lock_guard fetching(fetchLock_);
    bool wanted;
    {
        std::lock_guard lock(stateLock_);
        wanted = !isClosed_ && !prefetchIsStale(generation, offset) && !cacheContains(contentBlocks_, offset);
    }
    std::optional<std::vector<uint8_t>> data;
    if (wanted) {
        std::weak_ptr<CloudReadOnlyBacking> weak = weak_from_this();
        data = fetch(offset, length, FetchKind::prefetch, [weak, generation, offset, stop] {
            auto backing = weak.lock();
            if (!backing || stop.stop_requested()) return true;
            std::lock_guard lock(backing->stateLock_);
            return backing->isClosed_ || backing->prefetchIsStale(generation, offset);
        });
    }
    finishPrefetch(generation, offset, std::move(data));
}

void CloudReadOnlyBacking::finishPrefetch(uint64_t generation, uint64_t offset,
                                          std::optional<std::vector<uint8_t>> data) {
    std::optional<size_t> ready;
    {
        std::lock_guard lock(stateLock_);
        if (!prefetchIsStale(generation, offset)) {
            if (data && !isClosed_) {
                ready = data->size();
                insertBlock(contentBlocks_, CachedBlock{offset, std::move(*data), true});
            }
            prefetchPlan_.reset();
            prefetchTask_.reset();
        }
    }
    if (ready)
        log("cloud prefetch ready offset " + std::to_string(offset) + ", length " + std::to_string(*ready));
    else
        log("cloud prefetch discarded offset " + std::to_string(offset));
}

void CloudReadOnlyBacking::cancelPrefetch(uint64_t position, bool force) {
    std::shared_ptr<std::stop_source> task;
    {
        std::lock_guard lock(stateLock_);
        if (!prefetchPlan_) return;
        // A miss inside the planned window waits on the fetch lock for the
        // prefetch and then finds its block.
        if (!force && prefetchPlan_->offset <= position && position - prefetchPlan_->offset < prefetchPlan_->length)
            return;
        ++prefetchGeneration_;
        prefetchPlan_.reset();
        task = std::move(prefetchTask_);
    }
    if (!task) return;
    log("cloud prefetch cancellation requested");
    task->request_stop();
}

}  // namespace tessarine::fsextension
