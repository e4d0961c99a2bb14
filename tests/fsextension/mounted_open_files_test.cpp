/*
 * Loads read-only mounts with more open files and parallel reads than the engine's table holds,
 * and compares the bytes read with a pattern computed from file number and offset. The pattern
 * makes expected contents unnecessary to store: writer and readers both call byteOf. A storage is
 * filled through the engine once per kind and then shared by the tests, which must therefore leave
 * it unchanged. The file number is the position in the list from storedFiles, so that order ties
 * names, sizes and bytes together.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <thread>

#include "tests/engine/session/image_storages.h"
#include "tests/engine/session/session_fixture.h"
#include "tests/fsextension/mounted_storage.h"

// Many files open at once and many readers at once on read-only mounts,
// beyond the engine's table of 100 open files.
namespace fsextension_test {
namespace {

constexpr int kFolders = 10;
constexpr int kFilesPerFolder = 100;
// Ten folders of 100 files give 1000 small files; with the large ones the list has 1004.
constexpr int kSmallFiles = kFolders * kFilesPerFolder;
constexpr int kLargeFiles = 4;
constexpr size_t kLargeBytes = 6 << 20;

// The byte at `offset` of file `file`: no two files share a run of bytes.
uint8_t byteOf(uint32_t file, uint64_t offset) {
    // File number and 8-byte word index are packed into one value, then mixed by steps that can be
    // undone, so different pairs give different words. This holds while the index stays below 2^40
    // and the file number below 2^24. The offset's remainder picks the byte, lowest first: offset
    // 13 is byte 5 of word 1, a shift by 40 bits.
    uint64_t x = (uint64_t(file) << 40) ^ (offset / 8);
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    return uint8_t(x >> ((offset % 8) * 8));
}

std::vector<uint8_t> storedBytes(uint32_t file, size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = byteOf(file, i);
    return bytes;
}

// Files 0 to kSmallFiles - 1 are small, the others large.
struct StoredFile {
    std::string path;
    size_t size;
};
// Small sizes run from 1 to 6000 bytes, so no file is empty. File 150 is /s1/f150 with 1 + 146550
// % 6000 = 2551 bytes. The large ones grow by 4099 bytes each, which keeps their ends off round
// boundaries.
std::vector<StoredFile> storedFiles() {
    std::vector<StoredFile> files;
    for (int i = 0; i < kSmallFiles; ++i)
        files.push_back(
            {"/s" + std::to_string(i / kFilesPerFolder) + "/f" + std::to_string(i), size_t(1 + (i * 977) % 6000)});
    for (int i = 0; i < kLargeFiles; ++i) files.push_back({"/big" + std::to_string(i), kLargeBytes + size_t(i) * 4099});
    return files;
}

enum class ManyKind { fat32, archive };

// A storage holding the stored files, written through the engine.
class ManyFilesStorage {
public:
    // Sets exactly one of container_ and archive_, which path() relies on. The raw image can go
    // once the container has been built from it.
    explicit ManyFilesStorage(ManyKind kind) {
        char pattern[] = "/tmp/tessarine-manyfiles-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        directory_ = pattern;
        if (kind == ManyKind::archive) {
            archive_ = std::make_unique<session_test::FilledStorage>(session_test::Kind::archive);
        } else {
            const std::string image = directory_ + "/volume.img";
            image_storage::formatImage(image_storage::Format::fat32, image, "64M");
            container_ = std::make_unique<image_storage::ImageContainer>(directory_ + "/storage.tvc", image, "pw");
            ::unlink(image.c_str());
        }
        // The writer ends with the constructor, before a test mounts the path. Folders are made
        // first because the files go into them.
        image_storage::EngineWriter writer(path());
        for (int folder = 0; folder < kFolders; ++folder) writer.directory(("/s" + std::to_string(folder)).c_str());
        auto files = storedFiles();
        for (size_t i = 0; i < files.size(); ++i)
            writer.file(files[i].path.c_str(), storedBytes(uint32_t(i), files[i].size));
    }
    ~ManyFilesStorage() {
        // The storages are released before their folder is deleted; left to the members' own
        // destruction, they would go after it.
        container_.reset();
        archive_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    ManyFilesStorage(const ManyFilesStorage&) = delete;
    ManyFilesStorage& operator=(const ManyFilesStorage&) = delete;
    const std::string& path() const { return container_ ? container_->path() : archive_->path(); }

private:
    std::string directory_;
    std::unique_ptr<image_storage::ImageContainer> container_;
    std::unique_ptr<session_test::FilledStorage> archive_;
};

// Descriptors closed on every way out, with room for them in the process.
class OpenDescriptors {
public:
    explicit OpenDescriptors(rlim_t wanted) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        // Limits already high enough stay as they are. Lifting the hard limit takes privileges,
        // which the tests have because mounting requires root.
        rlimit raised = saved_;
        raised.rlim_cur = std::max<rlim_t>(raised.rlim_cur, wanted);
        raised.rlim_max = std::max<rlim_t>(raised.rlim_max, wanted);
        ::setrlimit(RLIMIT_NOFILE, &raised);
    }
    ~OpenDescriptors() {
        // The descriptors are closed before the old, possibly lower limit returns.
        for (int fd : fds) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    std::vector<int> fds;

private:
    rlimit saved_{};
};

// The whole file through a descriptor, or what went wrong.
std::string mismatchOf(int fd, uint32_t file, uint64_t offset, size_t length) {
    // Checks just the given range; an empty answer means that every byte matched. A short read
    // counts as a failure, so the range must lie inside the file.
    std::vector<uint8_t> got(length);
    ssize_t n = ::pread(fd, got.data(), length, off_t(offset));
    if (n < 0) return std::string("read failed: ") + std::strerror(errno);
    if (size_t(n) != length) return "read " + std::to_string(n) + " of " + std::to_string(length) + " bytes";
    for (size_t i = 0; i < length; ++i)
        if (got[i] != byteOf(file, offset + i)) return "wrong byte at " + std::to_string(offset + i);
    return {};
}

// Made once per kind for the tests of this file.
const ManyFilesStorage& manyFilesStorage(ManyKind kind) {
    // The map lives until the process exits, when its storages delete their folders.
    static std::map<ManyKind, std::unique_ptr<ManyFilesStorage>> storages;
    auto& made = storages[kind];
    if (!made) made = std::make_unique<ManyFilesStorage>(kind);
    return *made;
}

std::string manyFilesSkipReason(ManyKind kind) {
    if (auto reason = mountSkipReason(); !reason.empty()) return reason;
    return kind == ManyKind::fat32 ? image_storage::missingTool(image_storage::Format::fat32) : std::string();
}

class MountedOpenFiles : public ::testing::TestWithParam<ManyKind> {};

TEST_P(MountedOpenFiles, OneProcessHoldsAThousandFilesOpenAndReadsEachExact) {
    if (auto reason = manyFilesSkipReason(GetParam()); !reason.empty()) GTEST_SKIP() << reason;
    MountedStorage mount(manyFilesStorage(GetParam()).path(), true);
    ASSERT_TRUE(mount.mounted()) << mount.readyLine();
    const auto files = storedFiles();
    // Room for 1004 files and 64 more descriptors, as the host serving the mount runs in this
    // process too. Declared after the mount, this object is destroyed first, so the files are
    // closed before the unmount, also when an assertion leaves early.
    OpenDescriptors open(files.size() + 64);
    for (auto& file : files) {
        int fd = ::open((mount.mountPoint() + file.path).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << file.path << ": " << std::strerror(errno) << " after " << open.fds.size() << " opens";
        open.fds.push_back(fd);
    }
    // Reading starts once the last file is open, so the earliest descriptors are used while all
    // the others are still held.
    for (size_t i = 0; i < files.size(); ++i)
        ASSERT_EQ(mismatchOf(open.fds[i], uint32_t(i), 0, files[i].size), "") << files[i].path;
}

// Sixteen readers of random ranges, each opening its file for every read,
// for thirty seconds.
TEST(MountedReaders, ConcurrentReadersOfRandomRangesSeeNoErrorAndNoWrongByte) {
    if (auto reason = manyFilesSkipReason(ManyKind::fat32); !reason.empty()) GTEST_SKIP() << reason;
    MountedStorage mount(manyFilesStorage(ManyKind::fat32).path(), true);
    ASSERT_TRUE(mount.mounted()) << mount.readyLine();
    const auto files = storedFiles();
    // One deadline is fixed before the threads start and applies to all sixteen.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::atomic<uint64_t> reads{0};
    std::mutex failuresLock;
    std::vector<std::string> failures;
    auto reader = [&](unsigned seed) {
        std::mt19937_64 random(seed);
        while (std::chrono::steady_clock::now() < end) {
            // Three reads in four go to small files.
            size_t index = random() % 4 ? random() % kSmallFiles : kSmallFiles + random() % kLargeFiles;
            const auto& file = files[index];
            // The offset is below the size, so at least one byte remains. The length is between 1
            // and 262144 bytes, cut at the file's end so that a short read is always an error.
            uint64_t offset = random() % file.size;
            size_t length = size_t(std::min<uint64_t>(file.size - offset, 1 + random() % (256 * 1024)));
            int fd = ::open((mount.mountPoint() + file.path).c_str(), O_RDONLY | O_CLOEXEC);
            std::string failure = fd < 0 ? std::string("open failed: ") + std::strerror(errno)
                                         : mismatchOf(fd, uint32_t(index), offset, length);
            if (fd >= 0) ::close(fd);
            ++reads;
            if (!failure.empty()) {
                std::lock_guard lock(failuresLock);
                // Ten messages are kept at most, so the count printed below stops at 10 even if
                // more reads failed.
                if (failures.size() < 10)
                    failures.push_back(file.path + " @" + std::to_string(offset) + ": " + failure);
            }
        }
    };
    std::vector<std::thread> readers;
    // Seeds 1 to 16 give each thread its own sequence, the same on every run; how the threads
    // interleave still varies.
    for (unsigned i = 0; i < 16; ++i) readers.emplace_back(reader, i + 1);
    for (auto& thread : readers) thread.join();
    // The threads are joined, so the list needs no lock. The message is evaluated only when the
    // check fails, so front() isn't called on an empty list.
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
    // Without this, a run in which no read took place would pass.
    EXPECT_GT(reads.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Storages, MountedOpenFiles, ::testing::Values(ManyKind::fat32, ManyKind::archive),
                         [](const ::testing::TestParamInfo<ManyKind>& info) {
                             return info.param == ManyKind::fat32 ? "FAT32" : "archive";
                         });

}  // namespace
}  // namespace fsextension_test
