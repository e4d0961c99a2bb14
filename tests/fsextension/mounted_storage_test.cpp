#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tests/engine/session/session_fixture.h"
#include "tests/fsextension/mounted_storage.h"

namespace fsextension_test {
namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int shell(const std::string& command) { return system(command.c_str()); }

// Writes the storage's tree (without the volume's markers) below `out`.
void dumpStorage(tessarine::StorageSession& session, const std::string& path, const std::string& out) {
    mkdir(out.c_str(), 0755);
    for (auto& entry : session.list(path)) {
        std::string child = path == "/" ? "/" + entry.name : path + "/" + entry.name;
        if (entry.isDirectory()) {
            dumpStorage(session, child, out + "/" + entry.name);
        } else {
            auto bytes = session.readFile(child);
            std::ofstream(out + "/" + entry.name, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        }
    }
}

const char* const kCommands =
    "set -e; mkdir -p new/deep; cp -r docs copied; cp empty.txt new/deep/e; echo one > one.txt; echo two > two.txt; "
    "mv one.txt two.txt; rm new/deep/e; truncate -s 2621440 grown; truncate -s 1000 copied/a.bin; "
    "touch -d '2020-01-02 03:04:05' copied/a.bin";
// The engine's NTFS driver refuses to rename directories (engine code -1),
// so that step runs on FAT and exFAT only.
const char* const kDirectoryMove = "mv copied moved";

// A container of `bytes` holding the session fixture's files.
class BigStorage {
public:
    BigStorage(session_test::Kind kind, uint64_t bytes) {
        using Volume = interface_test::FixtureContainer::Volume;
        Volume volume = kind == session_test::Kind::fat     ? Volume::fat
                        : kind == session_test::Kind::exfat ? Volume::exfat
                                                            : Volume::ntfs;
        container_ = std::make_unique<interface_test::FixtureContainer>("pw", false, volume, bytes);
        session_test::fill(path());
    }
    const std::string& path() const { return container_->path(); }

private:
    std::unique_ptr<interface_test::FixtureContainer> container_;
};

class MountedStorageTest : public ::testing::TestWithParam<session_test::Kind> {};

TEST_P(MountedStorageTest, CommandsMatchATmpfsTwin) {
    if (auto reason = mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    BigStorage storage(GetParam(), 32ull << 20);
    std::string twin;
    {
        MountedStorage mount(storage.path(), false);
        ASSERT_TRUE(mount.mounted()) << mount.readyLine();
        const std::string& m = mount.mountPoint();
        twin = mount.directory() + "/twin";
        ASSERT_EQ(shell("mkdir " + twin + " && cp -r " + m + "/docs " + m + "/empty.txt " + twin), 0);
        EXPECT_EQ(slurp(m + "/docs/a.bin").size(), session_test::kFileBytes);
        // Both spellings reach one entry.
        EXPECT_EQ(slurp(m + "/DOCS/A.BIN").size(), session_test::kFileBytes);
        EXPECT_EQ(shell("cd " + m + "/DOCS && cd ../docs"), 0);
        EXPECT_TRUE(std::filesystem::exists(m + "/.metadata_never_index"));

        // An open file keeps reading after its rename.
        int fd = ::open((m + "/docs/a.bin").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(shell("mv " + m + "/docs/a.bin " + m + "/docs/b.bin"), 0);
        char head[16];
        EXPECT_EQ(::pread(fd, head, sizeof head, 100), 16);
        ::close(fd);
        auto expected = session_test::pattern(session_test::kFileBytes);
        EXPECT_EQ(std::memcmp(head, expected.data() + 100, 16), 0);
        ASSERT_EQ(shell("mv " + m + "/docs/b.bin " + m + "/docs/a.bin"), 0);

        // A touch on an open file is visible at once.
        int open = ::open((m + "/empty.txt").c_str(), O_RDWR);
        ASSERT_EQ(shell("touch -d '2021-05-06 07:08:09' " + m + "/empty.txt"), 0);
        struct stat info {};
        ASSERT_EQ(::stat((m + "/empty.txt").c_str(), &info), 0);
        struct tm when {};
        strptime("2021-05-06 07:08:09", "%Y-%m-%d %H:%M:%S", &when);
        when.tm_isdst = -1;
        EXPECT_NEAR(double(info.st_mtime), double(mktime(&when)), 2.0);
        ::close(open);

        std::string commands = std::string("cd ") + m + " && " + kCommands;
        ASSERT_EQ(shell(commands), 0);
        ASSERT_EQ(shell(std::string("cd ") + twin + " && " + kCommands), 0);
        EXPECT_EQ(slurp(m + "/grown"), std::string(2621440, '\0'));
        if (GetParam() != session_test::Kind::ntfs) {
            ASSERT_EQ(shell(std::string("cd ") + m + " && " + kDirectoryMove), 0);
            ASSERT_EQ(shell(std::string("cd ") + twin + " && " + kDirectoryMove), 0);
            EXPECT_EQ(slurp(m + "/moved/a.bin"), slurp(twin + "/moved/a.bin"));
        }
        // A move onto a directory, and a directory onto a file, are refused.
        EXPECT_NE(shell("mv -T " + m + "/two.txt " + m + "/new 2>/dev/null"), 0);
        EXPECT_NE(shell("mv -T " + m + "/new " + m + "/two.txt 2>/dev/null"), 0);
        EXPECT_EQ(slurp(m + "/two.txt"), "one\n");
        EXPECT_EQ(mount.unmount(), 0);

        tessarine::StorageSession reopened(storage.path(), "pw", true);
        EXPECT_FALSE(reopened.exists("/.metadata_never_index"));
        EXPECT_FALSE(reopened.exists("/.DS_Store"));
        EXPECT_FALSE(reopened.exists("/.fseventsd"));
        std::string dumped = mount.directory() + "/dump";
        dumpStorage(reopened, "/", dumped);
        EXPECT_EQ(shell("diff -r " + dumped + " " + twin), 0);
        auto stored = reopened.stat("/empty.txt");
        ASSERT_TRUE(stored);
        EXPECT_NEAR(tessarine::unixSeconds(stored->modified), double(mktime(&when)), 2.0);
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, MountedStorageTest,
                         ::testing::Values(session_test::Kind::fat, session_test::Kind::exfat,
                                           session_test::Kind::ntfs));

TEST(MountedArchive, ReadOnlyMountRefusesEveryChangeAndKeepsTheFile) {
    if (auto reason = mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    session_test::FilledStorage storage(session_test::Kind::archive);
    std::string before = slurp(storage.path());
    MountedStorage mount(storage.path(), true);
    ASSERT_TRUE(mount.mounted()) << mount.readyLine();
    const std::string& m = mount.mountPoint();
    auto expected = session_test::pattern(session_test::kFileBytes);
    EXPECT_EQ(slurp(m + "/docs/a.bin"), std::string(expected.begin(), expected.end()));
    EXPECT_FALSE(std::filesystem::exists(m + "/.DS_Store"));
    struct Change {
        std::string what;
        std::function<int()> run;
    } changes[] = {
        {"mkdir", [&] { return ::mkdir((m + "/d").c_str(), 0755); }},
        {"create", [&] { return ::open((m + "/n").c_str(), O_CREAT | O_WRONLY, 0644); }},
        {"write", [&] { return ::open((m + "/docs/a.bin").c_str(), O_WRONLY); }},
        {"truncate", [&] { return ::truncate((m + "/docs/a.bin").c_str(), 0); }},
        {"rename", [&] { return ::rename((m + "/empty.txt").c_str(), (m + "/e").c_str()); }},
        {"unlink", [&] { return ::unlink((m + "/empty.txt").c_str()); }},
        {"utimes", [&] { return ::utimensat(AT_FDCWD, (m + "/empty.txt").c_str(), nullptr, 0); }},
    };
    for (auto& change : changes) {
        errno = 0;
        EXPECT_EQ(change.run(), -1) << change.what;
        EXPECT_EQ(errno, EROFS) << change.what;
    }
    EXPECT_EQ(mount.unmount(), 0);
    EXPECT_EQ(slurp(storage.path()), before);
}

}  // namespace
}  // namespace fsextension_test
