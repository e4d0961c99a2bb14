#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "engine/interface/open/bridge_channel.h"

namespace {

using tessarine::bridge::Channel;

int32_t readZeros(void*, uint64_t, void* buffer, size_t length, size_t* got) {
    std::memset(buffer, 0, length);
    *got = length;
    return 0;
}

// The channels of this build are read-only: syncing one is a harmless no-op,
// while anything that would change the source is refused.
TEST(BridgeChannel, SyncOfAReadOnlyChannelSucceedsAndWritesAreRefused) {
    const TVMTVCReadOnlyIO io{nullptr, 4096, readZeros, nullptr};
    Channel overCallbacks(io);
    Channel overDescriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
    for (Channel* channel : {&overCallbacks, &overDescriptor}) {
        EXPECT_EQ(channel->sync(), 0);
        EXPECT_EQ(channel->lastError(), 0);
        const uint8_t byte = 1;
        EXPECT_EQ(channel->writeBytesAt(&byte, 1, 0), -1);
        EXPECT_EQ(channel->lastError(), EROFS);
        EXPECT_EQ(channel->truncate(0), -1);
        EXPECT_EQ(channel->lastError(), EROFS);
    }
}

}  // namespace
