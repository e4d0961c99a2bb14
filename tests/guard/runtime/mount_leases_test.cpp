#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "guard/runtime/captured_storage.h"
#include "guard/runtime/mount_leases.h"
#include "tests/support/interface_support.h"

namespace tessarine {
namespace {

void writeFile(const std::string& path) { std::ofstream(path) << "storage"; }

TEST(StorageGuardNames, StorageNamesAndPathComponents) {
    for (const char* name : {".tvc", "file.TvA", "A.TVC"}) EXPECT_TRUE(isStorageFileName(name)) << name;
    for (const char* name : {"dir/file.tvc", "a.tvcx", "a.tv", "tvc", ""})
        EXPECT_FALSE(isStorageFileName(name)) << name;
    EXPECT_FALSE(isStorageFileName(std::string(4093, 'a') + ".tvc"));
    EXPECT_FALSE(isStorageFileName(std::string("a\0.tvc", 6)));
    for (const char* path : {"/", "/a/", "/a//b", "/a/./b", "/a/../b", "a/b", ""})
        EXPECT_FALSE(absolutePathComponents(path)) << path;
    EXPECT_FALSE(absolutePathComponents(std::string("/a\0b", 4)));
    EXPECT_EQ(absolutePathComponents("/a/b"), (std::vector<std::string>{"a", "b"}));
}

TEST(StorageGuardNames, TrashDestinationsOfOrdinaryUsers) {
    const uint32_t user = std::max<uint32_t>(ordinaryUserMinimum(), 1000);
    const std::string id = std::to_string(user);
    struct Row {
        std::optional<std::string> source;
        std::optional<std::string> destination;
        uint32_t uid;
        bool trash;
    };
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
    std::ofstream(folder.file("login.defs")) << "# comment\nUID_MIN\t\t 500\nUID_MAX 60000\n";
    EXPECT_EQ(ordinaryUserMinimum(folder.file("login.defs")), 500u);
    EXPECT_EQ(ordinaryUserMinimum(folder.file("missing")), 1000u);
}

TEST(StorageGuardCapture, RecordsTheFileAndEveryDirectoryUpToTheRoot) {
    testing::TemporaryFolder folder;
    std::filesystem::create_directories(folder.file("d/e"));
    writeFile(folder.file("d/e/x.tvc"));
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
    EXPECT_EQ(captured->ancestors.front().inode, parent.st_ino);
    EXPECT_EQ(captured->ancestors.back().inode, root.st_ino);
    EXPECT_EQ(captured->descriptors.size(), captured->ancestors.size() + 1);
    EXPECT_EQ(captured->fileSystemType, "ext4");
    EXPECT_TRUE(captured->isIntact());

    ::mkfifo(folder.file("fifo.tvc").c_str(), 0600);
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
    EXPECT_FALSE(captured->isIntact());
    auto renamed = captured->recaptured(error);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->path, folder.file("a/y.tvc"));
    std::filesystem::rename(folder.file("a/y.tvc"), folder.file("b/z.tvc"));
    auto moved = renamed->recaptured(error);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->path, folder.file("b/z.tvc"));
    ASSERT_EQ(::link(folder.file("b/z.tvc").c_str(), folder.file("b/w.tvc").c_str()), 0);
    std::filesystem::rename(folder.file("b/z.tvc"), folder.file("a/z.tvc"));
    EXPECT_FALSE(moved->recaptured(error)) << "two links: the file's own path is ambiguous";
    EXPECT_EQ(error, StorageGuardCaptureError::changed);

    std::filesystem::remove(folder.file("a/z.tvc"));
    std::filesystem::remove(folder.file("b/w.tvc"));
    writeFile(folder.file("b/z.tvc"));
    EXPECT_FALSE(moved->isIntact());
    EXPECT_FALSE(moved->recaptured(error));
}

TEST(StorageGuardCapture, AncestryDeeperThanTheLimitIsRefused) {
    testing::TemporaryFolder folder;
    int depth = 0;
    for (const char* c = folder.path().c_str(); *c; ++c) depth += *c == '/';
    // The parent of the file lies `levels` below the root.
    auto chain = [&](int levels) {
        std::string path = folder.path();
        for (int i = depth; i < levels; ++i) path += "/d";
        std::filesystem::create_directories(path);
        writeFile(path + "/x.tvc");
        return path + "/x.tvc";
    };
    StorageGuardCaptureError error{};
    const auto deepest = StorageGuardCapturedStorage::capture(chain(255), false, error);
    ASSERT_TRUE(deepest);
    EXPECT_EQ(deepest->ancestors.size(), 256u);
    EXPECT_FALSE(StorageGuardCapturedStorage::capture(chain(256), false, error));
    EXPECT_EQ(error, StorageGuardCaptureError::excessiveAncestry);
}

