// Hostile storages, each a small file crafted here: what reads them must end
// with an error after bounded work, never hang or take memory the file
// cannot justify.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "engine/archive/block_crypt.h"
#include "engine/archive/cot.h"
#include "engine/archive/directory_block.h"
#include "engine/archive/tva_result.h"
#include "engine/archive/unit_record.h"
#include "engine/container/api/storage_api.h"
#include "engine/container/header/tvc_format.h"
#include "engine/contracts/drive_table.h"
#include "engine/fsdrivers/exfat/iexfatfs.h"
#include "engine/fsdrivers/fat/fat_types.h"
#include "engine/interface/c/tvm_tvc.h"
#include "engine/session/storage_session.h"
#include "tests/engine/archive/archive_fixture.h"
#include "tests/engine/fsdrivers/image_volume.h"
#include "tests/engine/session/session_fixture.h"

namespace tessarine {
namespace {

using archive_test::cMemoryFile;

// A temporary file removed when it goes.
struct CraftedFile {
    std::string path = interface_test::temporaryPath("tessarine-hostile");
    ~CraftedFile() { unlink(path.c_str()); }
};

// Stores the value lowest byte first, so 0x7FFFFFFF becomes FF FF FF 7F. Nothing checks the range:
// the caller must have four bytes from `at` on.
void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(value >> (8 * i));
}
void put64(std::vector<uint8_t>& bytes, size_t at, uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes[at + i] = uint8_t(value >> (8 * i));
}

// Row 1: a plain current header asking for 0x7FFFFFFF rounds of Whirlpool.
// The host cancels a little after the open began; the open must end with the
// cancellation result (the bound only guards against a hang).
void headerWithHugeIterationCount() {
    using namespace qkghost;
    CraftedFile file;
    // The length is exactly the data offset plus the data size written below, so the header
    // describes an area that really is in the file.
    std::vector<uint8_t> bytes(4096 + 65536, 0);
    std::memcpy(&bytes[kSignatureOffset], kSignature, kSignatureBytes);
    std::memcpy(&bytes[kKeyGenIdOffset], kKeyGenId, kKeyGenIdBytes);
    bytes[kVersionOffset] = 5;
    put32(bytes, kIterationsOffset, 0x7FFFFFFF);
    put64(bytes, kDataOffsetOffset, 4096);
    put64(bytes, kDataSizeOffset, 65536);
    put32(bytes, kCipherOffset, 0xF0);      // AES
    put32(bytes, kModeOffset, 0xBC000004);  // XTS
    put32(bytes, kHashOffset, 129);         // Whirlpool
    interface_test::writeFile(file.path, bytes);

    // Owned jointly by the test and the detached thread. If the wait below times out and the test
    // returns, the thread can still read the flag and set the promise without touching freed
    // memory.
    struct Shared {
        std::atomic<bool> cancelled{false};
        std::promise<TVMTVCResult> done;
    };
    // Both routes an open takes: a decrypted disk and a storage handle.
    using Open = TVMTVCResult (*)(int fd, const TVMTVCOpenControl* control);
    // Each route closes what it managed to open and hands back only the result, so the loop can
    // treat both alike.
    const std::pair<const char*, Open> routes[] = {
        {"disk open",
         [](int fd, const TVMTVCOpenControl* control) {
             TVMTVCDisk* disk = nullptr;
             TVMTVCProbeInfo info{};
             const uint8_t password[] = {'p', 'w'};
             TVMTVCResult r = tvm_tvc_disk_open_key_files(fd, 1, password, 2, nullptr, 0, control, &disk, &info);
             if (disk) tvm_tvc_probe_close(&disk);
             return r;
         }},
        {"file open",
         [](int fd, const TVMTVCOpenControl* control) {
             int32_t handle = -1;
             const uint8_t password[] = {'p', 'w'};
             TVMTVCResult r =
                 tvm_tvc_file_open_private_keys(fd, 1, password, 2, nullptr, 0, nullptr, 0, control, &handle);
             if (handle >= 0) storage_apple_close(handle);
             return r;
         }},
    };
    for (const auto& [route, open] : routes) {
        SCOPED_TRACE(route);
        // A new one for each route, otherwise the second open would start out already cancelled.
        auto shared = std::make_shared<Shared>();
        std::future<TVMTVCResult> result = shared->done.get_future();
        // A detached thread with a promise lets the test give up on a hung open, whereas the
        // future of std::async would block in its destructor. The path is copied because the
        // crafted file object may be gone by then. Inside, `open` is the route and `::open` the
        // system call.
        std::thread([shared, path = file.path, open = open] {
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            TVMTVCOpenControl control{};
            control.context = shared.get();
            control.shouldCancel = [](void* context) -> int32_t {
                return static_cast<Shared*>(context)->cancelled.load() ? 1 : 0;
            };
            TVMTVCResult r = open(fd, &control);
            ::close(fd);
            shared->done.set_value(r);
        }).detach();
        // Give the open time to reach the derivation, then cancel as the host does.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        shared->cancelled = true;
        // Two minutes is far more than a cancelled open should take. A failure returns from this
        // function at once and leaves the thread running.
        ASSERT_EQ(result.wait_for(std::chrono::minutes(2)), std::future_status::ready) << "the open did not end";
        EXPECT_EQ(result.get(), (TVMTVCResult{1, ECANCELED}));
    }
}

// Counts the entries a walk meets, passing everything else to the archive's file system.
class CountingFileSystem : public iFileSystem {
public:
    // Keeps only a reference, so the inner file system must outlive this object. getUsedSpace is
    // not overridden: the base class runs it over the find methods below, which is how its walk
    // gets counted.
    explicit CountingFileSystem(iFileSystem& inner) : inner_(inner) {}
    // Not passed on: the wrapped file system belongs to the store, and unmounting the wrapper must
    // leave it as it is.
    int32_t unMountFS() override { return 0; }
    const char* makePath(cDualString& out, const char* path) override { return inner_.makePath(out, path); }
    const char* makeChildPath(cDualString& out, const char* directory, const char* name) override {
        return inner_.makeChildPath(out, directory, name);
    }
    iDirectoryObject* findOpen(const char* directory, const char* pattern) override {
        return inner_.findOpen(directory, pattern);
    }
    bool findNextFile(iDirectoryObject* search) override {
        bool found = inner_.findNextFile(search);
        // Adds one for an entry found and nothing at the end of a listing.
        entries += found;
        return found;
    }
    void findClose(iDirectoryObject* search) override { inner_.findClose(search); }
    iFileObject* openFile(const char* path, uint32_t flags) override { return inner_.openFile(path, flags); }
    iFileObject* openFoundFile(iDirectoryObject* search, uint32_t flags) override {
        return inner_.openFoundFile(search, flags);
    }
    int32_t closeFile(iFileObject* file) override { return inner_.closeFile(file); }
    int32_t deleteFile(const char* path) override { return inner_.deleteFile(path); }
    int32_t createDirectory(const char* path) override { return inner_.createDirectory(path); }
    int32_t setFileTime(const char* path, uint64_t time) override { return inner_.setFileTime(path, time); }
    int32_t rename(const char* from, const char* to) override { return inner_.rename(from, to); }
    int32_t getSpace(uint64_t* freeBytes, uint64_t* totalBytes) override {
        return inner_.getSpace(freeBytes, totalBytes);
    }
    int32_t getFileSystemType() override { return inner_.getFileSystemType(); }
    // Passed on so that a walk through the wrapper sees the archive's own bound.
    uint64_t walkEntryBound() override { return inner_.walkEntryBound(); }

