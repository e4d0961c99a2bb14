#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stop_token>
#include <string>
#include <vector>

#include "cloudcore/cloud_random_access_reader.h"
#include "engine/interface/sources/storage_stream_backing.h"
#include "fsextension/cloud/cloud_backing_error.h"
#include "fsextension/cloud/cloud_bootstrap_block_cache.h"
#include "fsextension/tessarine_volume.h"
#include "platform/dispatch/monotonic_clock.h"
#include "platform/memory/memory_pressure.h"

namespace tessarine::fsextension {

// The waits of one ranged request; tests shorten them on a fake clock.
struct CloudFetchTimings {
    std::chrono::nanoseconds deadline = std::chrono::seconds(75);
    // How long a cancelled request may take to end before the network counts as stalled.
    std::chrono::nanoseconds grace = std::chrono::seconds(5);
    // How often the waiting caller looks at the clock and its cancellation.
    std::chrono::nanoseconds poll = std::chrono::milliseconds(50);
};

// The records of the cloud mount a backing serves; none for a probe's backing.
struct CloudMountRecordHooks {
    std::function<void(const CloudMountFailureRecord&)> storeFailureRecord;
    std::function<void()> deleteMountRecords;
};

// The engine's read-only byte source of a storage kept in a cloud drive.
// Small engine reads become few large ranged requests: metadata reads are
// widened to aligned blocks of 256 KiB that grow while sequential, file
// contents come in 8 MiB windows and the next window is prefetched; each mode
// keeps two blocks. A failed read is a short count, never an exception; the
// reason is kept for the failure record.
class CloudReadOnlyBacking final : public CloudReadBacking,
                                   public StorageStreamBacking,
                                   public StorageStreamReadHinting,
                                   public std::enable_shared_from_this<CloudReadOnlyBacking> {
public:
    static constexpr uint64_t kInitialBlockSize = 262144;
    static constexpr uint64_t kMountMaximumBlockSize = 1048576;
    static constexpr uint64_t kContentWindowSize = 8388608;

    struct Options {
        // The key of the file's blocks in the bootstrap cache; none leaves that cache alone.
        std::optional<std::string> cacheIdentity;
        // A mount's backing grows metadata blocks to 1 MiB and stores none in
        // the bootstrap cache; a probe's keeps 256 KiB blocks and stores them.
        bool forMount = false;
        // The process's shared cache when none; it outlives the backing.
        CloudBootstrapCache* bootstrapCache = nullptr;
        // The system's memory pressure when none; it outlives the backing.
        MemoryPressureSource* memoryPressure = nullptr;
        CloudFetchTimings timings;
        std::shared_ptr<MonotonicClock> clock = MonotonicClock::system();
        // The extension's log when empty.
        std::function<void(const std::string&)> log;
        CloudMountRecordHooks records;
    };

    // Closes the reader when the backing closes.
    static std::shared_ptr<CloudReadOnlyBacking> make(std::shared_ptr<CloudRandomAccessReader> reader, Options options);
    ~CloudReadOnlyBacking() override;
    CloudReadOnlyBacking(const CloudReadOnlyBacking&) = delete;
    CloudReadOnlyBacking& operator=(const CloudReadOnlyBacking&) = delete;

    // The engine's stream. Writes store nothing.
    int64_t read(void* buffer, int64_t count, uint64_t offset) override;
    int64_t write(const void* buffer, int64_t count, uint64_t offset) override;
    uint64_t size() override { return totalSize_; }
    void synchronize() override {}
    bool truncate(uint64_t length) override;

    // Around each read of a file's contents inside the storage.
    void beginSessionRead() override;
    void endSessionRead() override;

    // What the volume reads of the last failure.
    std::optional<std::string> failure() const override;
    std::optional<CloudMountFailureCode> failureCode() const override;
    std::optional<CloudBackingError> backingError() const;
    uint64_t totalSize() const override { return totalSize_; }
    // Final: cancels what is in flight and closes the reader.
    void close() override;
    void storeFailureRecord(const CloudMountFailureRecord& record) override;
    void deleteMountRecords() override;

private:
    enum class Mode { metadata, content };
    enum class FetchKind { metadata, demand, prefetch };
    struct CachedBlock {
        uint64_t offset = 0;
        std::vector<uint8_t> data;
        bool isPrefetched = false;
        bool contains(uint64_t position) const { return offset <= position && position - offset < data.size(); }
    };
    struct Hit {
        uint64_t blockOffset = 0;
        uint64_t blockLength = 0;
        uint64_t copied = 0;
    };
    struct Range {
        uint64_t offset = 0;
        uint64_t length = 0;
    };
    // One ranged request, shared by the waiting caller and the thread that
    // performs it, so a request that outlives its caller harms nothing.
    struct FetchTask {
        std::stop_source stop;
        std::binary_semaphore done{0};
        std::mutex lock;
        std::optional<std::vector<uint8_t>> data;
        std::exception_ptr error;
    };

    CloudReadOnlyBacking(std::shared_ptr<CloudRandomAccessReader> reader, Options options);
    void log(const std::string& line) const;

    // Cache bookkeeping (state lock held).
    static std::optional<Hit> copyFromCache(std::vector<CachedBlock>& cache, uint64_t position, uint64_t remaining,
                                            uint8_t* destination);
    static void insertBlock(std::vector<CachedBlock>& cache, CachedBlock block);
    static bool cacheContains(const std::vector<CachedBlock>& cache, uint64_t position);
    Range planMetadataBlock(uint64_t position);
    // The bootstrap cache's block for a position, kept as a metadata block;
    // false when it has none (takes the state lock).
    bool adoptBootstrapBlock(uint64_t position);
    void recordFailure(CloudBackingError error, std::optional<CloudMountFailureCode> code);  // lock held

    // One ranged request, with the fetch lock held; none when it gave nothing.
    std::optional<std::vector<uint8_t>> fetch(uint64_t offset, uint64_t length, FetchKind kind,
                                              const std::function<bool()>& shouldCancel);

    void onMemoryPressure(bool critical);

    // The prefetch of the next content window.
    void schedulePrefetch(uint64_t blockOffset, uint64_t blockLength, uint64_t position);
    void cancelPrefetch(uint64_t position, bool force);
    void runPrefetch(uint64_t generation, uint64_t offset, uint64_t length, std::stop_token stop);
    void finishPrefetch(uint64_t generation, uint64_t offset, std::optional<std::vector<uint8_t>> data);
    bool prefetchIsStale(uint64_t generation, uint64_t offset) const;  // lock held

    const std::shared_ptr<CloudRandomAccessReader> reader_;
    const uint64_t totalSize_;
    const uint64_t maximumBlockSize_;
    const std::optional<std::string> cacheIdentity_;
    CloudBootstrapCache& bootstrapCache_;
    const bool persistBootstrapBlocks_;
    const CloudFetchTimings timings_;
    const std::shared_ptr<MonotonicClock> clock_;
    const std::function<void(const std::string&)> log_;
    const CloudMountRecordHooks records_;

    mutable std::mutex stateLock_;
    // Held across one whole request, so a backing has at most one in flight;
    // taken before the state lock when both are needed.
    std::mutex fetchLock_;
    MemoryPressureSubscription memoryPressure_;
    std::vector<CachedBlock> metadataBlocks_;  // oldest first, at most two
    std::vector<CachedBlock> contentBlocks_;   // oldest first, at most two
    int64_t fileContentReadDepth_ = 0;
    bool isClosed_ = false;
    std::optional<CloudBackingError> failure_;
    std::optional<CloudMountFailureCode> failureCode_;
    uint64_t nextFetchSize_ = kInitialBlockSize;
    std::optional<uint64_t> lastFetchedEnd_;
    std::shared_ptr<std::stop_source> prefetchTask_;
    std::optional<Range> prefetchPlan_;
    uint64_t prefetchGeneration_ = 0;
    std::shared_ptr<FetchTask> activeFetchTask_;
    // A request outlived its deadline and the grace after it; final.
    bool networkStalled_ = false;
};

}  // namespace tessarine::fsextension
