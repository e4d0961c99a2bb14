// The metadata block source over a scripted device, the platform block
// resource seen through it, and the block device backing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/errors/platform_error.h"
#include "fsextension/raw/block_device_backing.h"
#include "fsextension/raw/tvc_metadata_block_source.h"
#include "platform/fskit/block_resource.h"
#include "platform/fskit/fs_log.h"
#include "platform/log/unified_log.h"
#include "tests/support/file_block_resource.h"
#include "tests/support/interface_support.h"
#include "tests/support/unified_log_capture.h"

namespace {

using tessarine::Error;
using tessarine::PlatformError;
using tessarine::fsextension::BlockDeviceBacking;
using tessarine::fsextension::BlockDeviceMetadataResource;
using tessarine::fsextension::MetadataBlockDevice;
using tessarine::fsextension::RawBlockDevice;
using tessarine::fsextension::TVCMetadataBlockResource;
using tessarine::fsextension::TVCMetadataBlockSource;

// A device in memory that logs every transfer as "<kind> <offset> <length>".
class ScriptedBlockResource final : public TVCMetadataBlockResource {
public:
    // Byte i holds i * 7 + 3 modulo 256, so a test can work out what an untouched offset must
    // contain: offset 4100 holds 31. The storage is sized once here, and a test that changes the
    // geometry fields later leaves it as it is.
    ScriptedBlockResource(uint64_t blockSize, uint64_t physical, uint64_t count)
        : blockSize(blockSize), physical(physical), count(count), bytes(blockSize * count) {
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + 3);
    }
    std::string sectorDeviceName() const override { return name; }
    uint64_t sectorBlockSize() const override { return blockSize; }
    uint64_t sectorPhysicalBlockSize() const override { return physical; }
    uint64_t sectorBlockCount() const override { return count; }
    bool sectorIsWritable() const override { return writable; }
    bool sectorIsRevoked() const override { return revoked; }
    void sectorReadMetadata(std::span<uint8_t> buffer, uint64_t offset) override {
        note("metaread", offset, buffer.size());
        std::memcpy(buffer.data(), bytes.data() + offset, buffer.size());
    }
    // The call is logged before the failure is raised, so a failed write shows up in the log but
    // changes no bytes.
    void sectorWriteMetadata(std::span<const uint8_t> buffer, uint64_t offset) override {
        note("metawrite", offset, buffer.size());
        if (failWrites) throw PlatformError::posix(EIO);
        std::memcpy(bytes.data() + offset, buffer.data(), buffer.size());
    }
    void sectorFlushMetadata() override {
        note("flush", 0, 0);
        if (failFlush) throw PlatformError::posix(EIO);
    }
    // With plain switched off, the call goes to the base class, which lets a test see how a device
    // without plain transfers behaves.
    void sectorReadBootstrap(std::span<uint8_t> buffer, uint64_t offset) override {
        if (!plain) return TVCMetadataBlockResource::sectorReadBootstrap(buffer, offset);
        note("read", offset, buffer.size());
        std::memcpy(buffer.data(), bytes.data() + offset, buffer.size());
    }
    void sectorWriteBootstrap(std::span<const uint8_t> buffer, uint64_t offset) override {
        if (!plain) return TVCMetadataBlockResource::sectorWriteBootstrap(buffer, offset);
        note("write", offset, buffer.size());
        std::memcpy(bytes.data() + offset, buffer.data(), buffer.size());
    }
    void note(const char* kind, uint64_t offset, size_t length) {
        log.push_back(std::string(kind) + " " + std::to_string(offset) + " " + std::to_string(length));
    }

    std::string name = "loop3";
    // These fields are public and mutable so that tests can change the device underneath a source
    // that was already built on it.
    uint64_t blockSize, physical, count;
    bool writable = true, revoked = false, plain = true, failWrites = false, failFlush = false;
    std::vector<uint8_t> bytes;
    std::vector<std::string> log;
};

// Returns 0 when the call throws nothing, the code of a POSIX error, and -1 for an Error from
// another domain, so a wrong domain can't pass for an expected errno. Exceptions that aren't an
// Error pass through to the test framework.
int posixCode(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& error) {
        return error.errorDomain() == tessarine::kPOSIXErrorDomain ? error.errorCode() : -1;
    }
    return 0;
}

