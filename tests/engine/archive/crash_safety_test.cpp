#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "engine/archive/data_blocks.h"
#include "engine/archive/tva_key.h"
#include "tests/engine/archive/archive_fixture.h"

namespace {

using namespace archive_test;
using Bytes = std::vector<uint8_t>;
using Contents = std::map<uint32_t, Bytes>;

// A state of the archive: its table and what each cluster in use holds.
struct State {
    COTTable table;
    Contents contents;
    Bytes extendedKeyBlock;
};

State stateOf(cTVArchive& archive) {
    const cSecureBytes& extended = archive.extendedKeyBlock;
    State state{archive.table, {}, Bytes(extended.data(), extended.data() + extended.length())};
    for (uint32_t i = 0; i < archive.table.size(); ++i) {
        if (!archive.table[i].inUse()) continue;
        cClusterBlock block;
        block.number = i;
        if (readCluster(archive, block) != TVA_OK) return {};
        state.contents[i] = Bytes(block.data.data(), block.data.data() + block.data.length());
    }
    return state;
}

// Equal tables up to where each block lies, and equal contents.
bool sameState(const State& a, const State& b) {
    if (a.table.size() != b.table.size() || a.contents != b.contents || a.extendedKeyBlock != b.extendedKeyBlock)
        return false;
    for (size_t i = 0; i < a.table.size(); ++i)
        if (a.table[i].next != b.table[i].next) return false;
    return true;
}

// The update under test: rewrite a cluster that has a block, allocate a new
// cluster behind it in its chain, change the root, free another one.
using Update = std::function<int(cTVArchive&)>;

int changeClusters(cTVArchive& archive) {
    growCOTTable(archive.table, 5);
    archive.table[2].next = 5;
    archive.table[5].next = COTEntry::kLast;
    archive.table[3] = COTEntry{};
    cClusterBlock blocks[3];
    fill(blocks[0], 0, pattern(1500, 40));
    fill(blocks[1], 2, pattern(60000, 41));
    fill(blocks[2], 5, pattern(kTvaMaxClusterBytes, 42));
    cClusterBlock* changed[] = {&blocks[0], &blocks[1], &blocks[2]};
    return writeClusterListToFileTail(archive, changed, 3, nullptr);
}

int freeAndSaveTable(cTVArchive& archive) {
    archive.table[1].next = COTEntry::kLast;
    archive.table[2] = COTEntry{};
    archive.table[3] = COTEntry{};
    return SaveCOT(archive, 0);
}

// An archive with clusters 0 (root), 1 -> 2 and 3 stored, and an extended
// key block, which every table package carries along.
void buildOld(cMemoryFile& file, uint8_t version) {
    cTVArchive archive;
    createArchive(archive, file, version);
    cTVAKey added;
    added.password.setText("added", -1);
    Bytes key = testKey();
    ASSERT_EQ(makePasswordEncryptedSessionKeyPacket(archive.extendedKeyBlock, key.data(), 32, added), 0);
    growCOTTable(archive.table, 3);
    archive.table[0].next = COTEntry::kLast;
    archive.table[1].next = 2;
    archive.table[2].next = COTEntry::kLast;
    archive.table[3].next = COTEntry::kLast;
    cClusterBlock blocks[4];
    cClusterBlock* changed[4];
    for (uint32_t i = 0; i < 4; ++i) {
        fill(blocks[i], i, pattern(i == 2 ? 200000 : 3000 + i, 10 + i));
        changed[i] = &blocks[i];
    }
    ASSERT_EQ(writeClusterListToFileTail(archive, changed, 4, nullptr), TVA_OK);
}

struct Scenario {
    const char* name;
    uint8_t version;
    Update update;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class CrashSafety : public ::testing::TestWithParam<Scenario> {};

// Stops the update after each of its writes in turn, the next write torn
// (nothing of it, or its first 4 KiB, reaches the file); reopening must give
// the complete old or the complete new state.
TEST_P(CrashSafety, InterruptedUpdateReopensOldOrNew) {
    const Scenario& scenario = GetParam();
    cMemoryFile original;
    buildOld(original, scenario.version);
    int rc = 0;
    State oldState = stateOf(*reopen(original, &rc));
    ASSERT_EQ(rc, TVA_OK);

    cMemoryFile complete;
    complete.bytes = original.bytes;
    auto archive = reopen(complete, &rc);
    ASSERT_EQ(scenario.update(*archive), TVA_OK);
    const int writes = complete.writesDone();
    State newState = stateOf(*reopen(complete, &rc));
    ASSERT_EQ(rc, TVA_OK);
    ASSERT_FALSE(sameState(oldState, newState));
    ASSERT_GT(newState.extendedKeyBlock.size(), 0u);

    int sawOld = 0, sawNew = 0;
    for (int k = 0; k <= writes; ++k) {
        for (bool torn : {false, true}) {
            SCOPED_TRACE(testing::Message() << "stop after write " << k << (torn ? ", next torn" : ""));
            cMemoryFile file;
            file.bytes = original.bytes;
            auto interrupted = reopen(file, &rc);
            ASSERT_EQ(rc, TVA_OK);
            file.stopAfterWrites(k, torn ? 4096 : 0);
            scenario.update(*interrupted);

            cMemoryFile after;
            after.bytes = file.bytes;
            auto reopened = reopen(after, &rc);
            ASSERT_EQ(rc, TVA_OK);
            State state = stateOf(*reopened);
            bool isOld = sameState(state, oldState), isNew = sameState(state, newState);
            EXPECT_TRUE(isOld || isNew);
            sawOld += isOld;
            sawNew += isNew;
        }
    }
    EXPECT_GT(sawOld, 0);
    EXPECT_GT(sawNew, 0);
}

INSTANTIATE_TEST_SUITE_P(Updates, CrashSafety,
                         ::testing::Values(Scenario{"ClustersV2", 2, changeClusters},
                                           Scenario{"ClustersV1", 1, changeClusters},
                                           Scenario{"TableOnly", 2, freeAndSaveTable}),
                         [](const auto& info) { return std::string(info.param.name); });

// After an interruption the archive reopens from the tail; the next update
// first makes that state the head's, so a second interruption cannot fall
// back to the stale head.
TEST(CrashSafetyAfterReopen, SecondUpdateNeverFallsBackToTheStaleHead) {
    cMemoryFile file;
    buildOld(file, 2);
    int rc = 0;
    auto first = reopen(file, &rc);
    file.stopAfterWrites(1, 0);  // B written, A not: the file ends in B's tail
    changeClusters(*first);
    cMemoryFile middle;
    middle.bytes = file.bytes;
    State middleState = stateOf(*reopen(middle, &rc));
    ASSERT_EQ(rc, TVA_OK);

    auto second = reopen(middle, &rc);
    second->table[0].next = COTEntry::kLast;
    cClusterBlock root;
    fill(root, 0, pattern(777, 77));
    cClusterBlock* changed[] = {&root};
    cMemoryFile probe;
    probe.bytes = middle.bytes;
    auto counting = reopen(probe, &rc);
    counting->table[0].next = COTEntry::kLast;
    ASSERT_EQ(writeClusterListToFileTail(*counting, changed, 1, nullptr), TVA_OK);
    State finalState = stateOf(*reopen(probe, &rc));
    for (int k = 0; k <= probe.writesDone(); ++k) {
        SCOPED_TRACE(k);
        cMemoryFile copy;
        copy.bytes = middle.bytes;
        auto archive = reopen(copy, &rc);
        archive->table[0].next = COTEntry::kLast;
        copy.stopAfterWrites(k, 100);
        fill(root, 0, pattern(777, 77));
        writeClusterListToFileTail(*archive, changed, 1, nullptr);
        cMemoryFile after;
        after.bytes = copy.bytes;
        State state = stateOf(*reopen(after, &rc));
        ASSERT_EQ(rc, TVA_OK);
        EXPECT_TRUE(sameState(state, middleState) || sameState(state, finalState));
    }
}

TEST(UpdateRefusals, ReadOnlyAndAfterAFailedUpdateNothingIsWritten) {
    cMemoryFile file;
    buildOld(file, 2);
    int rc = 0;
    auto readOnly = reopen(file, &rc);
    readOnly->readOnly = true;
    const int before = file.writesDone();
    EXPECT_EQ(changeClusters(*readOnly), TVA_READ_ONLY);
    EXPECT_EQ(freeAndSaveTable(*readOnly), TVA_READ_ONLY);
    EXPECT_EQ(file.writesDone(), before);

    auto failing = reopen(file, &rc);
    file.stopAfterWrites(file.writesDone() + 1, 0);  // the second write of the update fails
    EXPECT_NE(changeClusters(*failing), TVA_OK);
    file.stopAfterWrites(-1, 0);
    const int afterFailure = file.writesDone();
    EXPECT_EQ(changeClusters(*failing), TVA_WRITE);
    EXPECT_EQ(file.writesDone(), afterFailure);
}

}  // namespace
