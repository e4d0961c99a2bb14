/*
 * Exercises files through the archive's file system: where a body is stored, seeking, overwriting,
 * cutting, sharing, open flags, detached reads and the root query. Each test starts with an empty
 * archive in memory, and most write their files with make, whose close decides whether a body goes
 * into the directory record or stays in clusters. Many checks then look beneath the file
 * interface, at the record, the cluster chain or the cluster table, to see what an operation
 * really left behind.
 */
#include <gtest/gtest.h>

#include "engine/archive/cot.h"
#include "engine/archive/tva_result.h"
#include "engine/archive/unit_record.h"
#include "engine/contracts/detached_read_work.h"
#include "tests/engine/archive/archive_fs_fixture.h"

using namespace archive_test;

namespace {

class FileObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = createStore(file);
        // This pointer belongs to the store, so a test that replaces the store has to fetch it
        // again.
        fs = store->fileSystem;
    }

    // Writes a new file of the bytes and closes it.
    void make(const char* path, const std::vector<uint8_t>& bytes) {
        // An existing file of that name is emptied first, so the result holds exactly the given
        // bytes.
        iFileObject* f = fs->openFileTracked(path, kOpenWrite | kOpenCreateAlways);
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(writeAll(*f, bytes));
        ASSERT_EQ(fs->closeFileTracked(f), 0);
    }

    // A copy of the record of a root entry.
    std::vector<uint8_t> unitOf(const std::u16string& name) {
        // The name is given without the leading backslash. The record is copied out, so it shows
        // the state at the time of the call and does not follow later changes.
        cSecureBytes unit;
        uint32_t cluster = 0;
        EXPECT_EQ(store->globalFindUnit(name, &cluster, &unit), 0);
        return std::vector<uint8_t>(unit.data(), unit.data() + unit.length());
    }

    // Members are destroyed in reverse order, so the store goes away while the file beneath it
    // still exists.
    cMemoryFile file;
    std::unique_ptr<cTVArchiveStorage> store;
    iFileSystem* fs = nullptr;
};

TEST_F(FileObjectTest, BodiesBelow512BytesMoveIntoTheRecordAtCloseLargerOnesStayInClusters) {
    struct Case {
        size_t size;
        uint8_t type;
    } cases[] = {{1, tva_unit::kEmbedded}, {511, tva_unit::kEmbedded}, {512, tva_unit::kPlain}};
    // The sizes lie on both sides of the limit: 511 bytes still go into the record, 512 do not.
    // Reading back must give the same bytes from either place.
    for (const Case& c : cases) {
        std::string path = "\\f" + std::to_string(c.size);
        std::vector<uint8_t> bytes = bytesOf(c.size, static_cast<uint32_t>(c.size));
        make(path.c_str(), bytes);
        std::u16string name;
        ASSERT_TRUE(toUnitText(path.c_str() + 1, name));
        std::vector<uint8_t> unit = unitOf(name);
        EXPECT_EQ(unitType(unit.data()), c.type) << c.size;
        EXPECT_EQ(unitBodySize(unit.data()), c.size);
        EXPECT_EQ(readAll(*fs, path.c_str()), bytes);
    }
}

TEST_F(FileObjectTest, SeekClampsToTheBody) {
    make("\\s", bytesOf(100, 1));
    iFileObject* f = fs->openFileTracked("\\s", kOpenRead);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->seek(-10, kSeekSet), 0);
    // 100 + 10 is cut back to the end at 100, and from there -30 leads to 70.
    EXPECT_EQ(f->seek(10, kSeekEnd), 100);
    EXPECT_EQ(f->seek(-30, kSeekCurrent), 70);
    // An unknown origin leaves the position where it was, at 70.
    EXPECT_EQ(f->seek(5, 7), 70);
    EXPECT_EQ(f->seek(-1000, kSeekCurrent), 0);
    fs->closeFileTracked(f);
}

TEST_F(FileObjectTest, OverwritingTheMiddleKeepsTheRest) {
    std::vector<uint8_t> bytes = bytesOf(1000, 2);
    make("\\m", bytes);
    // Opening for writing without a create flag keeps the old contents. With kOpenCreateAlways,
    // the bytes around the patch would be lost.
    iFileObject* f = fs->openFileTracked("\\m", kOpenWrite);
    ASSERT_NE(f, nullptr);
    f->seek(10, kSeekSet);
    std::vector<uint8_t> patch(10, 0xEE);
    ASSERT_TRUE(writeAll(*f, patch));
    fs->closeFileTracked(f);
    std::copy(patch.begin(), patch.end(), bytes.begin() + 10);
    EXPECT_EQ(readAll(*fs, "\\m"), bytes);
}