// The defaults give 40 * 512 = 20480 bytes, which is five chunks of 4096.
std::shared_ptr<ScriptedBlockResource> device(uint64_t blockSize = 512, uint64_t physical = 512, uint64_t count = 40) {
    return std::make_shared<ScriptedBlockResource>(blockSize, physical, count);
}

TEST(MetadataBlockSource, CreationRefusesGeometriesThatBreakTheInvariants) {
    struct Case {
        uint64_t blockSize, physical, count, expected;
        int code;
    };
    // In the refused rows, except the one expecting 20992, the block size times the count equals
    // the expected length. The refusal must therefore come from the geometry itself: 1024 over 512
    // has a logical block larger than the physical one, and 768 is not a power of two. The 20992
    // row has a valid geometry but expects one block more than the 20480 bytes present.
    const Case cases[] = {
        {512, 512, 40, 20480, 0},
        {512, 8192, 32, 16384, 0},
        {256, 256, 80, 20480, EINVAL},
        {1024, 512, 20, 20480, EINVAL},
        {512, 2097152, 4096, 2097152, EINVAL},
        {512, 512, 40, 20992, EINVAL},
        {512, 512, 0, 0, EINVAL},
        {768, 768, 10, 7680, EINVAL},
        {512, 4096, 9, 4608, EINVAL},  // not a whole number of physical blocks
    };
    for (const auto& c : cases) {
        auto resource = device(c.blockSize, c.physical, c.count);
        EXPECT_EQ(posixCode([&] { TVCMetadataBlockSource(resource, c.expected, false); }), c.code)
            << c.blockSize << "/" << c.physical << "/" << c.count;
    }
    auto unnamed = device();
    unnamed->name.clear();
    EXPECT_EQ(posixCode([&] { TVCMetadataBlockSource(unnamed, 20480, false); }), EINVAL);
    // Revocation has its own code, ENXIO, even though the geometry is valid, so callers can tell a
    // device that is gone from one that is malformed.
    auto revoked = device();
    revoked->revoked = true;
    EXPECT_EQ(posixCode([&] { TVCMetadataBlockSource(revoked, 20480, false); }), ENXIO);
}

// With 512-byte physical blocks the 4096-byte page wins; with 8192-byte ones the physical block
// does. The granule sets the chunk size of the transfers in the tests below.
TEST(MetadataBlockSource, GranuleIsTheLargerOfAPageAndThePhysicalBlock) {
    EXPECT_EQ(TVCMetadataBlockSource(device(512, 512, 40), 20480, false).granule(), 4096u);
    EXPECT_EQ(TVCMetadataBlockSource(device(512, 8192, 32), 16384, false).granule(), 8192u);
}

TEST(MetadataBlockSource, TransfersWholeChunksWithReadModifyWrite) {
    auto resource = device();  // 20480 bytes: chunks 0..16384 of 4096, the last one 4096
    TVCMetadataBlockSource source(resource, 20480, false);
    std::vector<uint8_t> data(100, 0xAB);
    // The write covers offsets 4000 to 4099, which is 96 bytes in the first chunk and 4 in the
    // second. Neither chunk is covered in full, so each is read first to preserve its other bytes,
    // and it is written back before the next one is read.
    EXPECT_EQ(source.write(data.data(), data.size(), 4000), 100u);
    EXPECT_EQ(resource->log, (std::vector<std::string>{"metaread 0 4096", "metawrite 0 4096", "metaread 4096 4096",
                                                       "metawrite 4096 4096"}));
    EXPECT_EQ(resource->bytes[3999], uint8_t(3999 * 7 + 3));
    EXPECT_EQ(resource->bytes[4000], 0xAB);
    EXPECT_EQ(resource->bytes[4099], 0xAB);
    EXPECT_EQ(resource->bytes[4100], uint8_t(4100 * 7 + 3));

    resource->log.clear();
    std::vector<uint8_t> whole(8192, 0x11);
    // Both chunks are replaced completely, so reading them first would be wasted work and the log
    // must show writes only.
    EXPECT_EQ(source.write(whole.data(), whole.size(), 8192), 8192u);
    EXPECT_EQ(resource->log, (std::vector<std::string>{"metawrite 8192 4096", "metawrite 12288 4096"}));

    resource->log.clear();
    std::vector<uint8_t> out(10);
    // The range crosses a chunk boundary after its first byte. Index 5 is offset 4095 + 5 = 4100,
    // the first byte beyond the earlier write, so it still holds the device's initial pattern.
    EXPECT_EQ(source.read(out.data(), out.size(), 4095), 10u);
    EXPECT_EQ(out[0], 0xAB);
    EXPECT_EQ(out[5], uint8_t(4100 * 7 + 3));
    EXPECT_EQ(resource->log, (std::vector<std::string>{"metaread 0 4096", "metaread 4096 4096"}));
}