    uint64_t entries = 0;

private:
    iFileSystem& inner_;
};

// Row 2: an archive whose directory "d" holds two directories whose units
// point back at d's own chain.
void loopedArchiveTree() {
    using archive_test::createStore;
    using archive_test::openStore;
    storage_setArchiveServices(tvaArchiveServices());
    cMemoryFile memory;
    {
        auto store = createStore(memory, "pw");
        iFileSystem& fs = *store->fileSystem;
        ASSERT_EQ(fs.createDirectory("\\d"), 0);
        ASSERT_EQ(fs.createDirectory("\\d\\a"), 0);
        ASSERT_EQ(fs.createDirectory("\\d\\b"), 0);
        uint32_t d = 0;
        // Gets the number of the cluster where the contents of d begin. It is both the block to
        // patch and the target the two child directories will be given.
        ASSERT_EQ(store->getDirectoryCluster(u"\\d", &d), 0);
        cDirectoryBlock block;
        block.number = d;
        ASSERT_EQ(store->readArchiveCluster(block, tvaCacheDirectory), 0);
        int pointed = 0;
        // Units differ in length, so the walk advances by each unit's own length and stops when
        // too few bytes remain for the smallest one.
        for (uint32_t at = 0; at + tva_unit::kMinLength <= block.length();) {
            uint8_t* unit = block.data.data() + at;
            if (isDirectoryUnit(unit) && unitType(unit) != tva_unit::kUnlisted) {
                // From now on a and b each list a and b again, so a walk without a limit would
                // meet 2, 4, 8 and more entries at each deeper level and never finish.
                setUnitBody(unit, d);
                ++pointed;
            }
            at += unitLength(unit);
        }
        // Proves that both children were changed. With fewer, the rest of the test could pass on a
        // tree that hardly loops.
        ASSERT_EQ(pointed, 2);
        ASSERT_EQ(store->writeClusterBlock(block, tvaCacheStoreNow, true), 0);
        // Drops the cached copy of the block, so that closing the store does not work from what
        // was cached before. A store may have no cache at all.
        if (store->cache) store->cache->removeFromCache(d);
        ASSERT_EQ(store->closeArchive(), 0);
    }
    int opened = -1;
    auto store = openStore(memory, "pw", true, &opened);
    // The damage does not stop the archive from opening: it has to be caught later, by the walk.
    ASSERT_EQ(opened, 0);
    CountingFileSystem counting(*store->fileSystem);
    uint64_t used = 0;
    EXPECT_EQ(counting.getUsedSpace(&used, ""), kFileSystemDiskError);
    EXPECT_EQ(used, 0u);
    // Three full levels below d would bring the count to 1 + 2 + 4 + 8 = 15, and the next would
    // make it 31, so the walk has to stop before completing a fourth.
    EXPECT_LE(counting.entries, 16u) << "entries visited";
    // The counting wrapper still refers to this store's file system and must not be used from here
    // on.
    store.reset();

    // The session answers without hanging: no used space known.
    CraftedFile file;
    interface_test::writeFile(file.path, memory.bytes);
    StorageSession session(file.path, "pw", true);
    EXPECT_EQ(session.usedSpace(), 0u);
}

// A cluster table block declaring `entries` entries (all zero but the root),
// deflated in pieces so that the test itself never holds the plain table.
std::vector<uint8_t> tableBlock(cTVArchive& archive, uint32_t entries) {
    std::vector<uint8_t> compressed;
    z_stream stream{};
    // Expectations are used throughout, because GoogleTest's fatal assertions need a function that
    // returns void.
    EXPECT_EQ(deflateInit(&stream, Z_BEST_COMPRESSION), Z_OK);
    std::vector<uint8_t> piece(1 << 16, 0), out(1 << 16);
    // Widened to 64 bits before multiplying, so a large entry count cannot wrap.
    uint64_t left = uint64_t(entries) * COTEntry::kStoredSize;
    bool first = true;
    int z = Z_OK;
    do {
        const size_t take = size_t(std::min<uint64_t>(left, piece.size()));
        // The buffer is reused, and the first round put the root entry into it. Without clearing,
        // that entry would be repeated at the start of each later piece.
        std::fill(piece.begin(), piece.end(), 0);
        if (first) storeCOTEntry(piece.data(), COTEntry{COTEntry::kLast, 0, 0});
        first = false;
        stream.next_in = piece.data();
        stream.avail_in = uInt(take);
        left -= take;
        // A completely filled output buffer may mean that more is waiting, so deflate is called
        // again until it leaves room. `left` was already reduced, so zero marks the last piece and
        // finishes the stream.
        do {
            stream.next_out = out.data();
            stream.avail_out = uInt(out.size());
            z = deflate(&stream, left == 0 ? Z_FINISH : Z_NO_FLUSH);
            compressed.insert(compressed.end(), out.data(), out.data() + (out.size() - stream.avail_out));
        } while (stream.avail_out == 0);
    } while (left > 0);
    EXPECT_EQ(z, Z_STREAM_END);
    deflateEnd(&stream);
    const uint32_t b = archive.cipherBlockSize();
    // Pads the front so that the whole block is a multiple of the cipher block, with at least 12
    // bytes for the fields below. With 16-byte blocks, 100 compressed bytes get 12 in front,
    // making 112, while 105 would get 7, which is raised to 23, making 128.
    uint32_t g = b - uint32_t(compressed.size() % b);
    while (g < 12) g += b;
    std::vector<uint8_t> block(g, 0);
    block.insert(block.end(), compressed.begin(), compressed.end());
    // The fields are the inflated size, the size of the whole block and, in byte 8, the length of
    // the front part, which tells where the compressed data begins.
    put32(block, 0, entries * COTEntry::kStoredSize);
    put32(block, 4, uint32_t(block.size()));
    block[8] = uint8_t(g);
    // Encrypts in place, and only after the fields are written, since they are encrypted along
    // with the data.
    EXPECT_TRUE(encryptArchiveBlock(archive, 0, block.data(), block.data(), block.size()));
    return block;
}

// Peak memory of the process in KiB.
long peakKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Opens the archive table in a child process whose peak memory starts at its
// current size, and answers the open's result and how much the peak grew.
std::pair<int, long> openMeasured(cMemoryFile& file) {
    int pipes[2];
    if (pipe(pipes) != 0) return {-1, -1};
    // A peak never falls within a process, so memory used by earlier tests could hide the growth.
    // The child has a peak of its own, and its allocations leave the parent alone.
    pid_t child = fork();
    if (child == 0) {
        ::close(pipes[0]);
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak restarts at the current size
        const long before = peakKilobytes();
        int result = -1;
        // The archive is released at once, but the peak it caused stays recorded for the next
        // line.
        archive_test::reopen(file, &result).reset();
        const long growth = peakKilobytes() - before;
        const long report[2] = {result, growth};
        ssize_t wrote = write(pipes[1], report, sizeof report);
        // Leaves without running exit handlers or flushing buffers copied from the parent, which
        // would otherwise act a second time.
        _exit(wrote == sizeof report ? 0 : 1);
    }
    ::close(pipes[1]);
    long report[2] = {-1, -1};
    // The parent has already closed its own writing end, so if the child dies without reporting,
    // this returns 0 bytes and does not block.
    ssize_t got = read(pipes[0], report, sizeof report);
    ::close(pipes[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (got != sizeof report || !WIFEXITED(status)) return {-1, -1};
    return {int(report[0]), report[1]};
}

// Row 3: a 255 KB archive whose table block inflates to 16 Mi entries.
void inflatingClusterTable() {
    auto crafted = [](uint32_t entries, cMemoryFile& file) {
        cTVArchive archive;
        archive_test::createArchive(archive, file, 2);
        std::vector<uint8_t> block = tableBlock(archive, entries);
        file.bytes.insert(file.bytes.end(), block.begin(), block.end());
    };
    // The control case: four entries built the same way must load, which shows that a later
    // refusal is due to the size and not to a badly formed block.
    cMemoryFile healthy;
    crafted(4, healthy);
    int result = -1;
    auto archive = archive_test::reopen(healthy, &result);
    ASSERT_EQ(result, TVA_OK) << "the crafted block is read as a table";
    EXPECT_EQ(archive->table.size(), 4u);

    // A table of a million entries (free entries that deletions leave) still
    // opens, and the measurement sees what it takes.
    cMemoryFile sparse;
    crafted(1u << 20, sparse);
    auto [sparseOpened, sparseGrowth] = openMeasured(sparse);
    EXPECT_EQ(sparseOpened, TVA_OK);
    // Checks the measurement itself. 16 MiB for 1,048,576 entries is 16 bytes each, so a reading
    // below that would mean the growth is not being seen.
    EXPECT_GT(sparseGrowth, 16 * 1024) << "peak memory growth in KiB";

    cMemoryFile hostile;
    crafted(16u << 20, hostile);
    EXPECT_LT(hostile.bytes.size(), 300u * 1024);
    auto [opened, growthKilobytes] = openMeasured(hostile);
    EXPECT_EQ(opened, TVA_BAD_STATE);
    // Rejects the -1 that openMeasured answers when the child failed, which would otherwise pass
    // the upper limit.
    EXPECT_GE(growthKilobytes, 0);
    // 64 MiB is only 4 bytes for each of the 16,777,216 declared entries, well below what the
    // sparse table needed per entry, so the refusal must come before the full table is built.
    EXPECT_LT(growthKilobytes, 64 * 1024) << "peak memory growth in KiB";
}

// Each byte is widened to unsigned before shifting: a byte of 0x80 or more, shifted by 24 as a
// plain int, would reach the sign bit.
uint32_t le32(const std::vector<uint8_t>& bytes, size_t at) {
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}

// Row 4: exFAT volumes whose allocation bitmap or FAT do not cover every cluster.
void exfatGeometryShorterThanTheHeap() {
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&, size_t bitmapEntry)> damage;
    };
    // A one-byte bitmap covers 8 clusters, and a 512-byte FAT sector holds 128 four-byte entries.
    // The offsets are the data length in the bitmap's directory entry and the FAT length in the
    // boot sector.
    const Case cases[] = {
        {"bitmap one byte long", [](std::vector<uint8_t>& image, size_t entry) { put64(image, entry + 24, 1); }},
        {"FAT of one sector", [](std::vector<uint8_t>& image, size_t) { put32(image, 84, 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CraftedFile file;
        std::string command = "truncate -s 8M " + file.path + " && mkfs.exfat " + file.path + " >/dev/null 2>&1";
        // A missing mkfs.exfat fails the test here; it does not skip it.
        ASSERT_EQ(std::system(command.c_str()), 0);
        std::ifstream in(file.path, std::ios::binary);
        std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_EQ(image.size(), 8u << 20);
        // Byte 109 is the power of two of sectors per cluster, so 3 gives 4096 bytes. This and the
        // next line assume 512-byte sectors.
        const uint64_t clusterBytes = 512ull << image[109];
        // Cluster numbers start at 2, so a root in cluster 5 begins three clusters after the start
        // of the heap.
        const uint64_t root = le32(image, 88) * 512ull + (le32(image, 96) - 2) * clusterBytes;
        size_t bitmapEntry = 0;
        // Directory entries are 32 bytes long and type 0x81 marks the allocation bitmap. Only the
        // root's first cluster is searched, and 0 can mean "not found" because the boot sector
        // lies there.
        for (size_t e = root; e < root + clusterBytes && !bitmapEntry; e += 32)
            if (image[e] == 0x81) bitmapEntry = e;
        ASSERT_NE(bitmapEntry, 0u);
        {
            // The untouched volume mounts.
            ImageVolume volume(image);
            // Declared after the volume it points to, so it is destroyed first. The drive index is
            // set before mounting.
            iExFATFS fs(&volume);
            fs.driveIndex = driveTableFirstFree();
            EXPECT_EQ(fs.mountFS(), FAT_OK);
            EXPECT_EQ(fs.getFileSystemType(), kFileSystemExFAT);
            fs.unMountFSSave();
        }
        c.damage(image, bitmapEntry);
        ImageVolume volume(image);
        iExFATFS fs(&volume);
        fs.driveIndex = driveTableFirstFree();
        // The driver finds no file system there (the adapter then offers the
        // volume for formatting only): nothing of it can be listed.
        EXPECT_EQ(fs.mountFS(), FAT_OK);
        // mountFS answers FAT_OK for the intact and the damaged volume alike, so the type is what
        // tells them apart.
        EXPECT_EQ(fs.getFileSystemType(), kFileSystemNone);
        EXPECT_EQ(fs.findOpenTracked("", "*"), nullptr);
        fs.unMountFSSave();
    }
}

TEST(HostileInputs, EndWithAnErrorAfterBoundedWork) {
    struct Row {
        const char* name;
        void (*run)();
    };
    const Row rows[] = {
        {"header with 0x7FFFFFFF iterations, cancelled by the host", headerWithHugeIterationCount},
        {"archive tree that loops", loopedArchiveTree},
        {"cluster table that inflates to gigabytes", inflatingClusterTable},
        {"exFAT bitmap or FAT shorter than the heap", exfatGeometryShorterThanTheHeap},
    };
    // A fatal assertion leaves only the function it stands in, so the remaining rows still run
    // after one has failed.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.run();
    }
}

}  // namespace
}  // namespace tessarine