TEST_F(FileObjectTest, CuttingAtAClusterBoundaryFreesTheRestOfTheChainAndCuttingAtZeroKeepsOneEmptyCluster) {
    // 600000 bytes fill one cluster of 524288 and put 75712 into a second.
    std::vector<uint8_t> bytes = bytesOf(600000, 3);
    make("\\t", bytes);
    // For a body outside the record this value is the number of its first cluster, from which the
    // chain can be followed.
    uint32_t first = unitBody(unitOf(u"t").data());
    uint32_t second = store->getNextCluster(first);
    ASSERT_NE(second, COTEntry::kLast);
    iFileObject* f = fs->openFileTracked("\\t", kOpenWrite);
    ASSERT_NE(f, nullptr);
    // The cut falls exactly between the two clusters, so the second must be freed and not stay in
    // the chain as an empty one.
    f->seek(524288, kSeekSet);
    ASSERT_EQ(f->setEndOfFile(), 0);
    EXPECT_EQ(store->getNextCluster(first), COTEntry::kLast);
    EXPECT_FALSE(store->archive.table[second].inUse());
    EXPECT_EQ(f->getSize(nullptr), 524288u);
    f->seek(0, kSeekSet);
    ASSERT_EQ(f->setEndOfFile(), 0);
    EXPECT_EQ(f->getSize(nullptr), 0u);
    // The file keeps its first cluster even at size 0, so the number in its record stays valid.
    EXPECT_TRUE(store->archive.table[first].inUse());
    EXPECT_EQ(store->getNextCluster(first), COTEntry::kLast);
    fs->closeFileTracked(f);
    EXPECT_TRUE(readAll(*fs, "\\t").empty());
}

TEST_F(FileObjectTest, ReadsStopAtTheEnd) {
    make("\\r", bytesOf(600, 4));
    iFileObject* f = fs->openFileTracked("\\r", kOpenRead);
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> buffer(4096);
    int32_t got = -1;
    // Asking for more than is left is not an error: the first call delivers 600 bytes, and the
    // next one succeeds with 0.
    EXPECT_EQ(f->read(buffer.data(), 4096, &got), 0);
    EXPECT_EQ(got, 600);
    EXPECT_EQ(f->read(buffer.data(), 4096, &got), 0);
    EXPECT_EQ(got, 0);
    fs->closeFileTracked(f);
    make("\\e", bytesOf(50, 5));
    f = fs->openFileTracked("\\e", kOpenRead);
    f->seek(0, kSeekEnd);
    EXPECT_EQ(f->read(buffer.data(), 10, &got), TVA_READ);  // an embedded body has nothing past its end
    fs->closeFileTracked(f);
}

TEST_F(FileObjectTest, ASecondHandleOnAnOpenFileIsRefusedAndTheFileCannotBeDeletedOrRenamedMeanwhile) {
    make("\\h", bytesOf(700, 6));
    iFileObject* f = fs->openFileTracked("\\h", kOpenRead | kOpenWrite);
    ASSERT_NE(f, nullptr);
    // The path without a backslash names the same file, so a different spelling must not get
    // around the refusal.
    EXPECT_EQ(fs->openFileTracked("h", kOpenRead), nullptr);
    EXPECT_EQ(fs->deleteFile("\\h"), TVA_BAD_STATE);
    EXPECT_EQ(fs->rename("\\h", "\\g"), TVA_BAD_STATE);
    fs->closeFileTracked(f);
    // Closing the only handle makes the file available again.
    iFileObject* again = fs->openFileTracked("\\h", kOpenRead);
    EXPECT_NE(again, nullptr);
    fs->closeFileTracked(again);
}

TEST_F(FileObjectTest, OpenFlagsAndPathsNameOneEntry) {
    make("\\xy", bytesOf(30, 8));
    make("\\x%", bytesOf(20, 7));
    // The size tells the two files apart: read as a pattern, the name could also find "\\xy" with
    // its 30 bytes.
    EXPECT_EQ(readAll(*fs, "\\x%").size(), 20u);  // "%" is a character here, not a pattern
    EXPECT_EQ(fs->openFileTracked("\\x*", kOpenRead), nullptr);
    EXPECT_EQ(fs->openFileTracked("\\x*", kOpenWrite | kOpenAlways), nullptr);     // not a valid name
    EXPECT_EQ(fs->openFileTracked("\\missing", kOpenRead | kOpenWrite), nullptr);  // no create flag: nothing made
    // Just the two files made above, so none of the failed opens left an entry behind.
    EXPECT_EQ(listDirectory(*fs, "\\").size(), 2u);
    EXPECT_EQ(fs->openFileTracked("\\xy", kOpenWrite | kOpenCreateNew), nullptr);
    // A refused open must not count as an open file.
    EXPECT_EQ(fs->openFileCount, 0u);
    iFileObject* f = fs->openFileTracked("\\xy", kOpenWrite | kOpenCreateAlways);
    ASSERT_NE(f, nullptr);
    // kOpenCreateAlways empties the existing file, whereas kOpenCreateNew refused it above.
    EXPECT_EQ(f->getSize(nullptr), 0u);
    fs->closeFileTracked(f);
    ASSERT_EQ(fs->createDirectory("\\dir"), 0);
    EXPECT_EQ(fs->openFileTracked("\\dir", kOpenRead), nullptr);
    EXPECT_EQ(fs->createDirectory("\\dir"), TVA_EXISTS);
    EXPECT_EQ(fs->createDirectory("\\xy"), TVA_EXISTS);
    EXPECT_EQ(fs->setFileTime("\\xy", 123456789), 0);
    iDirectoryObject* search = fs->findOpenTracked("\\", "xy");
    // The search object has no entry until the first findNextFile, so the time can only be read
    // after this call.
    ASSERT_TRUE(fs->findNextFile(search));
    EXPECT_EQ(search->getLastWriteTime(), 123456789u);
    fs->findCloseTracked(search);
    EXPECT_EQ(fs->setFileTime("\\nothing", 1), TVA_NOT_FOUND);
    // Starts at a value other than 0, so the check shows that the call really writes its result.
    uint64_t freeBytes = 99;
    EXPECT_EQ(fs->getSpace(&freeBytes, nullptr), 0);
    EXPECT_EQ(freeBytes, 0u);
}