// The 4608 bytes split into a chunk of 4096 and a tail of 512. Reading a full granule at 4096
// would run past the end of the device, so the transfer is cut to 512 bytes, and the caller gets
// the 4 bytes between 4604 and the end.
TEST(MetadataBlockSource, LastChunkIsShortWhenTheGranuleDoesNotDivideTheLength) {
    auto resource = device(512, 512, 9);  // 4608 bytes
    TVCMetadataBlockSource source(resource, 4608, false);
    std::vector<uint8_t> out(10);
    EXPECT_EQ(source.read(out.data(), out.size(), 4604), 4u);
    EXPECT_EQ(resource->log, (std::vector<std::string>{"metaread 4096 512"}));
}

// Reads and writes treat the end differently: a read is shortened, down to 0 bytes at the end
// itself, while a write that doesn't fit is refused whole with ENOSPC.
TEST(MetadataBlockSource, EndOfDeviceAndWritability) {
    auto resource = device();
    TVCMetadataBlockSource source(resource, 20480, false);
    std::vector<uint8_t> buffer(10, 1);
    EXPECT_EQ(source.read(buffer.data(), 10, 20480 - 4), 4u);
    EXPECT_EQ(source.read(buffer.data(), 10, 20480), 0u);
    EXPECT_EQ(posixCode([&] { source.write(buffer.data(), 10, 20480 - 4); }), ENOSPC);
    // The range check applies to empty writes too: offset 20480 is the end and is accepted, 20481
    // lies beyond it and is not.
    EXPECT_EQ(source.write(buffer.data(), 0, 20480), 0u);
    EXPECT_EQ(posixCode([&] { source.write(buffer.data(), 0, 20481); }), ENOSPC);
    EXPECT_TRUE(resource->log.empty() || resource->log.back().rfind("metaread", 0) == 0);
    // A write that crosses the end must fail before its first chunk goes out, otherwise part of
    // the data would already be on the device.
    for (const auto& line : resource->log) EXPECT_EQ(line.rfind("metawrite", 0), std::string::npos) << line;

    auto readOnly = device();
    readOnly->writable = false;
    TVCMetadataBlockSource roSource(readOnly, 20480, false);
    EXPECT_FALSE(roSource.isWritable());
    EXPECT_EQ(posixCode([&] { roSource.write(buffer.data(), 10, 0); }), EROFS);
    // Writes fail with EROFS, but synchronising a read-only source that has nothing written must
    // still succeed, so callers needn't check writability first.
    EXPECT_NO_THROW(roSource.synchronize());
}

// A source remembers the identity and geometry it was created with and compares them with the
// device on each operation. Any difference gives ESTALE, and revocation gives ENXIO. The empty log
// proves that the comparison comes before any transfer or flush, so no data reaches a device that
// was swapped.
TEST(MetadataBlockSource, AChangedDeviceIsStaleAndARevokedOneGone) {
    struct Case {
        const char* change;
        std::function<void(ScriptedBlockResource&)> apply;
        int code;
    };
    const Case cases[] = {
        {"name", [](ScriptedBlockResource& r) { r.name = "loop4"; }, ESTALE},
        {"block count", [](ScriptedBlockResource& r) { r.count = 48; }, ESTALE},
        {"block size", [](ScriptedBlockResource& r) { r.blockSize = 4096; }, ESTALE},
        {"physical", [](ScriptedBlockResource& r) { r.physical = 4096; }, ESTALE},
        {"writability", [](ScriptedBlockResource& r) { r.writable = false; }, ESTALE},
        {"revocation", [](ScriptedBlockResource& r) { r.revoked = true; }, ENXIO},
    };
    for (const auto& c : cases) {
        // A new device for each case keeps the changes from adding up, so each code is caused by a
        // single field.
        auto resource = device();
        TVCMetadataBlockSource source(resource, 20480, true);
        c.apply(*resource);
        std::vector<uint8_t> buffer(16);
        EXPECT_EQ(posixCode([&] { source.read(buffer.data(), 16, 0); }), c.code) << c.change;
        EXPECT_EQ(posixCode([&] { source.write(buffer.data(), 16, 0); }), c.code) << c.change;
        EXPECT_EQ(posixCode([&] { source.synchronize(); }), c.code) << c.change;
        EXPECT_EQ(posixCode([&] { source.verify(); }), c.code) << c.change;
        EXPECT_EQ(posixCode([&] { source.finishBootstrap(); }), c.code) << c.change;
        // A refused finishBootstrap must leave the phase unchanged.
        EXPECT_TRUE(source.isBootstrapping()) << c.change;
        EXPECT_TRUE(resource->log.empty()) << c.change;
    }
}