struct LeaseBench {
    std::shared_ptr<StorageGuardMountedMemory> memory = std::make_shared<StorageGuardMountedMemory>();
    std::optional<StorageGuardMountTable> mounted = StorageGuardMountTable{};
    std::optional<std::map<std::string, std::string>> images = std::map<std::string, std::string>{};
    uint64_t now = 1000;
    bool holdersAbsent = true;
    bool clientAlive = true;
    StorageGuardNodeSet refuse;
    std::vector<StorageGuardNodeID> protectedNodes;
    std::vector<std::string> log;
    std::vector<bool> reports;
    Uuid instance = Uuid::random();
    StorageGuardMountLeases leases{
        memory,
        {[this](const auto& captures) {
             protectedNodes.clear();
             StorageGuardNodeSet failed;
             for (const auto& c : captures) {
                 if (refuse.contains(c->node))
                     failed.insert(c->node);
                 else
                     protectedNodes.push_back(c->node);
             }
             return failed;
         },
         [this](const std::string&) { return holdersAbsent; }, nullptr, [this] { return mounted; },
         [this] { return images; }, [this] { return now; }, [this](int32_t) { return clientAlive; },
         [this](bool ready) { reports.push_back(ready); }, [this](const std::string& line) { log.push_back(line); }}};
    LeaseBench() { leases.start(instance); }
    StorageGuardMountReply ask(StorageGuardMountRequest::Action action, const Uuid& lease,
                               std::optional<std::string> path, std::optional<std::string> mountPoint,
                               std::optional<StorageGuardNodeID> expected, std::optional<bool> readOnly = {},
                               int32_t pid = 77) {
        return leases.update({instance, lease, action, path, mountPoint, expected, readOnly}, 1000, pid, instance);
    }
    void mount(const std::string& point, const std::string& source, bool readOnly = true) {
        static int32_t next = 100;
        mounted->emplace(point, StorageGuardNativeMount{source, ++next, 0x2d, readOnly});
    }
};

using Action = StorageGuardMountRequest::Action;