TEST_F(FileObjectTest, AReadOnlyArchiveHandsOutAReadWithinOneUncachedClusterWithItsBytes) {
    constexpr size_t kCluster = kTvaMaxClusterBytes;
    const std::vector<uint8_t> small = bytesOf(5000, 11), large = bytesOf(kCluster + 7000, 12);
    make("\\small", small);
    make("\\large", large);
    make("\\embedded", bytesOf(300, 13));
    // Where it can write, the archive reads under its caller's locks.
    iFileObject* f = fs->openFileTracked("\\small", kOpenRead);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->detachRead(100), nullptr);
    fs->closeFileTracked(f);
    // The writing store goes away before the same file is opened read-only. Until fs is fetched
    // again below, it must not be used.
    store.reset();

    int rc = -1;
    store = openStore(file, kPassword, true, &rc);
    ASSERT_EQ(rc, 0);
    fs = store->fileSystem;
    // A read is handed out only if it is not empty, stays within the file and lies in one cluster.
    // For "\\small", 4321 + 679 ends exactly at 5000, while 4000 + 1001 goes one byte past it.
    struct Case {
        const char* path;
        const std::vector<uint8_t>* bytes;
        uint64_t at;
        uint32_t length;
        bool handed;
    } cases[] = {
        {"\\small", &small, 0, 5000, true},
        {"\\small", &small, 4321, 679, true},
        {"\\small", &small, 4999, 1, true},
        {"\\large", &large, 0, uint32_t(kCluster), true},
        {"\\large", &large, kCluster, 7000, true},
        {"\\large", &large, kCluster + 6000, 1000, true},
        // Across two clusters, past the end, nothing, a body in the record.
        {"\\large", &large, kCluster - 10, 20, false},
        {"\\small", &small, 4000, 1001, false},
        {"\\small", &small, 0, 0, false},
        {"\\embedded", nullptr, 0, 300, false},
    };
    // Several cases read the same cluster and still expect work to be handed out, so a detached
    // read must not put its cluster into the cache.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " @" + std::to_string(c.at) + "+" + std::to_string(c.length));
        f = fs->openFileTracked(c.path, kOpenRead);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->seek(int64_t(c.at), kSeekSet), int64_t(c.at));
        // The read starts at the current position, which the seek above has set.
        std::unique_ptr<iDetachedReadWork> work = f->detachRead(c.length);
        // The file may close before the work runs.
        fs->closeFileTracked(f);
        ASSERT_EQ(work != nullptr, c.handed);
        if (!work) continue;
        std::vector<uint8_t> buffer(c.length);
        EXPECT_FALSE(work->copyRead(buffer.data(), c.length));  // not run yet
        work->run();
        ASSERT_TRUE(work->copyRead(buffer.data(), c.length));
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), c.bytes->begin() + long(c.at)));
        // The buffer has room for c.length bytes only, so a length above one cluster must be
        // refused before anything is copied.
        EXPECT_FALSE(work->copyRead(buffer.data(), uint32_t(kCluster + 1)));
    }
    // A cluster the cache holds is read from there.
    EXPECT_EQ(readAll(*fs, "\\small"), small);
    f = fs->openFileTracked("\\small", kOpenRead);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->detachRead(5000), nullptr);
    fs->closeFileTracked(f);
}

TEST_F(FileObjectTest, TheRootQueryStandsForTheRootItself) {
    iDirectoryObject* search = fs->findOpenTracked("", "");
    ASSERT_NE(search, nullptr);
    EXPECT_TRUE(fs->findNextFile(search));
    // The query keeps returning the root and never runs out, so a caller must not loop until it
    // returns false.
    EXPECT_TRUE(fs->findNextFile(search));
    EXPECT_TRUE(search->isDirectory());
    EXPECT_FALSE(search->isFile());
    EXPECT_EQ(search->getFileNameW()[0], 0);
    EXPECT_EQ(search->getFileSize(), 0u);
    fs->findCloseTracked(search);
    make("\\file", bytesOf(10, 9));
    // A file is not a directory, so nothing can be searched beneath it and the open itself fails.
    EXPECT_EQ(fs->findOpenTracked("\\file", "*"), nullptr);
}

}  // namespace
