#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "engine/archive/tva_result.h"
#include "tests/engine/archive/archive_fs_fixture.h"

using namespace archive_test;

namespace {

// What a reader of the archive sees: every path with its contents, "<dir>"
// for a directory, "<unreadable>" for a file that fails to read.
using FsTree = std::map<std::string, std::string>;

std::string fsContentsOf(iFileSystem& fs, const std::string& path) {
    iFileObject* file = fs.openFileTracked(path.c_str(), kOpenRead);
    if (!file) return "<unopenable>";
    std::string out(file->getSize(nullptr), '\0');
    size_t at = 0;
    bool sound = true;
    while (at < out.size()) {
        int32_t got = 0;
        uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(out.size() - at, 300000));
        if (file->read(out.data() + at, chunk, &got) != 0 || got <= 0) {
            sound = false;
            break;
        }
        at += static_cast<size_t>(got);
    }
    fs.closeFileTracked(file);
    return sound ? out : "<unreadable>";
}

void walkFsTree(iFileSystem& fs, const std::string& directory, FsTree& tree, int depth) {
    iDirectoryObject* search = fs.findOpenTracked(directory.c_str(), "*");
    if (!search) {
        tree[directory] = "<unlistable>";
        return;
    }
    std::vector<std::pair<std::string, bool>> entries;
    while (fs.findNextFile(search)) entries.emplace_back(search->getFileName(), search->isDirectory());
    fs.findCloseTracked(search);
    for (const auto& [name, isDirectory] : entries) {
        std::string path = (directory == "\\" ? directory : directory + "\\") + name;
        if (isDirectory) {
            tree[path] = "<dir>";
            if (depth < 8) walkFsTree(fs, path, tree, depth + 1);
        } else {
            tree[path] = fsContentsOf(fs, path);
        }
    }
}

FsTree fsTreeOf(const std::vector<uint8_t>& bytes) {
    cMemoryFile file;
    file.bytes = bytes;
    int rc = -1;
    auto store = openStore(file, kPassword, true, &rc);
    if (rc != 0) return {{"<open failed>", std::to_string(rc)}};
    FsTree tree;
    walkFsTree(*store->fileSystem, "\\", tree, 0);
    return tree;
}

std::string describeFsTree(const FsTree& tree) {
    std::string text;
    for (const auto& [path, contents] : tree)
        text += path + " (" + (contents[0] == '<' ? contents : std::to_string(contents.size()) + " bytes") + ")\n";
    return text;
}

// Contents that compress about by half, as most files do.
std::vector<uint8_t> faultContents(size_t length, uint32_t seed) {
    std::vector<uint8_t> bytes = bytesOf(length, seed);
    for (size_t i = 0; i < length; ++i)
        if ((i / 64) % 2) bytes[i] = static_cast<uint8_t>(seed);
    return bytes;
}

// One step of an operation on the mounted archive; open files are closed
// again whatever happens.
using FsStep = std::function<void(iFileSystem&)>;

FsStep stepWrite(const char* path, uint64_t offset, size_t length, uint32_t seed) {
    return [=](iFileSystem& fs) {
        iFileObject* file = fs.openFileTracked(path, kOpenRead | kOpenWrite);
        if (!file) return;
        file->seek(static_cast<int64_t>(offset), kSeekSet);
        writeAll(*file, faultContents(length, seed));
        fs.closeFileTracked(file);
    };
}

FsStep stepCut(const char* path, uint64_t size) {
    return [=](iFileSystem& fs) {
        iFileObject* file = fs.openFileTracked(path, kOpenRead | kOpenWrite);
        if (!file) return;
        file->seek(static_cast<int64_t>(size), kSeekSet);
        file->setEndOfFile();
        fs.closeFileTracked(file);
    };
}

FsStep stepCreate(const char* path, size_t length) {
    return [=](iFileSystem& fs) {
        iFileObject* file = fs.openFileTracked(path, kOpenWrite | kOpenCreateNew);
        if (!file) return;
        writeAll(*file, faultContents(length, 91));
        fs.closeFileTracked(file);
    };
}

FsStep stepMakeDirectory(const char* path) {
    return [=](iFileSystem& fs) { fs.createDirectory(path); };
}
FsStep stepRename(const char* from, const char* to) {
    return [=](iFileSystem& fs) { fs.rename(from, to); };
}
FsStep stepRemove(const char* path) {
    return [=](iFileSystem& fs) { fs.deleteFile(path); };
}

