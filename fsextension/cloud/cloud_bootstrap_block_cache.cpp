/*
 * Caches blocks in two tiers, a list in memory and files in a folder. A lookup tries memory first,
 * then the folder, and copies a disk hit into memory; a store fills memory and then the folder.
 * lock_ guards the list and is released before disk work, which runs under the folder's own file
 * lock instead. Each tier drops expired blocks before it is used and applies the byte limit after
 * an addition.
 */
#include "fsextension/cloud/cloud_bootstrap_block_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <numeric>

#include "cloudcore/records/cloud_bootstrap_cache.h"
#include "engine/crypto/hashes/sha256_digest.h"
#include "platform/files/file_replacement.h"
#include "platform/fskit/fs_log.h"
#include "platform/random/random_uuid.h"

namespace tessarine {
namespace {

using WallTime = std::chrono::system_clock::time_point;

// A CloudDate counts seconds from its own reference date; the offset moves it to the system
// clock's epoch, so that it can be compared with file times.
WallTime wallTime(CloudDate date) {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(
        std::chrono::duration<double>(date + kCloudReferenceDateOffset)));
}

// The nanoseconds are kept because files written within the same second are still ordered by date.
WallTime modificationTime(const struct stat& st) {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The block offset a block file's name gives for the identity's hash: the
// name without its extension, split at dots into non-empty parts, must be
// exactly the hash and a decimal number.
std::optional<uint64_t> blockOffsetOfName(std::string_view name, std::string_view hash) {
    // For the hash "ab12", "ab12.4096.block" gives 4096, while "ab12.4096.x.block" is refused for
    // its extra part. The name must end in ".block": the next line cuts the extension by length
    // without comparing it.
    if (!name.starts_with(hash) || name.size() <= hash.size() || name[hash.size()] != '.') return std::nullopt;
    std::string_view rest = name.substr(hash.size(), name.size() - hash.size() - std::string_view(".block").size());
    while (rest.starts_with('.')) rest.remove_prefix(1);
    while (rest.ends_with('.')) rest.remove_suffix(1);
    if (rest.empty() || rest.find('.') != std::string_view::npos) return std::nullopt;
    uint64_t offset = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), offset);
    // from_chars stops at the first non-digit, so the end test refuses "4096x"; a number too large
    // for 64 bits is refused through the error.
    if (error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    return offset;
}

// Reads at most `size` bytes, the size measured earlier. A file that has shrunk gives fewer bytes,
// which the caller must check for.
std::optional<std::vector<uint8_t>> readWhole(int folderFd, const std::string& name, size_t size) {
    const UniqueFd fd(::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    std::vector<uint8_t> data(size);
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd.get(), data.data() + done, size - done);
        // A signal interrupted the read before it delivered anything; try again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        done += size_t(got);
    }
    data.resize(done);
    return data;
}

// Removes the oldest block files while the folder holds more than `limit` bytes.
void enforceBudget(const CloudBootstrapCacheFolder& folder, uint64_t limit) {
    struct File {
        std::string name;
        uint64_t size;
        WallTime date;
    };
    std::vector<File> files;
    for (std::string& name : folder.blockNames()) {
        struct stat st {};
        // A name that cannot be examined is left out of the total and is not removed.
        if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        files.push_back({std::move(name), uint64_t(st.st_size), modificationTime(st)});
    }
    std::stable_sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.date < b.date; });
    uint64_t total = std::accumulate(files.begin(), files.end(), uint64_t(0),
                                     [](uint64_t sum, const File& file) { return sum + file.size; });
    // Oldest first: with a limit of 32 MiB and files of 16, 12 and 8 MiB, removing the first
    // brings 36 down to 20 and the rest stay.
    for (const File& file : files) {
        if (total <= limit) break;
        ::unlinkat(folder.fd(), file.name.c_str(), 0);  // a failure still counts as released
        total -= file.size;
    }
}

}  // namespace

CloudBootstrapCache::CloudBootstrapCache(CloudBootstrapCacheOptions options, CloudClock& clock)
    : options_(std::move(options)), clock_(clock) {}

CloudBootstrapCache& CloudBootstrapCache::shared() {
    static CloudBootstrapCache cache;
    return cache;
}

std::optional<CloudBootstrapCacheFolder> CloudBootstrapCache::folder(bool create) {
    std::optional<CloudBootstrapCacheFolder> found =
        CloudBootstrapCacheFolder::open(create, options_.directoryOverride);
    // A lookup that finds no folder is an ordinary miss; only a failed attempt to create it is
    // reported.
    if (found || !create) return found;
    bool report = false;
    {
        const std::lock_guard guard(lock_);
        // exchange sets the flag and returns its old value, so only the first failure is logged,
        // even with several threads.
        report = !std::exchange(didReportUnavailableDirectory_, true);
    }
    if (report) fskit::fsLog("cloud bootstrap App Group container is unavailable; using memory cache only");
    return std::nullopt;
}

// The caller holds lock_. An entry goes once its age exceeds the lifetime: at 120 seconds it
// stays, just beyond that it is removed.
void CloudBootstrapCache::removeExpiredLocked(CloudDate now) {
    std::erase_if(entries_, [&](const Entry& entry) { return now - entry.createdAt > options_.lifetime; });
}