TEST(StorageGuardLeases, ReserveActivateReleaseAndTheirRefusals) {
    testing::TemporaryFolder folder;
    writeFile(folder.file("x.tvc"));
    writeFile(folder.file("x.txt"));
    LeaseBench bench;
    const Uuid lease = Uuid::random();
    EXPECT_FALSE(bench.ask(Action::reserve, lease, folder.file("x.txt"), {}, {}).accepted) << "not a storage name";
    EXPECT_FALSE(bench.ask(Action::reserve, lease, folder.file("x.tvc"), "/m", {}).accepted);
    EXPECT_FALSE(bench.ask(Action::reserve, lease, {}, {}, {}).accepted);
    EXPECT_FALSE(bench.ask(Action::reserve, lease, folder.file("x.tvc"), {}, {}, {}, 0).accepted) << "pid 0";
    EXPECT_FALSE(bench.leases
                     .update({Uuid::random(), lease, Action::reserve, folder.file("x.tvc"), {}, {}, {}}, 1000, 77,
                             bench.instance)
                     .accepted)
        << "an earlier run's instance";

    const auto reserved = bench.ask(Action::reserve, lease, folder.file("x.tvc"), {}, {});
    ASSERT_TRUE(reserved.accepted);
    ASSERT_TRUE(reserved.lease);
    EXPECT_EQ(reserved.lease->readerProtected, false);
    const auto node = reserved.lease->node;
    EXPECT_TRUE(bench.memory->value()->files.contains(node));
    EXPECT_FALSE(bench.memory->value()->readerFiles.contains(node));
    EXPECT_TRUE(bench.protectedNodes.empty()) << "only reader-protected leases are flagged";
    EXPECT_FALSE(bench.ask(Action::reserve, lease, folder.file("x.tvc"), {}, {}).accepted) << "ids are used once";
    EXPECT_TRUE(bench.ask(Action::reserve, Uuid::random(), folder.file("x.tvc"), {}, {}).accepted)
        << "two ordinary leases may share a file";
    EXPECT_FALSE(bench.ask(Action::reserve, Uuid::random(), folder.file("x.tvc"), {}, {}, true).accepted)
        << "a reader-protected lease never shares";

    StorageGuardNodeID other = node;
    other.inode += 1;
    EXPECT_FALSE(bench.ask(Action::activate, lease, {}, "/m", node).accepted) << "not yet mounted";
    bench.mount("/m", folder.file("x.tvc"));
    EXPECT_FALSE(bench.ask(Action::activate, lease, {}, "/m", other).accepted);
    EXPECT_FALSE(bench.ask(Action::activate, lease, {}, "/m", node, {}, 78).accepted) << "another process";
    EXPECT_FALSE(bench.ask(Action::activate, lease, {}, "/elsewhere", node).accepted);
    EXPECT_TRUE(bench.ask(Action::activate, lease, {}, "/m", node).accepted);
    EXPECT_FALSE(bench.ask(Action::release, lease, {}, {}, node).accepted) << "still mounted";
    bench.mounted.reset();
    EXPECT_FALSE(bench.ask(Action::release, lease, {}, {}, node).accepted) << "mount table unreadable";
    bench.leases.refreshInventory();
    EXPECT_FALSE(bench.leases.ready());
    bench.mounted.emplace();
    EXPECT_TRUE(bench.ask(Action::release, lease, {}, {}, node).accepted);
    EXPECT_EQ(bench.leases.count(), 1u);
    EXPECT_TRUE(bench.leases.ready());
    EXPECT_TRUE(bench.ask(Action::release, lease, {}, {}, node).accepted) << "repeated within the hour";
    EXPECT_FALSE(bench.ask(Action::release, lease, {}, {}, node, {}, 78).accepted);
    EXPECT_FALSE(bench.ask(Action::reserve, lease, folder.file("x.tvc"), {}, {}).accepted) << "retired id";
    bench.now += 3600;
    EXPECT_FALSE(bench.ask(Action::release, lease, {}, {}, node).accepted) << "retirement expired";
    EXPECT_TRUE(bench.ask(Action::reserve, lease, folder.file("x.tvc"), {}, {}).accepted);
}

TEST(StorageGuardLeases, FailedProtectionOrHoldersLeaveNoLease) {
    testing::TemporaryFolder folder;
    writeFile(folder.file("x.tvc"));
    LeaseBench bench;
    bench.holdersAbsent = false;
    EXPECT_FALSE(bench.ask(Action::reserve, Uuid::random(), folder.file("x.tvc"), {}, {}, true).accepted);
    EXPECT_EQ(bench.leases.count(), 0u);
    EXPECT_TRUE(bench.memory->value()->files.empty());
    EXPECT_TRUE(bench.protectedNodes.empty());
    bench.holdersAbsent = true;
    const auto reader = bench.ask(Action::reserve, Uuid::random(), folder.file("x.tvc"), {}, {}, true);
    ASSERT_TRUE(reader.accepted);
    EXPECT_EQ(reader.lease->readerProtected, true);
    EXPECT_TRUE(bench.memory->value()->readerFiles.contains(reader.lease->node));
    EXPECT_FALSE(bench.ask(Action::reserve, Uuid::random(), folder.file("x.tvc"), {}, {}).accepted);

    writeFile(folder.file("y.tvc"));
    struct stat status {};
    ASSERT_EQ(::stat(folder.file("y.tvc").c_str(), &status), 0);
    bench.refuse.insert({static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino), 0, 0});
    EXPECT_FALSE(bench.ask(Action::reserve, Uuid::random(), folder.file("y.tvc"), {}, {}, true).accepted)
        << "the flag could not be set";
    EXPECT_EQ(bench.leases.count(), 1u);
    EXPECT_FALSE(bench.memory->value()->files.contains(
        {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino), 0, 0}));
}

