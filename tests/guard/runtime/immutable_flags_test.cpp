#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "guard/control/state_files.h"
#include "guard/runtime/immutable_flags.h"
#include "tests/support/interface_support.h"

namespace tessarine {
namespace {

bool immutable(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int flags = 0;
    const bool answer = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL);
    if (fd >= 0) ::close(fd);
    return answer;
}

void changeImmutable(const std::string& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
}

// A folder whose files lose every immutable flag when the test ends, however it ends.
class FlagSafeFolder {
public:
    FlagSafeFolder() { std::filesystem::create_directories(folder_.file("files")); }
    ~FlagSafeFolder() {
        std::error_code ignored;
        for (const auto& item : std::filesystem::recursive_directory_iterator(folder_.path(), ignored))
            if (item.is_regular_file(ignored)) changeImmutable(item.path(), false);
    }
    std::string file(const std::string& name) const { return folder_.file("files/" + name); }
    std::string journal() const { return folder_.file("immutable.json"); }
    bool anyFlagged() const {
        std::error_code ignored;
        for (const auto& item : std::filesystem::recursive_directory_iterator(folder_.path(), ignored))
            if (item.is_regular_file(ignored) && immutable(item.path())) return true;
        return false;
    }

private:
    testing::TemporaryFolder folder_;
};

class ImmutableFlags : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "setting the immutable flag needs root";
    }
    std::shared_ptr<const StorageGuardCapturedStorage> held(const std::string& path) {
        std::ofstream(path) << "storage";
        StorageGuardCaptureError error{};
        return StorageGuardCapturedStorage::capture(path, true, error);
    }
    std::vector<std::string> log;
    ImmutableFlagEnforcer::Log logger = [this](const std::string& line) { log.push_back(line); };
};

TEST_F(ImmutableFlags, ProtectedFileRefusesChangeUntilItLeaves) {
    FlagSafeFolder folder;
    const auto captured = held(folder.file("x.tvc"));
    ASSERT_TRUE(captured);
    ImmutableFlagEnforcer enforcer(folder.journal(), logger);
    EXPECT_TRUE(enforcer.apply({captured}).empty());
    EXPECT_TRUE(immutable(folder.file("x.tvc")));
    ASSERT_EQ(readImmutableFlagJournal(folder.journal()).size(), 1u);
    EXPECT_EQ(readImmutableFlagJournal(folder.journal())[0].path, folder.file("x.tvc"));
    for (int mode : {O_WRONLY, O_RDWR, O_RDONLY | O_TRUNC}) {
        errno = 0;
        EXPECT_LT(::open(folder.file("x.tvc").c_str(), mode), 0) << mode;
        EXPECT_EQ(errno, EPERM) << mode;
    }
    EXPECT_NE(::unlink(folder.file("x.tvc").c_str()), 0);
    EXPECT_NE(::rename(folder.file("x.tvc").c_str(), folder.file("y.tvc").c_str()), 0);
    EXPECT_NE(::link(folder.file("x.tvc").c_str(), folder.file("z.tvc").c_str()), 0);
    const int reader = ::open(folder.file("x.tvc").c_str(), O_RDONLY);
    EXPECT_GE(reader, 0);
    if (reader >= 0) ::close(reader);

    changeImmutable(folder.file("x.tvc"), false);
    enforcer.apply({captured});
    EXPECT_TRUE(immutable(folder.file("x.tvc"))) << "a flag cleared behind the service is restored";

    EXPECT_TRUE(enforcer.apply({}).empty());
    EXPECT_FALSE(folder.anyFlagged());
    EXPECT_TRUE(readImmutableFlagJournal(folder.journal()).empty());
    EXPECT_EQ(::truncate(folder.file("x.tvc").c_str(), 0), 0);
}

TEST_F(ImmutableFlags, AFlagThatWasThereStaysAndIsNeverJournaled) {
    FlagSafeFolder folder;
    const auto captured = held(folder.file("x.tvc"));
    ASSERT_TRUE(captured);
    changeImmutable(folder.file("x.tvc"), true);
    ImmutableFlagEnforcer enforcer(folder.journal(), logger);
    EXPECT_TRUE(enforcer.apply({captured}).empty());
    EXPECT_EQ(enforcer.journaledCount(), 0u);
    enforcer.apply({});
    EXPECT_TRUE(immutable(folder.file("x.tvc")));
}

