/*
 * Writes a chain of three clusters into an in-memory archive, then damages 400 copies and tries to
 * open each one and read its clusters. Opening and reading may fail, but a read may not yield more
 * than one cluster's worth of data. The generator starts from a fixed seed, so a failing round
 * repeats on the next run.
 */
#include <gtest/gtest.h>

#include "engine/archive/data_blocks.h"
#include "tests/engine/archive/archive_fixture.h"

namespace {

using namespace archive_test;

// Damage anywhere in an archive (signature fields, table block, cluster
// blocks, tail) gives errors, never a crash, a hang or a wild allocation.
TEST(DamagedArchive, ReopeningAndReadingDamagedCopiesEndsCleanly) {
    cMemoryFile original;
    cTVArchive archive;
    createArchive(archive, original, 2);
    growCOTTable(archive.table, 3);
    cClusterBlock blocks[3];
    cClusterBlock* changed[3];
    for (uint32_t i = 0; i < 3; ++i) {
        archive.table[i].next = i == 2 ? COTEntry::kLast : i + 1;
        fill(blocks[i], i, pattern(1500 + 700 * i, i));
        changed[i] = &blocks[i];
    }
    ASSERT_EQ(writeClusterListToFileTail(archive, changed, 3, nullptr), TVA_OK);

    uint32_t x = 12345;
    auto next = [&x] { return x = x * 1103515245u + 12345u; };
    int opened = 0;
    for (int round = 0; round < 400; ++round) {
        cMemoryFile damaged;
        damaged.bytes = original.bytes;
        int flips = 1 + static_cast<int>(next() % 3);
        for (int i = 0; i < flips; ++i) {
            // The signature, the table block at the end, or anywhere.
            size_t size = damaged.bytes.size();
            uint32_t where = next() % 3;
            // The middle case counts back from the last byte: with 1000 bytes and a draw of 199 it
            // hits index 800, so it stays within the last 200.
            size_t at = where == 0   ? next() % 68
                        : where == 1 ? size - 1 - next() % std::min<size_t>(size, 200)
                                     : next() % size;
            damaged.bytes[at] ^= static_cast<uint8_t>(1u << (next() % 8));
        }
        if (round % 50 == 0) damaged.bytes.resize(damaged.bytes.size() - next() % 300);
        int rc = 0;
        auto reopened = reopen(damaged, &rc);
        if (rc != TVA_OK) continue;
        ++opened;
        // A damaged table can claim more entries than were written, hence the cap. Read errors are
        // ignored, as they are a valid outcome.
        for (uint32_t i = 0; i < reopened->table.size() && i < 64; ++i) {
            cClusterBlock block;
            block.number = i;
            readCluster(*reopened, block);
            EXPECT_LE(block.data.length(), static_cast<int32_t>(kTvaMaxClusterBytes));
        }
    }
    // If no copy opened, the reads above would never run and the test would prove nothing.
    EXPECT_GT(opened, 0);
}

}  // namespace
