/*
 * Checks how a storage file becomes a leased and flagged one: first the rules for names and paths,
 * then the capture of a file with its directories, then the lease table built on both. Files are
 * real, while mounts, processes, time, holders and probes are plain fields of a bench that the
 * leases read through callbacks. A lease is reserved, mounted in the fake table, activated, and
 * released once the mount is gone. After changing a field, a test refreshes the inventory to make
 * the leases notice. Results are read from the replies, the published memory and the nodes handed
 * to the protect hook.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <set>

#include "guard/capture/captured_storage.h"
#include "guard/control/ordinary_users.h"
#include "guard/runtime/mount_leases.h"
#include "platform/random/random_uuid.h"
#include "tests/guard/runtime/no_descriptors_left.h"
#include "tests/support/interface_support.h"

namespace tessarine {
namespace {

// The temporary stream closes at the end of the statement, so the content is written when this
// returns. An existing file is truncated and keeps its inode; a test that needs a different file
// removes the old one first.
void writeFile(const std::string& path) { std::ofstream(path) << "storage"; }

TEST(StorageGuardNames, StorageNamesAndPathComponents) {
    // The case of the extension does not matter.
    for (const char* name : {"file.TvA", "A.TVC"}) EXPECT_TRUE(isStorageFileName(name)) << name;
    // A name that is all extension is no storage, as the command line refuses it.
    for (const char* name : {".tvc", "dir/file.tvc", "a.tvcx", "a.tv", "tvc", ""})
        EXPECT_FALSE(isStorageFileName(name)) << name;
    // The extension is right, so the length alone, 4093 + 4 = 4097 bytes, makes this fail.
    EXPECT_FALSE(isStorageFileName(std::string(4093, 'a') + ".tvc"));
    // The explicit length of 6 keeps the null byte and what follows it; as a plain C string the
    // name would end after the first letter.
    EXPECT_FALSE(isStorageFileName(std::string("a\0.tvc", 6)));
    // Paths are refused rather than normalized: a trailing slash, an empty component, a dot or a
    // double dot is enough, and so is the bare root.
    for (const char* path : {"/", "/a/", "/a//b", "/a/./b", "/a/../b", "a/b", ""})
        EXPECT_FALSE(absolutePathComponents(path)) << path;
    EXPECT_FALSE(absolutePathComponents(std::string("/a\0b", 4)));
    EXPECT_EQ(absolutePathComponents("/a/b"), (std::vector<std::string>{"a", "b"}));
}

TEST(StorageGuardNames, TrashDestinationsOfOrdinaryUsers) {
    // Some machines start ordinary users above 1000, so the larger value is taken to get a uid
    // that counts as ordinary wherever the test runs.
    const uint32_t user = std::max<uint32_t>(ordinaryUserMinimum(), 1000);
    const std::string id = std::to_string(user);
    struct Row {
        std::optional<std::string> source;
        std::optional<std::string> destination;
        uint32_t uid;
        bool trash;
    };
    // The accepted rows come first, and the others differ from them in one respect. With uid 1000,
    // .Trash-1000/files on the volume is accepted, while .Trash-1001/files belongs to someone else
    // and .Trash/1000 lacks its last component. A source that already lies in the trash is refused
    // too, and so are uids outside the ordinary range, a missing source and a relative
    // destination.
    const std::vector<Row> rows = {
        {"/home/u/Documents/x.tvc", "/home/u/.local/share/Trash/files", user, true},
        {"/media/v/x.tvc", "/media/v/.Trash-" + id + "/files", user, true},
        {"/media/v/x.tvc", "/media/v/.Trash/" + id + "/files", user, true},
        {"/media/v/x.tvc", "/media/v/.Trash-" + std::to_string(user + 1) + "/files", user, false},
        {"/media/v/x.tvc", "/media/v/.Trash/" + id, user, false},
        {"/home/u/.local/share/Trash/files/x.tvc", "/home/u/.local/share/Trash/files", user, false},
        {"/media/v/.Trash-" + id + "/files/x.tvc", "/media/v/.Trash-" + id + "/files", user, false},
        {"/home/u/x.tvc", "/home/u/.local/share/Trash/files", 0, false},
        {"/home/u/x.tvc", "/home/u/.local/share/Trash/files", 2147483647u, false},
        {std::nullopt, "/home/u/.local/share/Trash/files", user, false},
        {"/home/u/x.tvc", "relative/.local/share/Trash/files", user, false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(isTrashDestination(row.source, row.destination, row.uid), row.trash)
            << row.source.value_or("(none)") << " -> " << row.destination.value_or("(none)") << " uid " << row.uid;

    testing::TemporaryFolder folder;
    // The value is found behind a comment line and a mix of tabs and spaces, and UID_MAX is not
    // taken for it.
    std::ofstream(folder.file("login.defs")) << "# comment\nUID_MIN\t\t 500\nUID_MAX 60000\n";
    EXPECT_EQ(ordinaryUserMinimum(folder.file("login.defs")), 500u);
    // A file that cannot be read gives the default of 1000 instead of an error.
    EXPECT_EQ(ordinaryUserMinimum(folder.file("missing")), 1000u);
}

TEST(StorageGuardCapture, RecordsTheFileAndEveryDirectoryUpToTheRoot) {
    testing::TemporaryFolder folder;
    std::filesystem::create_directories(folder.file("d/e"));
    writeFile(folder.file("d/e/x.tvc"));
    // The capture goes in through this link, so the path it keeps shows whether links were
    // resolved.
    std::filesystem::create_symlink(folder.file("d/e"), folder.file("link"));
    StorageGuardCaptureError error{};
    const auto captured = StorageGuardCapturedStorage::capture(folder.file("link/x.tvc"), true, error);
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->path, folder.file("d/e/x.tvc")) << "the resolved path is kept";
    struct stat file {
    }, root{}, parent{};
    ASSERT_EQ(::stat(folder.file("d/e/x.tvc").c_str(), &file), 0);
    ASSERT_EQ(::stat("/", &root), 0);
    ASSERT_EQ(::stat(folder.file("d/e").c_str(), &parent), 0);
    EXPECT_EQ(captured->node.inode, file.st_ino);
    // Ancestors run from the file's own directory up to the root, in that order.
    EXPECT_EQ(captured->ancestors.front().inode, parent.st_ino);
    EXPECT_EQ(captured->ancestors.back().inode, root.st_ino);
    // There is one descriptor more than there are ancestors, which leaves one for the file itself.
    EXPECT_EQ(captured->descriptors.size(), captured->ancestors.size() + 1);
    // The test expects the temporary folder to lie on ext4; on another file system, such as tmpfs,
    // this line fails.
    EXPECT_EQ(captured->fileSystemType, "ext4");
    EXPECT_TRUE(captured->isIntact());

    ::mkfifo(folder.file("fifo.tvc").c_str(), 0600);
    // A directory, a FIFO, a missing file and a relative path end in the same error. The FIFO also
    // shows that the capture does not hang, since a plain blocking open for reading would wait for
    // a writer.
    for (const auto& bad :
         {folder.file("d"), folder.file("fifo.tvc"), folder.file("missing.tvc"), std::string("rel.tvc")}) {
        EXPECT_FALSE(StorageGuardCapturedStorage::capture(bad, false, error)) << bad;
        EXPECT_EQ(error, StorageGuardCaptureError::unavailable) << bad;
    }
}

TEST(StorageGuardCapture, FollowsRenamesAndNoticesReplacement) {
    testing::TemporaryFolder folder;
    std::filesystem::create_directories(folder.file("a"));
    std::filesystem::create_directories(folder.file("b"));
    writeFile(folder.file("a/x.tvc"));
    StorageGuardCaptureError error{};
    const auto captured = StorageGuardCapturedStorage::capture(folder.file("a/x.tvc"), false, error);
    ASSERT_TRUE(captured);
    std::filesystem::rename(folder.file("a/x.tvc"), folder.file("a/y.tvc"));
    // The old capture is not updated by the rename: it reports the change, and recaptured returns
    // a new capture with the current path.
    EXPECT_FALSE(captured->isIntact());
    auto renamed = captured->recaptured(error);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->path, folder.file("a/y.tvc"));
    // This time the directory changes as well, so the new capture needs other ancestors and not
    // just another last name.
    std::filesystem::rename(folder.file("a/y.tvc"), folder.file("b/z.tvc"));
    auto moved = renamed->recaptured(error);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->path, folder.file("b/z.tvc"));
    // With a second link the file still exists after the rename, but no single path can be called
    // its own, so recapturing gives up and does not pick one.
    ASSERT_EQ(::link(folder.file("b/z.tvc").c_str(), folder.file("b/w.tvc").c_str()), 0);
    std::filesystem::rename(folder.file("b/z.tvc"), folder.file("a/z.tvc"));
    EXPECT_FALSE(moved->recaptured(error)) << "two links: the file's own path is ambiguous";
    EXPECT_EQ(error, StorageGuardCaptureError::changed);

    std::filesystem::remove(folder.file("a/z.tvc"));
    std::filesystem::remove(folder.file("b/w.tvc"));
    // The old path exists again but names a new file. A matching name must not make the capture
    // count as intact.
    writeFile(folder.file("b/z.tvc"));
    EXPECT_FALSE(moved->isIntact());
    EXPECT_FALSE(moved->recaptured(error));
}

TEST(StorageGuardCapture, AncestryDeeperThanTheLimitIsRefused) {
    testing::TemporaryFolder folder;
    int depth = 0;
    // Each slash stands for one level, so a folder such as /tmp/abc lies at depth 2.
    for (const char* c = folder.path().c_str(); *c; ++c) depth += *c == '/';
    // The parent of the file lies `levels` below the root.
    auto chain = [&](int levels) {
        std::string path = folder.path();
        // Adds directories until the parent is the wanted number of levels down. The second call
        // reuses the tree of the first and goes one level deeper.
        for (int i = depth; i < levels; ++i) path += "/d";
        std::filesystem::create_directories(path);
        writeFile(path + "/x.tvc");
        return path + "/x.tvc";
    };
    StorageGuardCaptureError error{};
    // A parent 255 levels down has 255 directories below the root plus the root itself, which
    // makes 256 ancestors, the most that is accepted. One level more would make 257.
    const auto deepest = StorageGuardCapturedStorage::capture(chain(255), false, error);
    ASSERT_TRUE(deepest);
    EXPECT_EQ(deepest->ancestors.size(), 256u);
    EXPECT_FALSE(StorageGuardCapturedStorage::capture(chain(256), false, error));
    EXPECT_EQ(error, StorageGuardCaptureError::excessiveAncestry);
}

// A lease table whose surroundings are the fields of this struct. The callbacks read them through
// this at the time of the call, so a test simply assigns a field to change the world. For the same
// reason a bench must stay where it was built and not be copied or moved.
struct LeaseBench {
    static constexpr uint32_t kUser = 1000;
    std::shared_ptr<StorageGuardMountedMemory> memory = std::make_shared<StorageGuardMountedMemory>();
    // An absent value means that the table could not be read, which is different from a table
    // without mounts. The same holds for the disk images below.
    std::optional<StorageGuardMountTable> mounted = StorageGuardMountTable{};
    std::optional<std::map<std::string, std::string>> images = std::map<std::string, std::string>{};
    // Counted in seconds, as the hour of a retired lease is 3600 of these.
    uint64_t now = 1000;
    // Answers of the holder scan, one per call, then `holdersAbsent`.
    std::deque<bool> holderAnswers;
    bool holdersAbsent = true;
    // pid → start ticks of the processes alive.
    std::map<int32_t, uint64_t> processes = {{77, 5000}, {78, 5001}, {79, 5002}};
    // What the probe finds: readable unless listed, writable when `probeWritable`.
    bool probeWritable = true;
    std::set<std::string> unreadable;
    // Probes of these paths are parked until `finishParked` (a probe that hangs).
    std::set<std::string> hanging;
    // Entries stay in the list after their callback has been called, so the tests can address them
    // by position in the order of arrival.
    std::vector<std::pair<std::string, StorageGuardMountLeases::ProbeDone>> parked;
    // Nodes listed here make the protect hook report a failure, as if the flag could not be set.
    StorageGuardNodeSet refuse;
    // The state after the latest protect call only.
    std::vector<StorageGuardNodeID> protectedNodes;
    // Every node ever handed to the protect hook: a flag, even a brief one.
    StorageGuardNodeSet everFlagged;
    size_t protectCalls = 0;
    std::vector<std::string> log;
    std::vector<StorageGuardIndexState> reports;
    // Requests that name another instance are refused.
    Uuid instance = randomUuid();
    // Declared after the fields its callbacks use, so these exist before it and outlive it.
    StorageGuardMountLeases leases{
        memory,
        {[this](const auto& captures) {
             // The hook receives the full list of files to flag and not a change to it. Clearing
             // first is what unflags a file missing from the new list.
             ++protectCalls;
             protectedNodes.clear();
             StorageGuardNodeSet failed;
             for (const auto& c : captures) {
                 everFlagged.insert(c->node);
                 // The node is recorded as once flagged before this test, so an attempt that fails
                 // is remembered too.
                 if (refuse.contains(c->node))
                     failed.insert(c->node);
                 else
                     protectedNodes.push_back(c->node);
             }
             return failed;
         },
         [this](const StorageGuardCapturedStorage&) {
             // Queued answers are used up one by one, so a test can let the scan before the flag
             // and the scan after it disagree.
             if (holderAnswers.empty()) return holdersAbsent;
             const bool answer = holderAnswers.front();
             holderAnswers.pop_front();
             return answer;
         },
         [this](StorageGuardMountPeer, std::shared_ptr<const StorageGuardCapturedStorage> captured,
                StorageGuardMountLeases::ProbeDone done) {
             // The callback is kept and nothing is answered, so the reserve stays pending until a
             // test calls it.
             if (hanging.contains(captured->path)) {
                 parked.emplace_back(captured->path, std::move(done));
                 return;
             }
             // Answers inside the call, so an ordinary reserve is complete when update returns.
             done(probe(captured->path));
         },
         [this] { return mounted; }, [this] { return images; }, [this] { return now; },
         [this](int32_t pid) -> std::optional<uint64_t> {
             // The start ticks distinguish a process from a later one with the same pid; no value
             // means that the process is dead.
             const auto found = processes.find(pid);
             return found == processes.end() ? std::nullopt : std::optional(found->second);
         },
         [this](StorageGuardIndexState state) { reports.push_back(state); },
         [this](const std::string& line) { log.push_back(line); }}};
    LeaseBench() { leases.start(instance); }

    // Looks at what the path names at the time of the call and reports its device and inode, so
    // that the leases can compare it with the captured file. A missing or unreadable file gives no
    // answer, just like a probe that ran out of time.
    std::optional<StorageGuardProbeAnswer> probe(const std::string& path) const {
        struct stat status {};
        if (unreadable.contains(path) || ::stat(path.c_str(), &status) != 0) return std::nullopt;
        return StorageGuardProbeAnswer{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
                                       probeWritable};
    }
    // The reply, or none while the reserve waits for its probe.
    std::optional<StorageGuardMountReply> send(const StorageGuardMountRequest& request, uint32_t uid, int32_t pid,
                                               std::function<bool()> stillWanted = nullptr) {
        // Shared with the callback because a parked probe can answer long after this function has
        // returned; a local variable would be gone by then.
        auto answer = std::make_shared<std::optional<StorageGuardMountReply>>();
        leases.update(request, uid, pid, instance, std::move(stillWanted),
                      [answer](StorageGuardMountReply reply) { *answer = reply; });
        return *answer;
    }
    // A reserve that still waits for its probe comes back as a default reply and cannot be told
    // from a refusal here. Tests that care about the difference call send.
    StorageGuardMountReply ask(StorageGuardMountRequest::Action action, const Uuid& lease,
                               std::optional<std::string> path, std::optional<std::string> mountPoint,
                               std::optional<StorageGuardNodeID> expected, std::optional<bool> readOnly = {},
                               int32_t pid = 77, uint32_t uid = kUser) {
        return send({instance, lease, action, path, mountPoint, expected, readOnly}, uid, pid)
            .value_or(StorageGuardMountReply{});
    }
    // Asks with a read-only source, without which these leases are refused.
    StorageGuardMountReply reserve(const Uuid& lease, const std::string& path, uint32_t uid = kUser, int32_t pid = 77) {
        return ask(StorageGuardMountRequest::Action::reserve, lease, path, {}, {}, true, pid, uid);
    }
    // Only edits the fake table; the leases see it when they next read it. The table must be
    // present, and a mount point already in it keeps its old entry. An owner without a value
    // stands for a mount whose user is not known.
    void mount(const std::string& point, const std::string& source, bool readOnly = true,
               std::optional<uint32_t> owner = kUser) {
        static int32_t next = 100;
        // The counter is shared by the benches, so no two mounts get the same number.
        mounted->emplace(point, StorageGuardNativeMount{source, ++next, 0x2d, readOnly, owner});
    }
    // Tells whether the node carries the flag now; everFlagged also remembers flags that were
    // taken back.
    bool flagged(const StorageGuardNodeID& node) const {
        return std::find(protectedNodes.begin(), protectedNodes.end(), node) != protectedNodes.end();
    }
};

// The last two fields stay zero, as stat supplies only the device and the inode used here. If stat
// fails, the test is marked as failed and the node is all zeros.
StorageGuardNodeID nodeOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino), 0, 0};
}

using Action = StorageGuardMountRequest::Action;

// Leases are reader-protected in this edition; one that would leave its file
// unflagged is refused.
TEST(StorageGuardLeases, ReserveActivateReleaseAndTheirRefusals) {
    testing::TemporaryFolder folder;
    writeFile(folder.file("x.tvc"));
    writeFile(folder.file("x.txt"));
    LeaseBench bench;
    const Uuid lease = randomUuid();
    // The refused requests share one lease id, and the reserve that follows them still gets it, so
    // a refusal does not use the id up.
    EXPECT_FALSE(bench.reserve(lease, folder.file("x.txt")).accepted) << "not a storage name";
    // A reserve names a file and no mount point, as the mount comes later; activation does the
    // opposite and adds the node it expects.
    EXPECT_FALSE(bench.ask(Action::reserve, lease, folder.file("x.tvc"), "/m", {}, true).accepted);
    EXPECT_FALSE(bench.ask(Action::reserve, lease, {}, {}, {}, true).accepted);
    EXPECT_FALSE(bench.reserve(lease, folder.file("x.tvc"), LeaseBench::kUser, 0).accepted) << "pid 0";
    EXPECT_FALSE(bench.reserve(lease, folder.file("x.tvc"), LeaseBench::kUser, 90).accepted) << "no such process";
    EXPECT_FALSE(bench.ask(Action::reserve, lease, folder.file("x.tvc"), {}, {}, false).accepted)
        << "readOnlySource:false in the localReader edition";
    EXPECT_FALSE(bench.ask(Action::reserve, lease, folder.file("x.tvc"), {}, {}).accepted)
        << "readOnlySource missing counts as false";
    EXPECT_FALSE(bench.send({randomUuid(), lease, Action::reserve, folder.file("x.tvc"), {}, {}, true}, 1000, 77)
                     .value_or(StorageGuardMountReply{})
                     .accepted)
        << "an earlier run's instance";
    // The requests above were turned down before the protect hook saw the file.
    EXPECT_TRUE(bench.everFlagged.empty());

    const auto reserved = bench.reserve(lease, folder.file("x.tvc"));
    ASSERT_TRUE(reserved.accepted);
    ASSERT_TRUE(reserved.lease);
    EXPECT_EQ(reserved.lease->readerProtected, true);
    const auto node = reserved.lease->node;
    // The node is published twice: among the files in use and among those protected for reading.
    EXPECT_TRUE(bench.memory->value()->files.contains(node));
    EXPECT_TRUE(bench.memory->value()->readerFiles.contains(node));
    EXPECT_TRUE(bench.flagged(node));
    EXPECT_FALSE(bench.reserve(lease, folder.file("x.tvc")).accepted) << "ids are used once";
    EXPECT_FALSE(bench.reserve(randomUuid(), folder.file("x.tvc")).accepted) << "a reader-protected lease never shares";

    // Same device, next inode: a client that expects a different file from the leased one must not
    // bind the lease.
    StorageGuardNodeID other = node;
    other.inode += 1;
    // The activations up to the accepted one are each wrong in one point: no mount yet, another
    // node, another process, another mount point.
    EXPECT_FALSE(bench.ask(Action::activate, lease, {}, "/m", node).accepted) << "not yet mounted";
    bench.mount("/m", folder.file("x.tvc"));
    EXPECT_FALSE(bench.ask(Action::activate, lease, {}, "/m", other).accepted);
    EXPECT_FALSE(bench.ask(Action::activate, lease, {}, "/m", node, {}, 78).accepted) << "another process";
    EXPECT_FALSE(bench.ask(Action::activate, lease, {}, "/elsewhere", node).accepted);
    EXPECT_TRUE(bench.ask(Action::activate, lease, {}, "/m", node).accepted);
    EXPECT_FALSE(bench.ask(Action::release, lease, {}, {}, node).accepted) << "still mounted";
    // Without a table nobody can tell whether the mount is gone, so release is refused just as if
    // it were still there.
    bench.mounted.reset();
    EXPECT_FALSE(bench.ask(Action::release, lease, {}, {}, node).accepted) << "mount table unreadable";
    bench.leases.refreshInventory();
    EXPECT_FALSE(bench.leases.ready());
    // Puts back a table that is readable and empty, which is the proof of unmounting that release
    // needs.
    bench.mounted.emplace();
    EXPECT_TRUE(bench.ask(Action::release, lease, {}, {}, node).accepted);
    EXPECT_EQ(bench.leases.count(), 0u);
    EXPECT_FALSE(bench.flagged(node));
    EXPECT_TRUE(bench.leases.ready());
    // The lease is retired and not forgotten, so a client that lost the first reply can ask again
    // and hear yes. The retired entry still belongs to pid 77, hence the refusal for 78.
    EXPECT_TRUE(bench.ask(Action::release, lease, {}, {}, node).accepted) << "repeated within the hour";
    EXPECT_FALSE(bench.ask(Action::release, lease, {}, {}, node, {}, 78).accepted);
    EXPECT_FALSE(bench.reserve(lease, folder.file("x.tvc")).accepted) << "retired id";
    // Released at 1000 and asked again at 4600: after exactly 3600 seconds the retired entry is
    // gone, and with it the block on the id.
    bench.now += 3600;
    EXPECT_FALSE(bench.ask(Action::release, lease, {}, {}, node).accepted) << "retirement expired";
    EXPECT_TRUE(bench.reserve(lease, folder.file("x.tvc")).accepted);
}

TEST(StorageGuardLeases, FailedProtectionOrHoldersLeaveNoLease) {
    testing::TemporaryFolder folder;
    writeFile(folder.file("x.tvc"));
    LeaseBench bench;
    // Simulates a process that already has the file open when the reserve arrives.
    bench.holdersAbsent = false;
    EXPECT_FALSE(bench.ask(Action::reserve, randomUuid(), folder.file("x.tvc"), {}, {}, true).accepted);
    EXPECT_EQ(bench.leases.count(), 0u);
    EXPECT_TRUE(bench.memory->value()->files.empty());
    EXPECT_TRUE(bench.protectedNodes.empty());
    EXPECT_TRUE(bench.everFlagged.empty()) << "a holder present before: never flagged, not even briefly";
    bench.holdersAbsent = true;
    const auto reader = bench.ask(Action::reserve, randomUuid(), folder.file("x.tvc"), {}, {}, true);
    ASSERT_TRUE(reader.accepted);
    EXPECT_EQ(reader.lease->readerProtected, true);
    EXPECT_TRUE(bench.memory->value()->readerFiles.contains(reader.lease->node));
    EXPECT_FALSE(bench.ask(Action::reserve, randomUuid(), folder.file("x.tvc"), {}, {}).accepted);

    writeFile(folder.file("y.tvc"));
    const auto y = nodeOf(folder.file("y.tvc"));
    // The flag fails after the capture has succeeded, so the reserve has to take back its lease
    // and its published file. The one lease left is that of x.tvc.
    bench.refuse.insert(y);
    EXPECT_FALSE(bench.ask(Action::reserve, randomUuid(), folder.file("y.tvc"), {}, {}, true).accepted)
        << "the flag could not be set";
    EXPECT_EQ(bench.leases.count(), 1u);
    EXPECT_FALSE(bench.memory->value()->files.contains(y));

    // A holder that opened the file between the scan and the flag: refused, and the flag goes again.
    writeFile(folder.file("z.tvc"));
    const auto z = nodeOf(folder.file("z.tvc"));
    // The scan before the flag finds nobody, and the one after it finds a holder. That is why
    // z.tvc was flagged once and is not flagged now.
    bench.holderAnswers = {true, false};
    EXPECT_FALSE(bench.reserve(randomUuid(), folder.file("z.tvc")).accepted);
    EXPECT_TRUE(bench.everFlagged.contains(z));
    EXPECT_FALSE(bench.flagged(z));
    EXPECT_EQ(bench.leases.count(), 1u);
}

// The flag stops every writer of the file, so it goes only on a file the
// requester could change anyway, and never on a file with a second name.
TEST(StorageGuardLeases, FlagsOnlyWhatTheRequesterOwnsOrMayWriteWithOneLink) {
    // The owner is set on the real file, while readable and writable decide what the fake probe
    // reports. For example, uid 1000 with a file of uid 0 passes because the probe could write,
    // but fails with a file of uid 2000 that it could only read. Root passes even without a probe
    // answer, yet a second link stops root as well.
    struct Row {
        const char* what;
        uint32_t requester;
        uint32_t owner;
        bool readable;
        bool writable;
        bool secondLink;
        bool accepted;
    };
    const Row rows[] = {
        {"owner, not writable", 1000, 1000, true, false, false, true},
        {"not the owner, writable", 1000, 0, true, true, false, true},
        {"neither owner nor writer", 1000, 2000, true, false, false, false},
        {"not the owner, unreadable", 1000, 2000, false, true, false, false},
        {"owner, two links", 1000, 1000, true, true, true, false},
        {"root, someone else's file", 0, 2000, false, false, false, true},
        {"root, two links", 0, 0, true, true, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        testing::TemporaryFolder folder;
        writeFile(folder.file("x.tvc"));
        // Giving the file to another user takes root rights, so the test has to run as root.
        ASSERT_EQ(::chown(folder.file("x.tvc").c_str(), row.owner, row.owner), 0);
        if (row.secondLink) {
            ASSERT_EQ(::link(folder.file("x.tvc").c_str(), folder.file("other.tvc").c_str()), 0);
        }
        // A new bench for each row keeps the record of flagged nodes from carrying over.
        LeaseBench bench;
        bench.probeWritable = row.writable;
        if (!row.readable) bench.unreadable.insert(folder.file("x.tvc"));
        const auto reply = bench.reserve(randomUuid(), folder.file("x.tvc"), row.requester);
        EXPECT_EQ(reply.accepted, row.accepted);
        EXPECT_EQ(bench.everFlagged.contains(nodeOf(folder.file("x.tvc"))), row.accepted)
            << "a refused reserve never flags, not even for a moment";
        EXPECT_EQ(bench.leases.count(), row.accepted ? 1u : 0u);
    }

    // The probe must have opened the captured file, not whatever the path named meanwhile.
    testing::TemporaryFolder folder;
    writeFile(folder.file("x.tvc"));
    writeFile(folder.file("y.tvc"));
    LeaseBench bench;
    bench.hanging.insert(folder.file("x.tvc"));
    EXPECT_FALSE(
        bench.send({bench.instance, randomUuid(), Action::reserve, folder.file("x.tvc"), {}, {}, true}, 1000, 77));
    ASSERT_EQ(bench.parked.size(), 1u);
    // The answer is readable and writable but carries the inode of y.tvc, while the lease was
    // asked for x.tvc. Only the comparison with the captured node can refuse it.
    bench.parked.front().second(bench.probe(folder.file("y.tvc")));
    EXPECT_TRUE(bench.everFlagged.empty());
    EXPECT_EQ(bench.leases.count(), 0u);
}

TEST(StorageGuardLeases, AProbeThatHangsHoldsUpNoOtherRequest) {
    testing::TemporaryFolder folder;
    writeFile(folder.file("slow.tvc"));
    writeFile(folder.file("fast.tvc"));
    writeFile(folder.file("gone.tvc"));
    LeaseBench bench;
    bench.hanging = {folder.file("slow.tvc"), folder.file("gone.tvc")};
    const Uuid slow = randomUuid();
    // An empty result means that no reply has come yet; a refusal would be a reply.
    const auto waiting =
        bench.send({bench.instance, slow, Action::reserve, folder.file("slow.tvc"), {}, {}, true}, 1000, 77);
    EXPECT_FALSE(waiting) << "answered once the probe is back";
    EXPECT_EQ(bench.leases.pendingCount(), 1u);
    // The pending reserve already occupies both its id and its file, or two requests could pass
    // the checks and then meet over the same file. The attempt on the file comes from another user
    // and process, so neither of these lifts the block.
    EXPECT_FALSE(bench.reserve(slow, folder.file("fast.tvc")).accepted) << "its id is taken meanwhile";
    EXPECT_FALSE(bench.reserve(randomUuid(), folder.file("slow.tvc"), 1001, 78).accepted)
        << "its file is taken meanwhile";
    EXPECT_TRUE(bench.reserve(randomUuid(), folder.file("fast.tvc"), 1001, 78).accepted);
    // A reserve still waiting for its probe does not hold back readiness.
    bench.leases.refreshInventory();
    EXPECT_TRUE(bench.leases.ready());

    // A client that hung up by the time its probe ends gets nothing flagged.
    bool wanted = true;
    EXPECT_FALSE(bench.send({bench.instance, randomUuid(), Action::reserve, folder.file("gone.tvc"), {}, {}, true},
                            1002, 79, [&] { return wanted; }));
    ASSERT_EQ(bench.parked.size(), 2u);
    wanted = false;
    // The probe succeeds, so the refusal comes from asking the caller again whether it still wants
    // the lease. This was the second probe to be parked, hence index 1.
    bench.parked[1].second(bench.probe(folder.file("gone.tvc")));
    EXPECT_FALSE(bench.everFlagged.contains(nodeOf(folder.file("gone.tvc"))));

    // The probe gave up at its deadline: no answer, refused.
    bench.parked[0].second(std::nullopt);
    EXPECT_EQ(bench.leases.pendingCount(), 0u);
    // Only the lease of fast.tvc is left.
    EXPECT_EQ(bench.leases.count(), 1u);
    EXPECT_FALSE(bench.everFlagged.contains(nodeOf(folder.file("slow.tvc"))));
}

TEST(StorageGuardLeases, ReconciliationDropsVanishedMountsAndAbandonedReserves) {
    testing::TemporaryFolder folder;
    writeFile(folder.file("x.tvc"));
    writeFile(folder.file("y.tvc"));
    LeaseBench bench;
    // One lease gets activated and is then held by its mount; the other stays unbound and depends
    // on its process, pid 78.
    const Uuid bound = randomUuid();
    const Uuid waiting = randomUuid();
    const auto first = bench.ask(Action::reserve, bound, folder.file("x.tvc"), {}, {}, true);
    const auto second = bench.ask(Action::reserve, waiting, folder.file("y.tvc"), {}, {}, true, 78);
    ASSERT_TRUE(first.accepted && second.accepted);
    EXPECT_EQ(bench.protectedNodes.size(), 2u);
    bench.mount("/m", folder.file("x.tvc"));
    // The mount has appeared but its client has not activated it yet, so readiness is withheld and
    // the user is listed as awaited.
    bench.leases.refreshInventory();
    EXPECT_FALSE(bench.leases.ready()) << "mounted for a living client, not yet activated";
    EXPECT_EQ(bench.leases.indexState().awaitingUsers, std::set<uint32_t>{LeaseBench::kUser});
    ASSERT_TRUE(bench.ask(Action::activate, bound, {}, "/m", first.lease->node).accepted);
    EXPECT_TRUE(bench.leases.ready());
    EXPECT_EQ(bench.log.back(), "Mounted inventory: complete=true ready=true mounts=1 leases=2 awaitingUsers=0");
    const size_t lines = bench.log.size();
    bench.leases.refreshInventory();
    EXPECT_EQ(bench.log.size(), lines) << "an unchanged line is written once";

    // An unbound lease ends with the process that reserved it, at once (no
    // grace period); a later process given the same pid does not keep it.
    bench.processes[78] = 9999;
    // The lease was reserved when pid 78 had start ticks 5001, and it now shows 9999. Comparing
    // the pid alone would keep the lease for a stranger.
    bench.leases.refreshInventory();
    EXPECT_EQ(bench.leases.count(), 1u) << "pid 78 now names another process";
    EXPECT_FALSE(bench.flagged(second.lease->node));
    // Once bound, a lease is held by its mount and outlives the process that reserved it.
    bench.processes.erase(77);
    bench.leases.refreshInventory();
    EXPECT_EQ(bench.leases.count(), 1u) << "bound and still mounted";
    // An empty table is still a readable one, so the missing mount counts as unmounted and the
    // lease is retired.
    bench.mounted->clear();
    bench.leases.refreshInventory();
    EXPECT_EQ(bench.leases.count(), 0u);
    EXPECT_TRUE(bench.memory->value()->files.empty());
    EXPECT_TRUE(bench.protectedNodes.empty());
    EXPECT_EQ(bench.log.back(), "Mounted inventory: complete=true ready=true mounts=0 leases=0 awaitingUsers=0");
    // A lease retired by reconciliation answers a late release in the same way as one released by
    // its client.
    EXPECT_TRUE(bench.ask(Action::release, bound, {}, {}, first.lease->node).accepted);

    // An unbound lease of a dead process lives on while a mount of its user names its file.
    writeFile(folder.file("z.tvc"));
    // Brings the client back with its old start ticks, so that it can reserve again.
    bench.processes[77] = 5000;
    const auto third = bench.reserve(randomUuid(), folder.file("z.tvc"));
    ASSERT_TRUE(third.accepted);
    bench.mount("/z", folder.file("z.tvc"));
    bench.processes.erase(77);
    bench.leases.refreshInventory();
    EXPECT_EQ(bench.leases.count(), 1u);
    EXPECT_TRUE(bench.leases.ready()) << "a dead client is awaited by nobody";
}

TEST(StorageGuardLeases, ALeaseWhoseFileIsGoneEndsAndHoldsNoReadiness) {
    testing::TemporaryFolder folder;
    writeFile(folder.file("x.tvc"));
    LeaseBench bench;
    const auto reserved = bench.reserve(randomUuid(), folder.file("x.tvc"));
    ASSERT_TRUE(reserved.accepted);
    // Mounted and not activated, with its client alive: this is the state that keeps its user
    // waiting.
    bench.mount("/m", folder.file("x.tvc"));
    bench.leases.refreshInventory();
    EXPECT_FALSE(bench.leases.indexState().readyFor(LeaseBench::kUser));
    std::filesystem::remove(folder.file("x.tvc"));
    // A different file now has the old path. The mount and the process are unchanged, so only the
    // lost identity of the file can end the lease; otherwise the user would wait forever.
    writeFile(folder.file("x.tvc"));
    bench.leases.refreshInventory();
    EXPECT_EQ(bench.leases.count(), 0u) << "its anchor is no longer valid";
    EXPECT_TRUE(bench.leases.ready());
}

// Any user can mount this file-system type naming any file: such a mount
// must neither keep, bind nor adopt another user's lease, nor hold anyone's readiness.
TEST(StorageGuardLeases, AnotherUsersMountNamingALeasedFileCountsForNothing) {
    testing::TemporaryFolder folder;
    writeFile(folder.file("x.tvc"));
    writeFile(folder.file("adopted.tvc"));
    LeaseBench bench;
    const auto reserved = bench.reserve(randomUuid(), folder.file("x.tvc"));
    ASSERT_TRUE(reserved.accepted);
    const Uuid lease = randomUuid();
    ASSERT_TRUE(bench.reserve(lease, folder.file("adopted.tvc"), 1000, 78).accepted);
    // The first of these mounts belongs to uid 2000 and the second to nobody known; neither may
    // count for the lease of uid 1000.
    bench.mount("/fake", folder.file("x.tvc"), true, 2000);
    bench.mount("/nobody", folder.file("x.tvc"), true, std::nullopt);
    bench.leases.refreshInventory();
    EXPECT_TRUE(bench.leases.ready()) << "nobody's readiness waits for another user's mount";
    EXPECT_TRUE(bench.leases.indexState().readyFor(1000));
    EXPECT_TRUE(bench.leases.indexState().readyFor(2000));
    EXPECT_FALSE(bench.ask(Action::activate, reserved.lease->lease, {}, "/fake", reserved.lease->node).accepted)
        << "does not bind";

    // The mounts of the other users are still there and still name x.tvc, so the lease would
    // survive if they counted. The lease that remains is the one on adopted.tvc.
    bench.processes.erase(77);
    bench.leases.refreshInventory();
    EXPECT_EQ(bench.leases.count(), 1u) << "does not keep an unbound lease whose client died";
    EXPECT_FALSE(bench.flagged(reserved.lease->node));

    // The user's own mount is awaited, for that user only.
    bench.mount("/own", folder.file("adopted.tvc"));
    // This mount names the leased file and has the same user, so now uid 1000 is awaited while uid
    // 2000 stays ready.
    bench.leases.refreshInventory();
    EXPECT_EQ(bench.leases.indexState().awaitingUsers, std::set<uint32_t>{1000});
    EXPECT_TRUE(bench.leases.indexState().readyFor(2000));

    // Adoption after a restart: another user's mount does not keep the flag.
    LeaseBench restarted;
    restarted.mount("/fake", folder.file("x.tvc"), true, 2000);
    const auto x = nodeOf(folder.file("x.tvc"));
    // Adopted entries pair a node with the user it was recorded for. The refresh that follows
    // decides whether a mount still justifies the flag.
    restarted.leases.adopt({{{x.device, x.inode}, 1000u}});
    restarted.leases.refreshInventory();
    EXPECT_FALSE(restarted.flagged(x));
    // A matching mount that turns up after the flag was dropped does not restore it.
    restarted.mount("/own", folder.file("x.tvc"), true, 1000);
    restarted.leases.refreshInventory();
    EXPECT_FALSE(restarted.flagged(x)) << "dropped once: adopted flags never come back";

    LeaseBench journaledWithoutUser;
    journaledWithoutUser.mount("/own", folder.file("x.tvc"), true, 1000);
    journaledWithoutUser.mount("/root", folder.file("x.tvc"), true, 0);
    // With no user recorded, a mount of uid 1000 cannot be matched to the entry, and only one
    // owned by root keeps the flag.
    journaledWithoutUser.leases.adopt({{{x.device, x.inode}, std::nullopt}});
    journaledWithoutUser.leases.refreshInventory();
    EXPECT_TRUE(journaledWithoutUser.flagged(x)) << "a root-owned mount keeps any adopted flag";
    // The mount of uid 1000 is still in the table, so this shows that it was root's mount that
    // held the flag.
    journaledWithoutUser.mounted->erase("/root");
    journaledWithoutUser.leases.refreshInventory();
    EXPECT_FALSE(journaledWithoutUser.flagged(x)) << "with no user known, only root's mount keeps it";
}

// A mount left out of the picture for want of descriptors, memory or a
// password-database answer may still be there: nothing is retired, flagged
// or unflagged until the picture is whole again.
TEST(StorageGuardLeases, AnIncompleteInventoryRetiresNothingAndKeepsEveryFlag) {
    testing::TemporaryFolder folder;
    writeFile(folder.file("bound.tvc"));
    writeFile(folder.file("orphan.tvc"));
    writeFile(folder.file("adopted.tvc"));
    // Goes through two ways of losing the picture: the table as a whole cannot be read, or it can
    // be read while no descriptor is left to open the files it names.
    for (const bool lookupFails : {true, false}) {
        SCOPED_TRACE(lookupFails ? "owner lookup failed" : "no descriptor left");
        LeaseBench bench;
        const auto adopted = nodeOf(folder.file("adopted.tvc"));
        bench.leases.adopt({{{adopted.device, adopted.inode}, 1000u}});
        bench.mount("/adopted", folder.file("adopted.tvc"));
        const auto bound = bench.reserve(randomUuid(), folder.file("bound.tvc"));
        const auto orphan = bench.reserve(randomUuid(), folder.file("orphan.tvc"), 1000, 78);
        ASSERT_TRUE(bound.accepted && orphan.accepted);
        bench.mount("/m", folder.file("bound.tvc"));
        ASSERT_TRUE(bench.ask(Action::activate, bound.lease->lease, {}, "/m", bound.lease->node).accepted);
        ASSERT_TRUE(bench.leases.ready());
        // Copies of the flagged nodes and the call count are taken while all is well. The three
        // flags are those of the adopted, the bound and the orphan file.
        const auto flags = bench.protectedNodes;
        const size_t calls = bench.protectCalls;
        ASSERT_EQ(flags.size(), 3u);

        // With a complete inventory this would end the orphan's lease at the next refresh.
        bench.processes.erase(78);
        const auto table = *bench.mounted;
        {
            // The inner block ends the shortage before the checks that follow, as the helper is
            // destroyed with it.
            std::optional<testing::NoDescriptorsLeft> exhausted;
            if (lookupFails)
                bench.mounted.reset();
            else
                exhausted.emplace();
            bench.leases.refreshInventory();
        }
        EXPECT_FALSE(bench.leases.inventoryComplete());
        EXPECT_FALSE(bench.leases.indexState().complete);
        EXPECT_FALSE(bench.leases.indexState().readyFor(2000)) << "not ready for anybody";
        EXPECT_EQ(bench.leases.count(), 2u) << "nothing retired, not even the orphan";
        // Counting the calls is stricter than comparing the flags: the hook was not even called
        // with the same list.
        EXPECT_EQ(bench.protectCalls, calls) << "no flag changed";
        EXPECT_EQ(bench.protectedNodes, flags);

        // The saved table returns unchanged, so what happens next follows from the picture being
        // whole again.
        bench.mounted = table;
        bench.leases.refreshInventory();
        EXPECT_TRUE(bench.leases.ready()) << "complete again";
        EXPECT_EQ(bench.leases.count(), 1u) << "now the orphan goes";
        EXPECT_TRUE(bench.flagged(adopted)) << "the adopted flag was kept";
        EXPECT_TRUE(bench.flagged(bound.lease->node));
    }
}

TEST(StorageGuardLeases, DiscoveredMountsAreProtectedButNeverFlaggedAndHoldNoReadiness) {
    testing::TemporaryFolder folder;
    writeFile(folder.file("x.tvc"));
    writeFile(folder.file("img.tvc"));
    LeaseBench bench;
    bench.mount("/stray", folder.file("x.tvc"));
    // The source does not exist, so there is no node to protect; the mount is passed over and does
    // not hold back readiness.
    bench.mount("/nothing", "/no/such/file.tvc");
    // The source is a device, and the image map is needed to learn which file lies behind it.
    bench.mount("/image", "/dev/loop7");
    // The file behind the device is unknown while the map cannot be read, and readiness must not
    // be claimed with an unknown file in use.
    bench.images.reset();
    bench.leases.refreshInventory();
    EXPECT_FALSE(bench.leases.ready()) << "disk images unreadable while a device mount is unleased";
    bench.images = std::map<std::string, std::string>{{"/dev/loop7", folder.file("img.tvc")}};
    // The mount table is the same as at the last refresh and only the image map has changed, so
    // the refresh is forced.
    bench.leases.forceRefresh();
    EXPECT_TRUE(bench.leases.ready());
    // x.tvc is found by its path and img.tvc through /dev/loop7.
    EXPECT_EQ(bench.leases.discovered().size(), 2u) << "an unresolvable source protects nothing";
    EXPECT_EQ(bench.memory->value()->files.size(), 2u);
    EXPECT_EQ(bench.memory->value()->readerFiles.size(), 2u) << "read-only mounts";
    EXPECT_TRUE(bench.protectedNodes.empty()) << "discovered only: never flagged";

    const auto x = nodeOf(folder.file("x.tvc"));
    // A mount that was merely discovered gets its flag only because the file was recorded as
    // flagged earlier for the same user.
    bench.leases.adopt({{{x.device, x.inode}, LeaseBench::kUser}});
    bench.leases.refreshInventory();
    EXPECT_EQ(bench.protectedNodes.size(), 1u) << "adopted from the journal";
    bench.mounted->erase("/stray");
    bench.leases.refreshInventory();
    EXPECT_TRUE(bench.protectedNodes.empty()) << "unmounted: the adopted flag goes";
    // The same file is mounted by the same user again, but its adopted entry has been used up.
    bench.mount("/stray", folder.file("x.tvc"));
    bench.leases.refreshInventory();
    EXPECT_TRUE(bench.protectedNodes.empty()) << "adopted once only";
}

TEST(StorageGuardLeases, AtMost16LeasesPerUserAnd256InAll) {
    testing::TemporaryFolder folder;
    LeaseBench bench;
    // With the numbers in the test's name this is 256 / 16 = 16 users, with uids from 1000 to
    // 1015.
    const size_t users = StorageGuardMountLeases::kMaximumLeases / StorageGuardMountLeases::kMaximumLeasesPerUser;
    for (size_t user = 0; user < users; ++user) {
        for (size_t i = 0; i < StorageGuardMountLeases::kMaximumLeasesPerUser; ++i) {
            // Every reserve needs a file of its own, as a reader-protected lease does not share
            // one.
            const std::string path = folder.file(std::to_string(user) + "-" + std::to_string(i) + ".tvc");
            writeFile(path);
            ASSERT_TRUE(bench.reserve(randomUuid(), path, 1000 + user).accepted) << user << " " << i;
        }
        const std::string extra = folder.file(std::to_string(user) + "-extra.tvc");
        writeFile(extra);
        // The reserves come from the same pid, so the limit goes by uid. The next user can still
        // reserve after this refusal.
        EXPECT_FALSE(bench.reserve(randomUuid(), extra, 1000 + user).accepted) << "user " << user;
    }
    writeFile(folder.file("last.tvc"));
    // Uid 5000 holds no lease yet, so its own limit cannot be the reason and only the total can
    // refuse it.
    EXPECT_FALSE(bench.reserve(randomUuid(), folder.file("last.tvc"), 5000).accepted) << "the table is full";
    EXPECT_EQ(bench.leases.count(), StorageGuardMountLeases::kMaximumLeases);
}

}  // namespace
}  // namespace tessarine