// Device names match when they are canonically equivalent, not only when their bytes are equal, so
// the composed and decomposed forms of é are the same device. Case still counts: the name with a
// capital E is a different one and makes the source stale.
TEST(MetadataBlockSource, NamesCompareUnderCanonicalEquivalence) {
    auto resource = device();
    resource->name = "disk\xC3\xA9";  // precomposed e-acute
    TVCMetadataBlockSource source(resource, 20480, false);
    resource->name = "diske\xCC\x81";  // e and a combining acute
    EXPECT_NO_THROW(source.verify());
    resource->name = "diskE\xCC\x81";
    EXPECT_EQ(posixCode([&] { source.verify(); }), ESTALE);
}

TEST(MetadataBlockSource, BootstrapUsesPlainTransfersUntilItEnds) {
    auto resource = device();
    TVCMetadataBlockSource source(resource, 20480, true);
    std::vector<uint8_t> data(4096, 0x5A);
    // A partial write is widened to the whole chunk here as well, but with the plain read and
    // write in place of the metadata calls. The synchronize that follows adds no flush to the log,
    // because flushing belongs to the phase after the bootstrap.
    source.write(data.data(), 100, 10);
    source.synchronize();
    EXPECT_EQ(resource->log, (std::vector<std::string>{"read 0 4096", "write 0 4096"}));

    resource->log.clear();
    source.finishBootstrap();
    EXPECT_FALSE(source.isBootstrapping());
    source.synchronize();  // nothing written since: no flush
    source.write(data.data(), 4096, 4096);
    source.synchronize();
    // The first synchronize cleared the dirty state, so this one must not flush again. The
    // expected log holds a single flush for the two calls.
    source.synchronize();
    EXPECT_EQ(resource->log, (std::vector<std::string>{"metawrite 4096 4096", "flush 0 0"}));
}

// A failed write may have changed part of the device, so it has to leave the source dirty. The
// test shows this in steps: the first synchronize fails with EIO, which means that it did try to
// flush after the failed write. Once flushing works again, the next synchronize flushes because
// the failure kept the dirty state, and the last one has nothing left to do.
TEST(MetadataBlockSource, AFailedChunkKeepsTheSourceDirtyAndAFailedFlushKeepsIt) {
    auto resource = device();
    TVCMetadataBlockSource source(resource, 20480, false);
    std::vector<uint8_t> data(4096, 1);
    resource->failWrites = true;
    EXPECT_EQ(posixCode([&] { source.write(data.data(), 4096, 0); }), EIO);
    resource->failWrites = false;
    resource->failFlush = true;
    EXPECT_EQ(posixCode([&] { source.synchronize(); }), EIO);
    resource->failFlush = false;
    resource->log.clear();
    source.synchronize();
    source.synchronize();
    EXPECT_EQ(resource->log, (std::vector<std::string>{"flush 0 0"}));
}

// Creating the source in the bootstrap phase succeeds even though the device has no plain
// transfers. The refusal comes with the first transfer, as ENOTSUP, rather than as a silent switch
// to metadata calls.
TEST(MetadataBlockSource, DevicesWithoutPlainTransfersRefuseTheBootstrapPhase) {
    auto resource = device();
    resource->plain = false;
    TVCMetadataBlockSource source(resource, 20480, true);
    std::vector<uint8_t> buffer(16);
    EXPECT_EQ(posixCode([&] { source.read(buffer.data(), 16, 0); }), ENOTSUP);
}

