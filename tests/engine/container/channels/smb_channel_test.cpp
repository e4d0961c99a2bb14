/*
 * Exercises a write-back block cache between callers and a host reached through callbacks.
 * FakeHost logs each read and write, so tests can tell what was served from the cache from what
 * reached the host, and in which order. Writes stay in cached blocks until a sync, a flush, a
 * close or an eviction sends them out, which is why many tests look at host.file both before and
 * after such a call. Failures are switched on in the host midway through a test to show that
 * unsaved data is kept and can be saved later.
 */
#include "engine/container/channels/smb_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/engine/crypto/base/stderr_capture.h"

namespace {

constexpr uint64_t kBlock = cSMBChannel::blockSize;

// An in-process host that keeps the file in memory and records every call.
struct FakeHost {
    struct Transfer {
        char kind;  // 'r' read, 'w' write
        uint64_t length, offset;
    };
    std::vector<uint8_t> file;
    uint64_t reportedSize = 0;  // what size() answers; may exceed the bytes the host can give
    std::vector<Transfer> transfers;
    int flushes = 0;
    bool failWrites = false;
    // Zero lets a truncation happen; another value is returned as the host's error and leaves the
    // file alone.
    int truncateAnswer = 0;

    explicit FakeHost(uint64_t size, uint8_t fill = 0) : file(size, fill), reportedSize(size) {}
    size_t count(char kind) const {
        return std::count_if(transfers.begin(), transfers.end(), [&](const Transfer& t) { return t.kind == kind; });
    }