// The archive every row starts from: a two-cluster file, a 600-byte file in
// one cluster, an embedded one, a directory with a file, and a file stored
// behind the first one, which compaction moves once the first is gone.
const std::vector<uint8_t>& faultBaseArchive() {
    static const std::vector<uint8_t> bytes = [] {
        cMemoryFile file;
        auto store = createStore(file);
        iFileSystem& fs = *store->fileSystem;
        auto put = [&fs](const char* path, size_t length, uint32_t seed) {
            iFileObject* f = fs.openFileTracked(path, kOpenWrite | kOpenCreateNew);
            EXPECT_NE(f, nullptr);
            if (!f) return;
            EXPECT_TRUE(writeAll(*f, faultContents(length, seed)));
            EXPECT_EQ(fs.closeFileTracked(f), 0);
        };
        put("\\x.bin", 540000, 1);
        put("\\mid.bin", 600, 2);
        put("\\small.txt", 100, 3);
        EXPECT_EQ(fs.createDirectory("\\sub"), 0);
        put("\\sub\\y.txt", 3000, 4);
        put("\\z.bin", 30000, 5);
        EXPECT_EQ(fs.unMountFSSave(), 0);
        store.reset();
        return file.bytes;
    }();
    return bytes;
}

struct FaultRun {
    std::vector<uint8_t> bytes;
    int closeResult = 0;
    bool failed = false;  // a write, truncation or sync met the stop
    int writes = 0;
};

// Opens the base archive, runs the steps and closes; with a stop, the write
// after the first `allowed` ones gets only `torn` bytes through and nothing
// after it reaches the file.
FaultRun runFaultSteps(const std::vector<FsStep>& steps, int allowed, uint64_t torn, cMemoryFile* channel = nullptr) {
    FaultRun run;
    cMemoryFile own;
    cMemoryFile& file = channel ? *channel : own;
    file.bytes = faultBaseArchive();
    file.stopAfterWrites(allowed, torn);
    int rc = -1;
    auto store = openStore(file, kPassword, false, &rc);
    EXPECT_EQ(rc, 0);
    if (rc != 0) return run;
    for (const FsStep& step : steps) step(*store->fileSystem);
    run.closeResult = store->fileSystem->unMountFSSave();
    run.writes = file.writesDone();
    run.failed = allowed >= 0 && file.writesDone() > allowed;
    store.reset();
    run.bytes = file.bytes;
    return run;
}

struct FaultRow {
    const char* name;
    std::vector<FsStep> steps;
};

void PrintTo(const FaultRow& row, std::ostream* out) { *out << row.name; }

const std::vector<FaultRow>& faultRows() {
    static const std::vector<FaultRow> rows = {
        FaultRow{"WriteInPlace", {stepWrite("\\x.bin", 1000, 5000, 11)}},
        FaultRow{"WriteGrowsAcrossClusters", {stepWrite("\\x.bin", 520000, 30000, 12)}},
        FaultRow{"Truncate", {stepCut("\\x.bin", 200000)}}, FaultRow{"TruncateToNothing", {stepCut("\\z.bin", 0)}},
        FaultRow{"EmbeddedToCluster", {stepWrite("\\small.txt", 100, 900, 13)}},
        FaultRow{"ClusterToEmbedded", {stepCut("\\mid.bin", 100)}},
        // A forced store of another record right after a body
        // moved into its record.
        FaultRow{"ClusterToEmbeddedThenCreateDirectory", {stepCut("\\mid.bin", 100), stepMakeDirectory("\\sub\\new")}},
        FaultRow{"CreateFile", {stepCreate("\\sub\\new.bin", 7000)}},
        FaultRow{"CreateDirectory", {stepMakeDirectory("\\fresh")}},
        FaultRow{"RenameInPlace", {stepRename("\\x.bin", "\\x2.bin")}},
        FaultRow{"RenameIntoDirectory", {stepRename("\\mid.bin", "\\sub\\mid.bin")}},
        FaultRow{"Delete", {stepRemove("\\sub\\y.txt")}},
        // The close compacts: z.bin moves into x.bin's place.
        FaultRow{"DeleteAndCompact", {stepRemove("\\x.bin")}}};
    return rows;
}

class WriteFaults : public ::testing::TestWithParam<FaultRow> {};