// A file of `bytes` bytes in a fresh folder, removed afterwards.
class ImageFile {
public:
    // Byte i holds i * 13 + 1 modulo 256. The stream is a temporary that closes at the end of its
    // statement, so the contents are in the file before a test opens it.
    explicit ImageFile(uint64_t bytes) {
        char pattern[] = "/tmp/tessarine-blocksource-XXXXXX";
        directory_ = mkdtemp(pattern) ? pattern : "";
        path_ = directory_ + "/image";
        std::vector<char> contents(bytes);
        for (size_t i = 0; i < contents.size(); ++i) contents[i] = char(i * 13 + 1);
        std::ofstream(path_, std::ios::binary).write(contents.data(), std::streamsize(contents.size()));
    }
    // The error code overload keeps a failed removal from throwing out of the destructor, and the
    // check skips the removal when no folder was created.
    ~ImageFile() {
        std::error_code ignored;
        if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
    }
    const std::string& path() const { return path_; }
    // Reads the file anew through its path, so a test sees what reached the file rather than what
    // the block resource reports.
    std::vector<uint8_t> contents() const {
        std::ifstream in(path_, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string directory_, path_;
};

TEST(BlockDeviceMetadataResource, ChecksOffsetsAndCountsOfThePlatformDevice) {
    ImageFile image(65536);
    auto file = tessarine::fskit::FileBlockResource::open(image.path(), {"loop9", 512, 512, 128, true});
    ASSERT_TRUE(file.ok());
    BlockDeviceMetadataResource resource(file.value());
    std::vector<uint8_t> buffer(4096);
    // An offset of 2^63 is one more than a signed 64-bit offset can hold. It must be refused as
    // EINVAL and not turn negative on its way to the platform call.
    EXPECT_EQ(posixCode([&] { resource.sectorReadMetadata(buffer, uint64_t(1) << 63); }), EINVAL);
    EXPECT_EQ(posixCode([&] { resource.sectorWriteMetadata(buffer, uint64_t(1) << 63); }), EINVAL);
    EXPECT_EQ(posixCode([&] { resource.sectorWriteMetadata({}, 0); }), EINVAL);
    EXPECT_EQ(posixCode([&] { resource.sectorReadBootstrap(buffer, uint64_t(1) << 63); }), EINVAL);
    // A plain transfer that moves fewer bytes than asked is EIO.
    file.value()->limitTransfers(512);
    // The cap lets 512 of the 4096 bytes through. Accepting that would leave the rest of a read
    // buffer stale or the rest of a write undone, so a short transfer counts as an error.
    EXPECT_EQ(posixCode([&] { resource.sectorReadBootstrap(buffer, 0); }), EIO);
    EXPECT_EQ(posixCode([&] { resource.sectorWriteBootstrap(buffer, 0); }), EIO);
    // A limit of 0 lifts the cap, as the full read below shows.
    file.value()->limitTransfers(0);
    EXPECT_EQ(posixCode([&] { resource.sectorReadBootstrap(buffer, 0); }), 0);
    EXPECT_EQ(buffer[5], uint8_t(5 * 13 + 1));
    file.value()->revoke();
    EXPECT_EQ(posixCode([&] { resource.sectorReadMetadata(buffer, 0); }), ENXIO);
    EXPECT_TRUE(resource.sectorIsRevoked());
}

// Runs both phases over a real file. The write in the bootstrap phase reaches the file without a
// flush, and only the synchronize after the later write raises the flush count to 1.
TEST(BlockDeviceMetadataResource, SourceOverAFileStandInFlushesAfterBootstrap) {
    ImageFile image(65536);
    auto file = tessarine::fskit::FileBlockResource::open(image.path(), {"loop9", 512, 512, 128, true});
    ASSERT_TRUE(file.ok());
    TVCMetadataBlockSource source(std::make_shared<BlockDeviceMetadataResource>(file.value()), 65536, true);
    std::vector<uint8_t> data(300, 0xEE);
    EXPECT_EQ(source.write(data.data(), data.size(), 5000), 300u);
    source.synchronize();
    EXPECT_EQ(file.value()->flushCount(), 0u);
    source.finishBootstrap();
    EXPECT_EQ(source.write(data.data(), data.size(), 9000), 300u);
    source.synchronize();
    EXPECT_EQ(file.value()->flushCount(), 1u);
    const auto contents = image.contents();
    // The bytes just outside the written ranges, 4999 and 9300, must keep the file's initial
    // pattern, which shows that widening to whole chunks preserved the neighbouring data.
    EXPECT_EQ(contents[4999], uint8_t(4999 * 13 + 1));
    EXPECT_EQ(contents[5000], 0xEE);
    EXPECT_EQ(contents[9299], 0xEE);
    EXPECT_EQ(contents[9300], uint8_t(9300 * 13 + 1));
    // With 120 blocks the device has 61440 bytes instead of the 65536 the source was created for.
    file.value()->setGeometry({"loop9", 512, 512, 120, true});
    EXPECT_EQ(posixCode([&] { source.verify(); }), ESTALE);
}

// A device in memory for the backing: logs every call, may fail.
class MemoryRawDevice final : public RawBlockDevice {
public:
    // The pattern repeats every 251 bytes, which doesn't divide any block size used here, so equal
    // positions in neighbouring blocks hold different values. Offsets below 251 hold their own
    // number.
    MemoryRawDevice(uint64_t blockSize, uint64_t count) : blockSize(blockSize), count(count), bytes(blockSize * count) {
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i % 251);
    }
    std::string deviceName() const override { return "loop5"; }
    uint64_t deviceBlockSize() const override { return blockSize; }
    uint64_t devicePhysicalBlockSize() const override { return blockSize; }
    uint64_t deviceBlockCount() const override { return count; }
    bool deviceIsWritable() const override { return writable; }
    size_t read(void* buffer, size_t length, uint64_t offset) override {
        calls.push_back("read " + std::to_string(offset) + " " + std::to_string(length));
        // Once a buffer is off a 4096-byte boundary the flag stays false, so one check at the end
        // of a test covers all transfers before it.
        aligned &= reinterpret_cast<uintptr_t>(buffer) % 4096 == 0;
        if (offset >= bytes.size()) return 0;
        const size_t n = std::min<uint64_t>(length, bytes.size() - offset);
        std::memcpy(buffer, bytes.data() + offset, n);
        return n;
    }
    size_t write(const void* buffer, size_t length, uint64_t offset) override {
        calls.push_back("write " + std::to_string(offset) + " " + std::to_string(length));
        aligned &= reinterpret_cast<uintptr_t>(buffer) % 4096 == 0;
        // Fails a write that starts at or beyond the chosen offset, after logging it, so a test
        // can let the first pieces of a split write through and stop a later one.
        if (failWriteAt && offset >= *failWriteAt) throw PlatformError::posix(EIO);
        std::memcpy(bytes.data() + offset, buffer, length);
        return length;
    }
    void synchronize() override {
        calls.push_back("sync");
        if (failSync) throw PlatformError::posix(EIO);
    }

    uint64_t blockSize, count;
    bool writable = true, failSync = false, aligned = true;
    std::optional<uint64_t> failWriteAt;
    std::vector<uint8_t> bytes;
    std::vector<std::string> calls;
};

TEST(BlockDeviceBacking, AlignsRequestsToBlocks) {
    auto memory = std::make_shared<MemoryRawDevice>(4096, 4);  // 16384 bytes
    // The capture is created before the backing so that messages logged during construction can be
    // caught too.
    tessarine::UnifiedLogCapture capture;
    BlockDeviceBacking backing(memory);
    EXPECT_EQ(backing.size(), 16384u);
    EXPECT_FALSE(backing.truncate(0));
    std::vector<uint8_t> out(20);
    // Ten bytes at offset 100 become a read of the whole first block, from which the wanted part
    // is copied out.
    EXPECT_EQ(backing.read(out.data(), 10, 100), 10);
    EXPECT_EQ(memory->calls, (std::vector<std::string>{"read 0 4096"}));
    EXPECT_EQ(out[0], 100);
    EXPECT_EQ(backing.read(out.data(), 20, 16380), 4);  // copies up to the end only
    EXPECT_EQ(backing.read(out.data(), 10, 16384), 0);
    // The read at 16384 starts at the end and returns 0 without a device call, so the count stays
    // at two.
    EXPECT_EQ(memory->calls.size(), 2u);

    memory->calls.clear();
    std::vector<uint8_t> data(8192, 7);
    EXPECT_EQ(backing.write(data.data(), 8192, 4096), 8192);
    // A single byte at 4097 is widened to the block from 4096 to 8192, which has to be read before
    // it is written back. The 8192-byte write before it was already aligned and needed no read.
    EXPECT_EQ(backing.write(data.data(), 1, 4097), 1);
    EXPECT_EQ(memory->calls, (std::vector<std::string>{"write 4096 8192", "read 4096 4096", "write 4096 4096"}));
    // Offsets 16380 to 16384 include one beyond the last valid byte. Unlike a read, the write is
    // not shortened to the 4 bytes that fit: it reports 0.
    EXPECT_EQ(backing.write(data.data(), 5, 16380), 0);  // one byte past the end
    tessarine::fskit::fsLogDrain();
    // The messages are joined into one string so that the searches below depend neither on their
    // order nor on what else was logged.
    std::string joined;
    for (const auto& message : capture.messages()) joined += message + "\n";
    EXPECT_NE(joined.find("aligned [4096, 12288) rmw false -> device wrote 8192/8192 -> 8192"), std::string::npos)
        << joined;
    EXPECT_NE(joined.find("aligned [4096, 8192) rmw true -> device wrote 4096/4096 -> 1"), std::string::npos);
    EXPECT_NE(joined.find("write past end of device: offset 16380 count 5 size 16384"), std::string::npos);
    EXPECT_NE(joined.find("read offset 16380 count 20 -> short 4"), std::string::npos);
    EXPECT_NE(joined.find("block device loop5: blockSize 4096 physical 4096 blocks 4 total 16384 writable true"),
              std::string::npos);
    EXPECT_TRUE(memory->aligned);
}

TEST(BlockDeviceBacking, SplitsDeviceCallsAtOneMebibyteAndReportsPartialWritesAsNothing) {
    auto memory = std::make_shared<MemoryRawDevice>(512, 8192);  // 4 MiB
    BlockDeviceBacking backing(memory);
    std::vector<uint8_t> data(3 * 1048576, 9);
    EXPECT_EQ(backing.write(data.data(), int64_t(data.size()), 0), int64_t(data.size()));
    EXPECT_EQ(memory->calls,
              (std::vector<std::string>{"write 0 1048576", "write 1048576 1048576", "write 2097152 1048576"}));
    memory->calls.clear();
    memory->failWriteAt = 1048576;
    // The first mebibyte has reached the device when the second call fails, yet the result is 0,
    // not 1048576. The log also shows that the third piece is never attempted. A caller must
    // therefore not take 0 to mean that the device is unchanged.
    EXPECT_EQ(backing.write(data.data(), int64_t(data.size()), 0), 0);
    EXPECT_EQ(memory->calls, (std::vector<std::string>{"write 0 1048576", "write 1048576 1048576"}));
    memory->writable = false;
    EXPECT_EQ(backing.write(data.data(), 512, 0), 0);
}

// Blocks of 256 bytes are raised to a granule of 512, while the size remains the true 8 * 256 =
// 2048 bytes.
TEST(BlockDeviceBacking, SmallBlocksUseAFiveHundredTwelveByteGranule) {
    auto memory = std::make_shared<MemoryRawDevice>(256, 8);
    BlockDeviceBacking backing(memory);
    EXPECT_EQ(backing.blockSize(), 512u);
    EXPECT_EQ(backing.size(), 2048u);
}

// The two calls report a failure differently: synchronizeDevice throws it and records it, while
// synchronize only records it. The record outlives further failed attempts and is cleared by the
// next successful synchronisation, so callers of synchronize have to look at syncFailure to learn
// the outcome.
TEST(BlockDeviceBacking, KeepsTheLastSynchronisationFailure) {
    auto memory = std::make_shared<MemoryRawDevice>(512, 8);
    BlockDeviceBacking backing(memory);
    memory->failSync = true;
    EXPECT_THROW(backing.synchronizeDevice(), Error);
    ASSERT_TRUE(backing.syncFailure());
    EXPECT_EQ(backing.syncFailure()->errorCode(), EIO);
    EXPECT_NO_THROW(backing.synchronize());
    EXPECT_TRUE(backing.syncFailure());
    memory->failSync = false;
    backing.synchronize();
    EXPECT_FALSE(backing.syncFailure());
}

TEST(MetadataBlockDevice, CopiesTheGeometryAndRefusesOverflowingSizes) {
    auto resource = device(512, 512, 40);
    MetadataBlockDevice blockDevice(resource, true);
    EXPECT_EQ(blockDevice.deviceName(), "loop3");
    EXPECT_EQ(blockDevice.deviceBlockCount(), 40u);
    EXPECT_TRUE(blockDevice.source()->isBootstrapping());
    auto huge = device(512, 512, 1);
    // The count is raised after construction because the constructor allocates storage for the
    // full size. 2^60 blocks of 512 bytes make 2^69 bytes, which overflows 64 bits and must be
    // refused rather than wrap around.
    huge->count = uint64_t(1) << 60;
    EXPECT_EQ(posixCode([&] { MetadataBlockDevice(huge, false); }), EINVAL);
}

TEST(MetadataBlockSource, RefusesTheMainThread) {
    auto resource = device();
    // The source has to exist before the scope below makes this thread count as the main one,
    // since construction is refused there as well. The later calls then fail with EDEADLK before
    // touching the device, as the empty log shows.
    auto source = std::make_shared<TVCMetadataBlockSource>(resource, 20480, true);
    tessarine::testing::ScopedMainThread mainThread;
    std::vector<uint8_t> buffer(16);
    EXPECT_EQ(posixCode([&] { TVCMetadataBlockSource(resource, 20480, true); }), EDEADLK);
    EXPECT_EQ(posixCode([&] { source->read(buffer.data(), 16, 0); }), EDEADLK);
    EXPECT_EQ(posixCode([&] { source->write(buffer.data(), 16, 0); }), EDEADLK);
    EXPECT_EQ(posixCode([&] { source->synchronize(); }), EDEADLK);
    EXPECT_EQ(posixCode([&] { source->verify(); }), EDEADLK);
    EXPECT_EQ(posixCode([&] { source->finishBootstrap(); }), EDEADLK);
    EXPECT_TRUE(resource->log.empty());
}

// Runs the whole stack over a file: backing, block device, metadata source and platform resource.
// The bootstrap flag is false, so synchronising the backing passes a flush down to the file at
// once.
TEST(BlockDeviceBacking, OverAFileStandInWritesBlocksAndFlushesItsSource) {
    ImageFile image(65536);
    auto file = tessarine::fskit::FileBlockResource::open(image.path(), {"loop9", 512, 4096, 128, true});
    ASSERT_TRUE(file.ok());
    auto blockDevice =
        std::make_shared<MetadataBlockDevice>(std::make_shared<BlockDeviceMetadataResource>(file.value()), false);
    BlockDeviceBacking backing(blockDevice);
    std::vector<uint8_t> data(700, 0x7E);
    EXPECT_EQ(backing.write(data.data(), 700, 1000), 700);
    backing.synchronizeDevice();
    EXPECT_EQ(file.value()->flushCount(), 1u);
    std::vector<uint8_t> back(800);
    // Reading from 950 puts offset 1000 at index 50. Indexes 50 to 749 are the 700 written bytes,
    // and 49 and 750 are the untouched neighbours at offsets 999 and 1700.
    EXPECT_EQ(backing.read(back.data(), 800, 950), 800);
    EXPECT_EQ(back[49], uint8_t(999 * 13 + 1));
    EXPECT_EQ(back[50], 0x7E);
    EXPECT_EQ(back[749], 0x7E);
    EXPECT_EQ(back[750], uint8_t(1700 * 13 + 1));
    file.value()->revoke();
    // After revocation, reads and writes of the backing report 0 bytes instead of throwing. The
    // cause shows only through synchronizeDevice, which throws and leaves ENXIO in syncFailure.
    EXPECT_EQ(backing.read(back.data(), 800, 950), 0);
    EXPECT_EQ(backing.write(data.data(), 700, 1000), 0);
    EXPECT_THROW(backing.synchronizeDevice(), Error);
    ASSERT_TRUE(backing.syncFailure());
    EXPECT_EQ(backing.syncFailure()->errorCode(), ENXIO);
}

}  // namespace