std::optional<CloudBootstrapCache::Block> CloudBootstrapCache::lookup(const std::string& identity, uint64_t offset) {
    {
        const std::lock_guard guard(lock_);
        removeExpiredLocked(clock_.now());
        // Scanned from the back, so that the entry added or used last wins when several blocks
        // hold the offset.
        for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
            // Subtracting avoids the overflow that adding offset and size could cause. A block at
            // 4096 with 8192 bytes holds offsets 4096 to 12287.
            if (entry->identity != identity || offset < entry->offset || offset - entry->offset >= entry->data->size())
                continue;
            Entry found = std::move(*entry);
            // A reverse iterator's base is one element further on, so next(entry).base() is the
            // entry itself.
            entries_.erase(std::next(entry).base());
            // Takes its share of the data before `found` is moved away.
            Block block{found.offset, found.data};
            // Back in last place, the entry is found first and dropped last for the budget. Its
            // creation time is unchanged, so hits do not prolong its life.
            entries_.push_back(std::move(found));
            return block;
        }
    }
    std::optional<Block> block = lookOnDisk(identity, offset);
    // Kept under the block's own offset, not the requested one, and with the present time as its
    // creation time.
    if (block) keepInMemory(identity, block->offset, block->data);
    return block;
}

std::optional<CloudBootstrapCache::Block> CloudBootstrapCache::lookOnDisk(const std::string& identity,
                                                                          uint64_t offset) {
    try {
        const std::optional<CloudBootstrapCacheFolder> held = folder(false);
        if (!held) return std::nullopt;
        // Held until the function returns, so processes that honour the lock do not change the
        // files between the search and the read.
        const UniqueFd fileLock = held->lock(options_.lockWait);
        if (!fileLock.valid()) return std::nullopt;
        held->prune(wallTime(clock_.now()), std::chrono::duration<double>(options_.lifetime));
        const std::string hash = sha256Hex(identity);
        struct Candidate {
            std::string name;
            uint64_t offset;
            uint64_t size;
            WallTime date;
        };
        std::optional<Candidate> best;
        for (std::string& name : held->blockNames()) {
            const std::optional<uint64_t> blockOffset = blockOffsetOfName(name, hash);
            if (!blockOffset || *blockOffset > offset) continue;
            struct stat st {};
            // Links are not followed and anything but a regular file is passed over.
            if (::fstatat(held->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
            const uint64_t size = uint64_t(st.st_size);
            if (size == 0 || offset - *blockOffset >= size) continue;
            const WallTime date = modificationTime(st);
            // The latest file wins, not the one starting nearest; with equal dates the first one
            // seen stays.
            if (!best || date > best->date) best = Candidate{std::move(name), *blockOffset, size, date};
        }
        if (!best) return std::nullopt;
        std::optional<std::vector<uint8_t>> data = readWhole(held->fd(), best->name, best->size);
        // The file may have given fewer bytes than measured and must still reach the offset: for a
        // block at 4096 and offset 5000 it needs at least 905.
        if (!data || data->size() <= offset - best->offset) return std::nullopt;
        fskit::fsLog("cloud bootstrap cache hit offset " + std::to_string(best->offset) + ", length " +
                     std::to_string(data->size()));
        return Block{best->offset, std::make_shared<const std::vector<uint8_t>>(std::move(*data))};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void CloudBootstrapCache::store(const std::string& identity, uint64_t offset, std::span<const uint8_t> data) {
    try {
        // Memory comes first, so the block is available there even if the folder cannot be used.
        // The bytes are copied, as the span belongs to the caller.
        keepInMemory(identity, offset, std::make_shared<const std::vector<uint8_t>>(data.begin(), data.end()));
        writeToDisk(identity, offset, data);
    } catch (const std::exception&) {
        // Out of memory or randomness: the block is simply not kept.
    }
}

void CloudBootstrapCache::keepInMemory(const std::string& identity, uint64_t offset,
                                       std::shared_ptr<const std::vector<uint8_t>> data) {
    const std::lock_guard guard(lock_);
    const CloudDate now = clock_.now();
    removeExpiredLocked(now);
    // Replaces a block stored at the same offset. Blocks that merely overlap it stay.
    std::erase_if(entries_, [&](const Entry& entry) { return entry.identity == identity && entry.offset == offset; });
    entries_.push_back({identity, offset, std::move(data), now});
    uint64_t total = 0;
    for (const Entry& entry : entries_) total += entry.data->size();
    // Counts what must go from the front: with a limit of 32 MiB, entries of 20, 10 and 8 MiB lose
    // the first. A block larger than the limit empties the list, itself included. Blocks already
    // handed out keep their data through the shared pointer.
    size_t dropped = 0;
    while (total > options_.byteLimit && dropped < entries_.size()) total -= entries_[dropped++].data->size();
    entries_.erase(entries_.begin(), entries_.begin() + ptrdiff_t(dropped));
}

void CloudBootstrapCache::writeToDisk(const std::string& identity, uint64_t offset, std::span<const uint8_t> data) {
    // A block over the whole budget could not stay in the folder, and making room would cost the
    // other files.
    if (data.size() > options_.byteLimit) return;
    const std::optional<CloudBootstrapCacheFolder> held = folder(true);
    if (!held) return;
    const UniqueFd fileLock = held->lock(options_.lockWait);
    if (!fileLock.valid()) return;
    held->prune(wallTime(clock_.now()), std::chrono::duration<double>(options_.lifetime));
    // blockOffsetOfName reads this form back, so the two must change together.
    const std::string final = sha256Hex(identity) + "." + std::to_string(offset) + ".block";
    const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    // The cache's clearing removes what a crash left under this prefix.
    const std::string temporary = "temporary-" + randomUuid().text();
    if (replaceFileAt(held->fd(), final, bytes, {.temporary = temporary}) != 0) return;
    // Runs after the replacement so that the new file is counted, and while the file lock is still
    // held.
    enforceBudget(*held, options_.byteLimit);
    fskit::fsLog("stored cloud probe block offset " + std::to_string(offset) + ", length " +
                 std::to_string(data.size()));
}

}  // namespace tessarine