// Every write of the operation and of the close that follows fails in turn,
// with nothing or only its first 4 KiB reaching the file. The archive then
// reopens to the state before or after a step of the operation, never to
// less, and the close reports every failure.
TEST_P(WriteFaults, AFailedOrTornWriteThenCloseLeavesTheOldOrTheNewState) {
    const FaultRow& row = GetParam();
    std::vector<FsTree> accepted;
    for (size_t i = 0; i <= row.steps.size(); ++i) {
        FaultRun clean = runFaultSteps({row.steps.begin(), row.steps.begin() + static_cast<int64_t>(i)}, -1, 0);
        ASSERT_EQ(clean.closeResult, 0) << "after " << i << " steps";
        accepted.push_back(fsTreeOf(clean.bytes));
        ASSERT_EQ(accepted.back().count("<open failed>"), 0u);
    }
    ASSERT_NE(accepted.front(), accepted.back()) << "the operation changes nothing";
    const int writes = runFaultSteps(row.steps, -1, 0).writes;
    ASSERT_GT(writes, 0);

    for (int k = 0; k <= writes; ++k) {
        for (uint64_t torn : {uint64_t{0}, uint64_t{4096}}) {
            SCOPED_TRACE(testing::Message() << row.name << ": stop at write " << k << " of " << writes << ", " << torn
                                            << " bytes of it through");
            FaultRun run = runFaultSteps(row.steps, k, torn);
            if (run.failed)
                EXPECT_NE(run.closeResult, 0) << "the close reported success after a failed write";
            else
                EXPECT_EQ(run.closeResult, 0);
            FsTree tree = fsTreeOf(run.bytes);
            bool known = false;
            for (const FsTree& state : accepted) known = known || tree == state;
            EXPECT_TRUE(known) << describeFsTree(tree) << "is neither\n"
                               << describeFsTree(accepted.front()) << "nor\n"
                               << describeFsTree(accepted.back());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, WriteFaults, ::testing::ValuesIn(faultRows()),
                         [](const auto& info) { return std::string(info.param.name); });

// A file that records the order of writes, syncs and truncations. A write
// that starts at or behind the end of the file adds a copy and destroys
// nothing; one that starts before the end overwrites what a reader may still
// need.
class cOrderRecordingFile : public cMemoryFile {
public:
    std::string events;  // 'a' append, 'o' overwrite, 'h' head, 's' sync, 't' truncate

    int64_t writeBytesAt(const void* buffer, uint64_t length, uint64_t offset) override {
        events += offset == 0 ? 'h' : offset >= bytes.size() ? 'a' : 'o';
        return cMemoryFile::writeBytesAt(buffer, length, offset);
    }
    int sync() override {
        events += 's';
        return cMemoryFile::sync();
    }
    int64_t truncate(uint64_t size) override {
        events += 't';
        return cMemoryFile::truncate(size);
    }
};

class WriteOrder : public ::testing::TestWithParam<FaultRow> {};

// Every update writes its tail copy (B), syncs, then overwrites the old
// blocks and table (A), syncs, and only then rewrites the head and cuts the
// file: the disk cannot reorder a later phase before an earlier one.
TEST_P(WriteOrder, ASyncSeparatesTheTailCopyTheOverwriteTheHeadAndTheCut) {
    const FaultRow& row = GetParam();
    cOrderRecordingFile file;
    ASSERT_EQ(runFaultSteps(row.steps, -1, 0, &file).closeResult, 0);
    const std::string& e = file.events;
    SCOPED_TRACE(e);
    size_t phases = 0;
    for (size_t i = 1; i < e.size(); ++i) {
        const char previous = e[i - 1];
        if (e[i] == 'o') {
            EXPECT_NE(previous, 'a') << "an overwrite follows the tail copy without a sync at " << i;
            EXPECT_NE(previous, 'h') << "an overwrite follows the head without a sync at " << i;
            phases += previous == 's';
        } else if (e[i] == 'h') {
            EXPECT_TRUE(previous != 'a' && previous != 'o') << "the head follows a write without a sync at " << i;
        } else if (e[i] == 't') {
            EXPECT_NE(previous, 'h') << "the cut follows the head without a sync at " << i;
        }
    }
    EXPECT_GT(phases, 0u);
}

INSTANTIATE_TEST_SUITE_P(Operations, WriteOrder, ::testing::ValuesIn(faultRows()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
