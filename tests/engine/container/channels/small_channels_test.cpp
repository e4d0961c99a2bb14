/*
 * Checks how a channel over host callbacks and a channel over a plain buffer clamp reads, move
 * their position and refuse changes. Source plays the host: its address goes to the channel and
 * comes back as self in sourceRead and sourceSize, so a test can alter the answers while the
 * channel is open. Positioned and sequential calls share one position, so the order of calls
 * inside a test matters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/container/channels/callback_channel.h"
#include "engine/container/channels/mem_channel.h"
#include "tests/engine/crypto/base/stderr_capture.h"

namespace {

struct Source {
    std::string bytes;
    int reads = 0;
    int64_t forcedAnswer = -2;  // -2: answer honestly
};

// Copies without a bounds check, so it depends on the channel having cut the length to sourceSize.
// A forced answer returns before the buffer is touched.
int64_t sourceRead(void* self, void* buffer, uint64_t length, uint64_t offset) {
    auto* source = static_cast<Source*>(self);
    ++source->reads;
    if (source->forcedAnswer != -2) return source->forcedAnswer;
    std::memcpy(buffer, source->bytes.data() + offset, length);
    return static_cast<int64_t>(length);
}

uint64_t sourceSize(void* self) { return static_cast<Source*>(self)->bytes.size(); }

TEST(CallbackChannel, ReadsWithinTheHostSize) {
    Source source{"0123456789"};
    cCallbackChannel channel(&source, sourceRead, sourceSize);
    char buffer[32] = {};
    EXPECT_EQ(channel.readBytesAt(buffer, 4, 0), 0);  // not opened yet
    EXPECT_TRUE(channel.open(18));
    EXPECT_EQ(channel.getSize(), 10);
    EXPECT_EQ(channel.readBytesAt(buffer, 32, 6), 4);  // clamped to the size
    EXPECT_EQ(std::string(buffer, 4), "6789");
    EXPECT_EQ(channel.readBytesAt(buffer, 4, 10), 0);
    EXPECT_EQ(channel.setPosition(2, 0), 2);
    EXPECT_EQ(channel.readBytes(buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "234");
    // The sequential read moved the position from 2 to 5; mode 1 counts from there, and 5 + 100 is
    // then cut to the size, 10.
    EXPECT_EQ(channel.setPosition(0, 1), 5);
    EXPECT_EQ(channel.setPosition(100, 1), 10);
    EXPECT_EQ(channel.close(), 0);
    EXPECT_EQ(channel.setPosition(0, 1), 0);
}

TEST(CallbackChannel, RefusesChangesAndBadHostAnswers) {
    Source source{"abc"};
    cCallbackChannel channel(&source, sourceRead, sourceSize);
    ASSERT_TRUE(channel.open(2));
    StderrCapture err;
    EXPECT_EQ(channel.writeBytesAt("x", 1, 0), -1);
    EXPECT_EQ(channel.writeBytes("x", 1), -1);
    EXPECT_EQ(channel.truncate(1), -1);
    EXPECT_NE(channel.deleteFile(), 0);
    EXPECT_EQ(channel.setPosition(0, 7), -1);
    char buffer[3];
    // The buffer holds 3 bytes, so passing 50 on would make a caller use bytes never filled; it
    // counts as nothing read.
    source.forcedAnswer = 50;  // more than asked
    EXPECT_EQ(channel.readBytesAt(buffer, 3, 0), 0);
    source.forcedAnswer = -1;
    EXPECT_EQ(channel.readBytesAt(buffer, 3, 0), 0);
    std::string text = err.text();
    for (const char* line : {"Write not supported on callback channel", "Truncate not supported on callback channel",
                             "Delete not supported on callback channel", "Invalid seek mode 7"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST(CallbackChannel, SizeZeroOrNoSizeCallbackIsUnusable) {
    Source empty{""};
    cCallbackChannel channel(&empty, sourceRead, sourceSize);
    EXPECT_FALSE(channel.open(2));
    cCallbackChannel noSize(&empty, sourceRead, nullptr);
    EXPECT_FALSE(noSize.open(2));
    char buffer[1];
    EXPECT_EQ(noSize.readBytes(buffer, 1), 0);
    EXPECT_EQ(empty.reads, 0);
}

TEST(MemChannel, ReadsTheBufferAndOnlyShrinks) {
    const char data[] = "abcdefgh";
    cMemChannel channel(data, 8);
    EXPECT_FALSE(channel.open(2));
    char buffer[16] = {};
    EXPECT_EQ(channel.readBytesAt(buffer, 16, 5), 3);
    EXPECT_EQ(std::string(buffer, 3), "fgh");
    // The positioned read left the position at 8, the end.
    EXPECT_EQ(channel.readBytes(buffer, 1), 0);
    EXPECT_EQ(channel.setPosition(-3, 2), 5);
    EXPECT_EQ(channel.setPosition(1, 1), 6);
    // Nothing is stored, yet the position moves to the offset 1.
    EXPECT_EQ(channel.writeBytesAt("zz", 2, 1), 0);
    EXPECT_EQ(channel.setPosition(0, 1), 1);
    // A larger size is ignored, and 4 shortens only the channel's view of the buffer.
    EXPECT_EQ(channel.truncate(20), 8);
    EXPECT_EQ(channel.truncate(4), 4);
    EXPECT_EQ(channel.getSize(), 4);
    EXPECT_EQ(channel.readBytesAt(buffer, 16, 0), 4);
    EXPECT_EQ(std::string(data), "abcdefgh");
}

}  // namespace