TEST_F(ImmutableFlags, ReleaseAllClearsOnlyFilesThatStillMatch) {
    FlagSafeFolder folder;
    const auto first = held(folder.file("a.tvc"));
    const auto second = held(folder.file("b.tvc"));
    ASSERT_TRUE(first && second);
    {
        ImmutableFlagEnforcer enforcer(folder.journal(), logger);
        enforcer.apply({first, second});
    }  // a service that stops keeps its flags
    EXPECT_TRUE(immutable(folder.file("a.tvc")));
    auto entries = readImmutableFlagJournal(folder.journal());
    ASSERT_EQ(entries.size(), 2u);
    // b.tvc's entry now names another file at the same path.
    for (auto& entry : entries)
        if (entry.path == folder.file("b.tvc")) entry.node.inode += 1000000;
    replaceStateFile(folder.journal(), [&] {
        std::string text = "[";
        for (size_t i = 0; i < entries.size(); ++i)
            text += (i ? "," : "") + std::string("{\"device\":") + std::to_string(entries[i].node.device) +
                    ",\"inode\":" + std::to_string(entries[i].node.inode) +
                    ",\"birthSeconds\":" + std::to_string(entries[i].node.birthSeconds) +
                    ",\"birthNanoseconds\":" + std::to_string(entries[i].node.birthNanoseconds) + ",\"path\":\"" +
                    entries[i].path + "\",\"bootId\":\"" + entries[i].bootId + "\"}";
        return text + "]";
    }());
    EXPECT_FALSE(ImmutableFlagEnforcer::releaseAll(folder.journal(), logger));
    EXPECT_FALSE(immutable(folder.file("a.tvc")));
    EXPECT_TRUE(immutable(folder.file("b.tvc"))) << "a non-matching file is never touched";
    ASSERT_EQ(readImmutableFlagJournal(folder.journal()).size(), 1u);
    EXPECT_EQ(readImmutableFlagJournal(folder.journal())[0].path, folder.file("b.tvc"));
}

TEST_F(ImmutableFlags, ARestartKeepsTheFlagsOfMountedStoragesAndStillOwnsThem) {
    FlagSafeFolder folder;
    const auto mounted = held(folder.file("a.tvc"));
    const auto unmounted = held(folder.file("b.tvc"));
    ASSERT_TRUE(mounted && unmounted);
    {
        ImmutableFlagEnforcer enforcer(folder.journal(), logger);
        enforcer.apply({mounted, unmounted});
    }
    EXPECT_FALSE(ImmutableFlagEnforcer::releaseJournaled(
        folder.journal(), logger, [&](const StorageGuardNodeID& node) { return node == mounted->node; }));
    EXPECT_TRUE(immutable(folder.file("a.tvc")));
    EXPECT_FALSE(immutable(folder.file("b.tvc")));
    ASSERT_EQ(readImmutableFlagJournal(folder.journal()).size(), 1u);

    ImmutableFlagEnforcer next(folder.journal(), logger);
    next.apply({mounted});
    next.apply({});
    EXPECT_FALSE(folder.anyFlagged()) << "a journaled flag found set is this service's own";
    EXPECT_TRUE(readImmutableFlagJournal(folder.journal()).empty());
}

// A ramfs mounted for one test and unmounted whatever happens.
class RamfsMount {
public:
    explicit RamfsMount(const std::string& point) : point_(point) {
        std::filesystem::create_directories(point);
        mounted_ = ::mount("ramfs", point.c_str(), "ramfs", 0, nullptr) == 0;
    }
    ~RamfsMount() {
        if (mounted_) ::umount2(point_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    std::string point_;
    bool mounted_ = false;
};

TEST_F(ImmutableFlags, AFileSystemWithoutFlagsIsRefusedAndLogged) {
    FlagSafeFolder folder;
    RamfsMount ramfs(folder.file("ram"));
    if (!ramfs.mounted()) GTEST_SKIP() << "cannot mount ramfs here";
    const auto captured = held(folder.file("ram/x.tvc"));
    ASSERT_TRUE(captured);
    ImmutableFlagEnforcer enforcer(folder.journal(), logger);
    EXPECT_TRUE(enforcer.apply({captured}).contains(captured->node));
    EXPECT_EQ(enforcer.journaledCount(), 0u);
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("ramfs"), std::string::npos) << log.back();
    EXPECT_NE(log.back().find("errno"), std::string::npos) << log.back();
}

}  // namespace
}  // namespace tessarine