    // Logs the request before looking at the range, so a read past the end counts too. Answers
    // short when the file ends early: asked for a block with 1000 bytes left, it copies and
    // returns 1000.
    static int64_t read(void* self, void* buffer, uint64_t length, uint64_t offset) {
        auto* host = static_cast<FakeHost*>(self);
        host->transfers.push_back({'r', length, offset});
        if (offset >= host->file.size()) return 0;
        uint64_t n = std::min<uint64_t>(length, host->file.size() - offset);
        std::memcpy(buffer, host->file.data() + offset, n);
        return static_cast<int64_t>(n);
    }
    // A failing write is logged but changes nothing. A write past the end grows the file, with
    // zeros in the gap, and leaves reportedSize as it was.
    static int64_t write(void* self, const void* buffer, uint64_t length, uint64_t offset) {
        auto* host = static_cast<FakeHost*>(self);
        host->transfers.push_back({'w', length, offset});
        if (host->failWrites) return -1;
        if (host->file.size() < offset + length) host->file.resize(offset + length);
        std::memcpy(host->file.data() + offset, buffer, length);
        return static_cast<int64_t>(length);
    }
    static uint64_t size(void* self) { return static_cast<FakeHost*>(self)->reportedSize; }
    static void flush(void* self) { ++static_cast<FakeHost*>(self)->flushes; }
    // Moves the file and the reported size together, so a later size() agrees with the cut.
    static int truncate(void* self, uint64_t newSize) {
        auto* host = static_cast<FakeHost*>(self);
        if (host->truncateAnswer == 0) {
            host->file.resize(newSize);
            host->reportedSize = newSize;
        }
        return host->truncateAnswer;
    }
};

class SMBChannelTest : public ::testing::Test {
protected:
    // The channel is given the host's address, so a test must declare its host first: locals are
    // destroyed in reverse order, and the host then outlives the channel.
    cSMBChannel makeChannel(FakeHost& host, bool readOnly = false) {
        return cSMBChannel(&host, FakeHost::read, FakeHost::write, FakeHost::size, FakeHost::flush, FakeHost::truncate,
                           readOnly);
    }
    StderrCapture quiet_;  // the engine log lines of failures the tests provoke
};

TEST_F(SMBChannelTest, SectorWriteReadsOneBlockAndSyncWritesIt) {
    FakeHost host(1 << 20, 0x11);
    auto channel = makeChannel(host);
    ASSERT_TRUE(channel.opened());
    std::vector<uint8_t> sector(512, 0xEE);
    // Falls in block 2 only while the block size is between 200001 and 300000; another size needs
    // another offset.
    uint64_t offset = 600000;  // inside block 2
    // Only 512 bytes change, so the rest of the block has to be read first; without that, writing
    // the whole block back would damage the bytes on either side.
    EXPECT_EQ(channel.writeBytesAt(sector.data(), sector.size(), offset), 512);
    ASSERT_EQ(host.transfers.size(), 1u);
    EXPECT_EQ(host.transfers[0].kind, 'r');
    EXPECT_EQ(host.transfers[0].length, kBlock);
    EXPECT_EQ(host.transfers[0].offset, 2 * kBlock);
    EXPECT_EQ(host.count('w'), 0u);
    EXPECT_EQ(host.file[offset], 0x11);  // not yet on the host

    EXPECT_EQ(channel.sync(), 0);
    ASSERT_EQ(host.transfers.size(), 2u);
    EXPECT_EQ(host.transfers[1].kind, 'w');
    EXPECT_EQ(host.transfers[1].length, kBlock);
    EXPECT_EQ(host.transfers[1].offset, 2 * kBlock);
    EXPECT_EQ(host.flushes, 1);
    EXPECT_EQ(host.file[offset], 0xEE);
    EXPECT_EQ(host.file[offset + 512], 0x11);
    EXPECT_EQ(host.file[offset - 1], 0x11);

    EXPECT_EQ(channel.sync(), 0);  // clean now: only the host flush
    EXPECT_EQ(host.count('w'), 1u);
    EXPECT_EQ(host.flushes, 2);
}

TEST_F(SMBChannelTest, HealthyWritesFlushesSyncsAndClosesPrintNothing) {
    FakeHost host(4 * kBlock, 0x11);
    // The inner scope ends before the text is read, so whatever destroying the channel might print
    // is captured as well.
    StderrCapture capture;
    {
        auto channel = makeChannel(host);
        std::vector<uint8_t> bytes(3000, 0x42);
        // Crosses a block boundary: 100 bytes go to block 0 and 2900 to block 1. The next write
        // continues at kBlock + 2900.
        EXPECT_EQ(channel.writeBytesAt(bytes.data(), bytes.size(), kBlock - 100), 3000);
        EXPECT_EQ(channel.writeBytes(bytes.data(), 10), 10);
        EXPECT_EQ(channel.flushAll(), 0);
        EXPECT_EQ(channel.writeBytesAt(bytes.data(), 1, 3 * kBlock), 1);
        EXPECT_EQ(channel.sync(), 0);
        EXPECT_EQ(channel.close(), 0);
    }
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(host.file[kBlock], 0x42);
}

TEST_F(SMBChannelTest, SixtyFifthBlockEvictsTheLeastRecentlyUsed) {
    FakeHost host(68 * kBlock, 0x22);
    auto channel = makeChannel(host);
    uint8_t byte = 0x5A;
    // Fills the cache with 64 changed blocks, each of which costs one host read because a single
    // byte is written.
    for (uint64_t b = 0; b < 64; ++b) ASSERT_EQ(channel.writeBytesAt(&byte, 1, b * kBlock + 7), 1);
    EXPECT_EQ(host.count('r'), 64u);
    uint8_t in;
    ASSERT_EQ(channel.readBytesAt(&in, 1, 7), 1);  // touch block 0: block 1 is now the oldest
    EXPECT_EQ(in, 0x5A);
    EXPECT_EQ(host.count('r'), 64u);

    // Emptied so that entries 0 and 1 below are the eviction's own transfers.
    host.transfers.clear();
    ASSERT_EQ(channel.readBytesAt(&in, 1, 64 * kBlock), 1);
    ASSERT_EQ(host.transfers.size(), 2u);
    // The write comes first: the old block must be saved before the new one takes its place.
    EXPECT_EQ(host.transfers[0].kind, 'w');
    EXPECT_EQ(host.transfers[0].offset, 1 * kBlock);
    EXPECT_EQ(host.transfers[1].kind, 'r');
    EXPECT_EQ(host.transfers[1].offset, 64 * kBlock);
    EXPECT_EQ(host.file[kBlock + 7], 0x5A);
}

TEST_F(SMBChannelTest, FailedWriteBackDuringEvictionReachesTheCaller) {
    FakeHost host(68 * kBlock, 0x22);
    auto channel = makeChannel(host);
    uint8_t byte = 0x5A;
    for (uint64_t b = 0; b < 64; ++b) ASSERT_EQ(channel.writeBytesAt(&byte, 1, b * kBlock), 1);
    host.failWrites = true;
    uint8_t in;
    // Block 64 needs room, but the oldest block is unsaved and cannot be written. The caller gets
    // -1 rather than 0, which would look like the end of the file.
    EXPECT_EQ(channel.readBytesAt(&in, 1, 64 * kBlock), -1);
    EXPECT_EQ(channel.writeBytesAt(&byte, 1, 65 * kBlock), -1);
    EXPECT_EQ(host.count('r'), 64u);  // nothing was replaced

    host.failWrites = false;  // the data was kept: a later sync still saves every block
    EXPECT_EQ(channel.sync(), 0);
    for (uint64_t b = 0; b < 64; ++b) EXPECT_EQ(host.file[b * kBlock], 0x5A) << b;
}

TEST_F(SMBChannelTest, FailedWriteBackDuringSyncAndCloseReachesTheCaller) {
    FakeHost host(kBlock, 0x33);
    auto channel = makeChannel(host);
    uint8_t byte = 0x44;
    ASSERT_EQ(channel.writeBytesAt(&byte, 1, 10), 1);
    host.failWrites = true;
    EXPECT_EQ(channel.sync(), -1);
    // A failed close keeps the block, so the second close below can still save it.
    EXPECT_EQ(channel.close(), -1);
    EXPECT_EQ(channel.truncate(5), -1);  // nothing is cut while data is unsaved
    EXPECT_EQ(host.file.size(), kBlock);
    host.failWrites = false;
    EXPECT_EQ(channel.close(), 0);
    EXPECT_EQ(host.file[10], 0x44);
}

TEST_F(SMBChannelTest, ShortHostReadsLeaveZerosNotStaleBytes) {
    FakeHost host(65 * kBlock, 0xAA);
    // Cut after reportedSize was set, so the host still claims 65 full blocks and the channel lets
    // requests into the missing part through.
    host.file.resize(64 * kBlock + 1000);  // the host gives only 1000 bytes of block 64
    auto channel = makeChannel(host);
    std::vector<uint8_t> block(kBlock);
    // Block 64 must then reuse one of these buffers, and a tail left uncleared would show up in
    // the file as 0xAA.
    for (uint64_t b = 0; b < 64; ++b)  // every buffer now holds 0xAA bytes
        ASSERT_EQ(channel.readBytesAt(block.data(), kBlock, b * kBlock), static_cast<int64_t>(kBlock));

    uint8_t in[16];
    EXPECT_EQ(channel.readBytesAt(in, sizeof in, 64 * kBlock + 5000), 0);  // beyond what the host gave
    std::vector<uint8_t> sector(512, 0x77);
    ASSERT_EQ(channel.writeBytesAt(sector.data(), sector.size(), 64 * kBlock + 100000), 512);
    ASSERT_EQ(channel.sync(), 0);
    ASSERT_GE(host.file.size(), 64 * kBlock + 100512);
    EXPECT_EQ(host.file[64 * kBlock + 999], 0xAA);
    // The gap between the 1000 bytes received and the new sector must be zeros, since the write
    // back covers it.
    for (uint64_t i = 64 * kBlock + 1000; i < 64 * kBlock + 100000; ++i) ASSERT_EQ(host.file[i], 0) << i;
    EXPECT_EQ(host.file[64 * kBlock + 100000], 0x77);
}

TEST_F(SMBChannelTest, ReadsNearTheEndAndPositions) {
    FakeHost host(3 * kBlock + 1000, 0x55);
    auto channel = makeChannel(host);
    std::vector<uint8_t> buffer(4096);
    uint64_t end = host.file.size();
    EXPECT_EQ(channel.readBytesAt(buffer.data(), buffer.size(), end - 100), 100);
    ASSERT_EQ(host.transfers.size(), 1u);
    EXPECT_EQ(host.transfers[0].offset, 3 * kBlock);
    // The request is cut to what the last block holds, 1000 bytes, not a full block.
    EXPECT_EQ(host.transfers[0].length, 1000u);
    // Positioned reads move the position too, here to the end, so the sequential read that follows
    // gets nothing.
    EXPECT_EQ(channel.setPosition(0, 1), static_cast<int64_t>(end));
    EXPECT_EQ(channel.readBytes(buffer.data(), 10), 0);
    EXPECT_EQ(channel.setPosition(10, 2), static_cast<int64_t>(end));  // clamped to the size
    EXPECT_EQ(channel.setPosition(5, 3), -1);
    // A target before the start is refused, while one past the end is clamped.
    EXPECT_EQ(channel.setPosition(-1, 0), -1);
    EXPECT_EQ(channel.setPosition(-100, 2), static_cast<int64_t>(end - 100));
    EXPECT_EQ(channel.readBytes(buffer.data(), 50), 50);
    // From end - 100, reading 50 bytes leads to end - 50.
    EXPECT_EQ(channel.setPosition(0, 1), static_cast<int64_t>(end - 50));
    EXPECT_EQ(channel.readBytesAt(buffer.data(), 0, 0), 0);
    EXPECT_EQ(channel.readBytesAt(nullptr, 10, 0), 0);
}

TEST_F(SMBChannelTest, ReadsStopAtTheSizeTheHostReportsOnOpen) {
    FakeHost host(2 * kBlock, 0x42);
    auto channel = makeChannel(host);
    std::vector<uint8_t> buffer(5000);
    ASSERT_EQ(channel.readBytesAt(buffer.data(), buffer.size(), 0), 5000);
    host.file.resize(1000);
    host.reportedSize = 1000;
    // Opening again takes the size anew; otherwise the cached block would still serve all 5000
    // bytes.
    ASSERT_TRUE(channel.open(18));
    EXPECT_EQ(channel.readBytesAt(buffer.data(), buffer.size(), 0), 1000);
    // Offset UINT64_MAX - 1 plus length 2 wraps to 0, which a plain comparison with the size would
    // let pass.
    EXPECT_EQ(channel.writeBytesAt("x", 2, UINT64_MAX - 1), -1);  // the range would wrap
}

TEST_F(SMBChannelTest, WritesBeyondTheEndGrowTheSizeWithoutAHostRead) {
    FakeHost host(1000, 0x66);
    auto channel = makeChannel(host);
    std::vector<uint8_t> whole(kBlock, 0x99);
    // Block 2 starts past the 1000 bytes the host has, so there is nothing to fetch before
    // writing.
    EXPECT_EQ(channel.writeBytesAt(whole.data(), whole.size(), 2 * kBlock), static_cast<int64_t>(kBlock));
    EXPECT_EQ(channel.writeBytes("ab", 2), 2);  // continues at the position, a new block past the end
    EXPECT_EQ(host.count('r'), 0u);
    EXPECT_EQ(channel.getSize(), static_cast<int64_t>(3 * kBlock + 2));
    EXPECT_EQ(host.file.size(), 1000u);
    // The host still reports 1000 here, so taking its answer alone would hide the cached blocks.
    EXPECT_TRUE(channel.open(2));  // reopening keeps the unsaved growth visible
    EXPECT_EQ(channel.getSize(), static_cast<int64_t>(3 * kBlock + 2));
    EXPECT_EQ(channel.sync(), 0);
    // The last block goes out with its 2 valid bytes only; a full block would make the file longer
    // than the channel's size.
    EXPECT_EQ(host.file.size(), 3 * kBlock + 2);
    EXPECT_EQ(host.file[2 * kBlock], 0x99);
    EXPECT_EQ(host.file[3 * kBlock + 1], 'b');
}

TEST_F(SMBChannelTest, ReadOnlyRefusesWritesAndTruncation) {
    FakeHost host(kBlock, 0);
    auto channel = makeChannel(host, true);
    EXPECT_EQ(channel.writeBytesAt("x", 1, 0), -1);
    EXPECT_EQ(channel.writeBytes("x", 1), -1);
    EXPECT_EQ(channel.truncate(10), -1);
    EXPECT_EQ(channel.deleteFile(), -1);
    // Refusal comes before the cache is filled, so not even a read reaches the host.
    EXPECT_TRUE(host.transfers.empty());
    EXPECT_EQ(host.file.size(), kBlock);
}

TEST_F(SMBChannelTest, TruncateCutsTheCacheAndTheHost) {
    FakeHost host(2 * kBlock, 0x12);
    auto channel = makeChannel(host);
    uint8_t byte = 0x34;
    ASSERT_EQ(channel.writeBytesAt(&byte, 1, kBlock + 10), 1);
    EXPECT_EQ(channel.setPosition(0, 2), static_cast<int64_t>(2 * kBlock));
    // The cut lies inside block 1, before the changed byte at kBlock + 10, so that block keeps
    // just 5 bytes.
    EXPECT_EQ(channel.truncate(kBlock + 5), static_cast<int64_t>(kBlock + 5));
    EXPECT_EQ(host.file.size(), kBlock + 5);
    EXPECT_EQ(host.file[kBlock + 10 - 10], 0x12);
    EXPECT_EQ(channel.getSize(), static_cast<int64_t>(kBlock + 5));
    // The position stood at the old end, 2 * kBlock, and is pulled back to the new one.
    EXPECT_EQ(channel.setPosition(0, 1), static_cast<int64_t>(kBlock + 5));
    uint8_t in[16];
    EXPECT_EQ(channel.readBytesAt(in, sizeof in, kBlock), 5);

    // When the host refuses, the channel's size must stay as it was, or it would disagree with the
    // file.
    host.truncateAnswer = 5;
    EXPECT_EQ(channel.truncate(1), -1);
    EXPECT_EQ(channel.getSize(), static_cast<int64_t>(kBlock + 5));

    // Without a truncate callback the call fails instead of shortening only the cached size.
    auto noTruncate = cSMBChannel(&host, FakeHost::read, FakeHost::write, FakeHost::size, nullptr, nullptr, false);
    EXPECT_EQ(noTruncate.truncate(1), -1);
}

TEST_F(SMBChannelTest, ZeroSizeHostLeavesTheChannelUnusable) {
    FakeHost host(0);
    auto channel = makeChannel(host);
    EXPECT_FALSE(channel.opened());
    EXPECT_FALSE(channel.open(2));
    uint8_t in[4];
    EXPECT_EQ(channel.readBytesAt(in, 4, 0), 0);
    // An unusable channel answers a write with 0, not the -1 of a refused one.
    EXPECT_EQ(channel.writeBytesAt("abcd", 4, 0), 0);
    EXPECT_TRUE(host.transfers.empty());
}

}  // namespace