TEST(StorageGuardLeases, ReconciliationDropsVanishedMountsAndAbandonedReserves) {
    testing::TemporaryFolder folder;
    writeFile(folder.file("x.tvc"));
    writeFile(folder.file("y.tvc"));
    LeaseBench bench;
    const Uuid bound = Uuid::random();
    const Uuid waiting = Uuid::random();
    const auto first = bench.ask(Action::reserve, bound, folder.file("x.tvc"), {}, {}, true);
    const auto second = bench.ask(Action::reserve, waiting, folder.file("y.tvc"), {}, {}, true);
    ASSERT_TRUE(first.accepted && second.accepted);
    EXPECT_EQ(bench.protectedNodes.size(), 2u);
    bench.mount("/m", folder.file("x.tvc"));
    bench.leases.refreshInventory();
    EXPECT_FALSE(bench.leases.ready()) << "mounted for a living client, not yet activated";
    ASSERT_TRUE(bench.ask(Action::activate, bound, {}, "/m", first.lease->node).accepted);
    EXPECT_TRUE(bench.leases.ready());
    EXPECT_EQ(bench.log.back(), "Mounted inventory: complete=true ready=true mounts=1 leases=2 invalidAnchors=0");
    const size_t lines = bench.log.size();
    bench.leases.refreshInventory();
    EXPECT_EQ(bench.log.size(), lines) << "an unchanged line is written once";

    bench.clientAlive = false;
    bench.leases.refreshInventory();
    EXPECT_EQ(bench.leases.count(), 2u) << "mounted, and the reserve is still young";
    bench.now += 301;
    bench.clientAlive = true;
    bench.leases.refreshInventory();
    EXPECT_EQ(bench.leases.count(), 2u) << "its process lives";
    bench.clientAlive = false;
    bench.mounted->clear();
    bench.leases.refreshInventory();
    EXPECT_EQ(bench.leases.count(), 0u);
    EXPECT_TRUE(bench.memory->value()->files.empty());
    EXPECT_TRUE(bench.protectedNodes.empty());
    EXPECT_EQ(bench.log.back(), "Mounted inventory: complete=true ready=true mounts=0 leases=0 invalidAnchors=0");
    EXPECT_TRUE(bench.ask(Action::release, bound, {}, {}, first.lease->node).accepted);
}

TEST(StorageGuardLeases, DiscoveredMountsAreProtectedButNeverFlaggedAndHoldNoReadiness) {
    testing::TemporaryFolder folder;
    writeFile(folder.file("x.tvc"));
    writeFile(folder.file("img.tvc"));
    LeaseBench bench;
    bench.mount("/stray", folder.file("x.tvc"));
    bench.mount("/nothing", "/no/such/file.tvc");
    bench.mount("/image", "/dev/loop7");
    bench.images.reset();
    bench.leases.refreshInventory();
    EXPECT_FALSE(bench.leases.ready()) << "disk images unreadable while a device mount is unleased";
    bench.images = std::map<std::string, std::string>{{"/dev/loop7", folder.file("img.tvc")}};
    bench.leases.forceRefresh();
    EXPECT_TRUE(bench.leases.ready());
    EXPECT_EQ(bench.leases.discovered().size(), 2u) << "an unresolvable source protects nothing";
    EXPECT_EQ(bench.memory->value()->files.size(), 2u);
    EXPECT_EQ(bench.memory->value()->readerFiles.size(), 2u) << "read-only mounts";
    EXPECT_TRUE(bench.protectedNodes.empty()) << "discovered only: never flagged";

    struct stat status {};
    ASSERT_EQ(::stat(folder.file("x.tvc").c_str(), &status), 0);
    bench.leases.adopt({{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)}});
    bench.leases.refreshInventory();
    EXPECT_EQ(bench.protectedNodes.size(), 1u) << "adopted from the journal";
    bench.mounted->erase("/stray");
    bench.leases.refreshInventory();
    EXPECT_TRUE(bench.protectedNodes.empty()) << "unmounted: the adopted flag goes";
    bench.mount("/stray", folder.file("x.tvc"));
    bench.leases.refreshInventory();
    EXPECT_TRUE(bench.protectedNodes.empty()) << "adopted once only";
}

TEST(StorageGuardLeases, TheTableHoldsAtMost256Leases) {
    testing::TemporaryFolder folder;
    writeFile(folder.file("x.tvc"));
    LeaseBench bench;
    for (size_t i = 0; i < StorageGuardMountLeases::kMaximumLeases; ++i)
        ASSERT_TRUE(bench.ask(Action::reserve, Uuid::random(), folder.file("x.tvc"), {}, {}).accepted);
    EXPECT_FALSE(bench.ask(Action::reserve, Uuid::random(), folder.file("x.tvc"), {}, {}).accepted);
}

}  // namespace
}  // namespace tessarine
