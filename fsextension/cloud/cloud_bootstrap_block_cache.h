#pragma once

// The first metadata blocks of a cloud storage, kept for a short time in
// memory and in the shared bootstrap folder, so that the mount after a probe
// (also in another process) finds them without a request. The folder's
// maintenance (where it is, its "cache.lock", expiry) is the records'
// (cloudcore/records/cloud_bootstrap_cache.h); this class adds the block files
// themselves, named "<SHA-256 of the identity>.<offset>.block". Nothing here
// fails towards the caller: every error is a miss or a block not written.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cloudcore/cloud_clock.h"

namespace tessarine {

class CloudBootstrapCacheFolder;

struct CloudBootstrapCacheOptions {
    // The budget of the memory entries and, separately, of the folder.
    uint64_t byteLimit = 33554432;
    // Seconds after which a block is expired, in memory and on disk.
    double lifetime = 120.0;
    // The folder to use instead of the shared one.
    std::optional<std::string> directoryOverride;
    // How long a lookup or a write waits for "cache.lock": a process that
    // holds it for ever costs a miss, never a hung reader.
    std::chrono::milliseconds lockWait{2000};
};

class CloudBootstrapCache {
public:
    // A cached block: its own offset and all of its bytes, shared with the cache.
    struct Block {
        uint64_t offset = 0;
        std::shared_ptr<const std::vector<uint8_t>> data;
    };

    // `clock` gives the creation times of the entries and the "now" against
    // which block files' modification times expire; it must outlive the cache.
    explicit CloudBootstrapCache(CloudBootstrapCacheOptions options = {}, CloudClock& clock = systemCloudClock());

    CloudBootstrapCache(const CloudBootstrapCache&) = delete;
    CloudBootstrapCache& operator=(const CloudBootstrapCache&) = delete;

    // The process's one cache, with the values above and the shared folder.
    static CloudBootstrapCache& shared();

    // The block of `identity` that holds `offset`: the newest memory entry,
    // else the block file with the latest modification time (then kept in
    // memory). Any thread; blocking (disk work under the folder's lock).
    std::optional<Block> lookup(const std::string& identity, uint64_t offset);

    // Keeps the block in memory and writes it to the folder. Any thread; blocking.
    void store(const std::string& identity, uint64_t offset, std::span<const uint8_t> data);

private:
    struct Entry {
        std::string identity;
        uint64_t offset;
        std::shared_ptr<const std::vector<uint8_t>> data;
        CloudDate createdAt;
    };

    std::optional<CloudBootstrapCacheFolder> folder(bool create);
    std::optional<Block> lookOnDisk(const std::string& identity, uint64_t offset);
    void keepInMemory(const std::string& identity, uint64_t offset, std::shared_ptr<const std::vector<uint8_t>> data);
    void writeToDisk(const std::string& identity, uint64_t offset, std::span<const uint8_t> data);
    void removeExpiredLocked(CloudDate now);

    const CloudBootstrapCacheOptions options_;
    CloudClock& clock_;
    std::mutex lock_;             // entries_ and didReportUnavailableDirectory_; never held during disk work
    std::vector<Entry> entries_;  // oldest first
    bool didReportUnavailableDirectory_ = false;
};

}  // namespace tessarine
