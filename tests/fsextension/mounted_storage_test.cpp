/*
 * Compares mounted storages with ordinary folders by running the same work on both. The twin test
 * runs shell commands on the mount and on a copy of its tree, then reopens the storage through the
 * engine and diffs the result, so a change must be visible on the mount and also be stored. The
 * descriptor test records what a script sees on tmpfs and expects the same record from the mount.
 * The last test checks that a read-only mount refuses changes and leaves the storage file byte for
 * byte as it was.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/engine/session/image_storages.h"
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

// A shell command's wait status with what it printed, so that a failed
// assertion says why the command failed.
struct ShellRun {
    // Stays -1 when the shell can't be started, so the run doesn't pass for a success.
    int status = -1;
    std::string output;
    // This is the raw wait status, where an exit code of 1 appears as 256, so it is best compared
    // with 0 alone.
    bool operator==(int expected) const { return status == expected; }
};
// GoogleTest finds this by argument lookup, so it has to stay in the namespace of ShellRun.
void PrintTo(const ShellRun& run, std::ostream* out) { *out << run.status << ", printing: " << run.output; }

ShellRun shell(const std::string& command) {
    ShellRun run;
    // The parentheses make the redirection cover the whole command list and not just its last
    // command.
    FILE* pipe = ::popen(("(" + command + ") 2>&1").c_str(), "r");
    if (!pipe) return run;
    char buffer[512];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, got);
    run.status = ::pclose(pipe);
    return run;
}

// Writes the storage's tree below `out`.
void dumpStorage(tessarine::StorageSession& session, const std::string& path, const std::string& out) {
    // The folder is made even when it has no entries, so empty directories take part in the later
    // diff.
    mkdir(out.c_str(), 0755);
    for (auto& entry : session.list(path)) {
        // The root is treated apart to avoid a double slash: "docs" in "/" becomes "/docs", and
        // "a.bin" in that becomes "/docs/a.bin".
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

constexpr uint64_t kMiB = 1 << 20;

// The same commands run on the mount and on its twin folder; "../seed" is a
// 100 MiB file beside both.
const char* const kCommands =
    "set -e; mkdir -p new/deep; cp -r docs copied; cp empty.txt new/deep/e; echo one > one.txt; echo two > two.txt; "
    "mv one.txt two.txt; rm new/deep/e; truncate -s 2621440 grown; truncate -s 1000 copied/a.bin; "
    "touch -d '2020-01-02 03:04:05' copied/a.bin; cp ../seed big; mv copied moved";

// Storages of the twin test: plain volumes formatted by Debian's tools inside
// containers, and a TVA archive made by the engine.
enum class TwinStorage { fat32, exfat, ntfs, archive };

// An archive would fall through to NTFS, so callers have to rule it out first.
image_storage::Format twinFormat(TwinStorage kind) {
    return kind == TwinStorage::fat32   ? image_storage::Format::fat32
           : kind == TwinStorage::exfat ? image_storage::Format::exfat
                                        : image_storage::Format::ntfs;
}

// Holds /docs/a.bin (the session pattern), an empty /empty.txt and a user's
// /sub/._notes, which clean-up must leave alone.
class TwinStorageFile {
public:
    // Exactly one of container_ and archive_ is set. The writer works through path(), so the lines
    // after the branch serve both, and it is gone before a test mounts the file.
    explicit TwinStorageFile(TwinStorage kind) {
        char pattern[] = "/tmp/tessarine-twinstore-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        directory_ = pattern;
        if (kind == TwinStorage::archive) {
            archive_ = std::make_unique<session_test::FilledStorage>(session_test::Kind::archive);
        } else {
            const std::string image = directory_ + "/volume.img";
            image_storage::formatImage(twinFormat(kind), image, "128M");
            container_ = std::make_unique<image_storage::ImageContainer>(directory_ + "/storage.tvc", image, "pw");
            ::unlink(image.c_str());
        }
        image_storage::EngineWriter writer(path());
        // The filled archive comes with its own /docs/a.bin and /empty.txt; a freshly formatted
        // volume needs them written.
        if (container_) {
            writer.directory("/docs");
            writer.file("/docs/a.bin", session_test::pattern(session_test::kFileBytes));
            writer.file("/empty.txt", {});
        }
        writer.directory("/sub");
        writer.file("/sub/._notes", {'n', 'o', 't', 'e', 's'});
    }
    ~TwinStorageFile() {
        // Both storages are let go before the folder that holds the container is deleted.
        container_.reset();
        archive_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    TwinStorageFile(const TwinStorageFile&) = delete;
    TwinStorageFile& operator=(const TwinStorageFile&) = delete;
    const std::string& path() const { return container_ ? container_->path() : archive_->path(); }

private:
    std::string directory_;
    std::unique_ptr<image_storage::ImageContainer> container_;
    std::unique_ptr<session_test::FilledStorage> archive_;
};

class MountedStorageTest : public ::testing::TestWithParam<TwinStorage> {};

TEST_P(MountedStorageTest, CommandsMatchATmpfsTwin) {
    if (auto reason = mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    if (GetParam() != TwinStorage::archive) {
        if (auto missing = image_storage::missingTool(twinFormat(GetParam())); !missing.empty())
            GTEST_SKIP() << missing;
    }
    TwinStorageFile storage(GetParam());
    const auto seed = session_test::pattern(100 * kMiB, 3);
    {
        MountedStorage mount(storage.path(), false);
        ASSERT_TRUE(mount.mounted()) << mount.readyLine();
        const std::string& m = mount.mountPoint();
        // The twin and the seed lie beside the mount point, so "../seed" names the same file from
        // either working directory. The mount's destructor deletes them with its folder.
        const std::string twin = mount.directory() + "/twin";
        std::ofstream(mount.directory() + "/seed", std::ios::binary)
            .write(reinterpret_cast<const char*>(seed.data()), std::streamsize(seed.size()));
        // The writable session writes no marker of its own.
        for (const char* marker : {"/.metadata_never_index", "/.DS_Store", "/.fseventsd"})
            EXPECT_FALSE(std::filesystem::exists(m + marker)) << marker;
        // The twin is copied from the mount before anything changes, so both sides start from the
        // same tree.
        ASSERT_EQ(shell("mkdir " + twin + " && cp -r " + m + "/docs " + m + "/empty.txt " + m + "/sub " + twin), 0);
        EXPECT_EQ(slurp(m + "/docs/a.bin").size(), session_test::kFileBytes);
        // Both spellings reach one entry.
        EXPECT_EQ(slurp(m + "/DOCS/A.BIN").size(), session_test::kFileBytes);
        EXPECT_EQ(shell("cd " + m + "/DOCS && cd ../docs"), 0);

        // An open file keeps reading after its rename.
        int fd = ::open((m + "/docs/a.bin").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        // The rename is made by another process while this one holds the file open; the read at
        // offset 100 must still find the old contents.
        ASSERT_EQ(shell("mv " + m + "/docs/a.bin " + m + "/docs/b.bin"), 0);
        char head[16];
        EXPECT_EQ(::pread(fd, head, sizeof head, 100), 16);
        ::close(fd);
        auto expected = session_test::pattern(session_test::kFileBytes);
        EXPECT_EQ(std::memcmp(head, expected.data() + 100, 16), 0);
        // The old name is put back because the commands and the final diff expect it.
        ASSERT_EQ(shell("mv " + m + "/docs/b.bin " + m + "/docs/a.bin"), 0);

        // A touch on an open file is visible at once.
        int open = ::open((m + "/empty.txt").c_str(), O_RDWR);
        ASSERT_EQ(shell("touch -d '2021-05-06 07:08:09' " + m + "/empty.txt"), 0);
        struct stat info {};
        ASSERT_EQ(::stat((m + "/empty.txt").c_str(), &info), 0);
        struct tm when {};
        strptime("2021-05-06 07:08:09", "%Y-%m-%d %H:%M:%S", &when);
        // With -1, mktime works out daylight saving itself, so the local time is read as touch
        // reads it.
        when.tm_isdst = -1;
        // FAT keeps modification times in steps of two seconds, hence the tolerance.
        EXPECT_NEAR(double(info.st_mtime), double(mktime(&when)), 2.0);
        ::close(open);

        // The commands must succeed on both sides, or the trees could not be compared.
        ASSERT_EQ(shell(std::string("cd ") + m + " && " + kCommands), 0);
        ASSERT_EQ(shell(std::string("cd ") + twin + " && " + kCommands), 0);
        EXPECT_EQ(slurp(m + "/grown"), std::string(2621440, '\0'));
        // A shrink to more than 64 MiB is refused and leaves the file whole;
        // one to 10 MiB keeps the prefix.
        const std::string whole(seed.begin(), seed.end());
        errno = 0;
        EXPECT_EQ(::truncate((m + "/big").c_str(), off_t(65 * kMiB)), -1);
        EXPECT_EQ(errno, ENOTSUP);
        EXPECT_TRUE(slurp(m + "/big") == whole);
        // 10485760 bytes are 10 MiB. The twin is shortened too, so the final diff still holds.
        ASSERT_EQ(shell("truncate -s 10485760 " + m + "/big && truncate -s 10485760 " + twin + "/big"), 0);
        EXPECT_TRUE(slurp(m + "/big") == whole.substr(0, 10 * kMiB));
        // A move onto a directory, and a directory onto a file, are refused.
        EXPECT_NE(shell("mv -T " + m + "/two.txt " + m + "/new 2>/dev/null"), 0);
        // With -T, mv takes the target as the final name and doesn't move into an existing
        // directory, so the rename itself is put to the test.
        EXPECT_NE(shell("mv -T " + m + "/new " + m + "/two.txt 2>/dev/null"), 0);
        // The text "one" came from the commands' own move, and the two refused moves must not have
        // touched it.
        EXPECT_EQ(slurp(m + "/two.txt"), "one\n");
        // The host has to be finished before the storage is opened again, so that the session sees
        // what was really stored.
        EXPECT_EQ(mount.unmount(), 0);

        tessarine::StorageSession reopened(storage.path(), "pw", true);
        EXPECT_TRUE(reopened.exists("/sub/._notes"));
        // The folder outlives the unmount, as the mount object is still in scope, so the dump can
        // go beside the twin.
        std::string dumped = mount.directory() + "/dump";
        dumpStorage(reopened, "/", dumped);
        // A status of 0 means equal names and contents. Times are not compared by diff, so the
        // touched file's stored time is checked separately below.
        EXPECT_EQ(shell("diff -r " + dumped + " " + twin), 0);
        auto stored = reopened.stat("/empty.txt");
        ASSERT_TRUE(stored);
        EXPECT_NEAR(tessarine::unixSeconds(stored->modified), double(mktime(&when)), 2.0);
    }
}

std::string twinStorageName(const ::testing::TestParamInfo<TwinStorage>& info) {
    switch (info.param) {
        case TwinStorage::fat32:
            return "FAT32";
        case TwinStorage::exfat:
            return "exFAT";
        case TwinStorage::ntfs:
            return "NTFS";
        case TwinStorage::archive:
            return "archive";
    }
    // Reached only for a value outside the enumeration, as the switch names each member.
    return "unknown";
}

INSTANTIATE_TEST_SUITE_P(Storages, MountedStorageTest,
                         ::testing::Values(TwinStorage::fat32, TwinStorage::exfat, TwinStorage::ntfs,
                                           TwinStorage::archive),
                         twinStorageName);

// Reads errno, so the call must be evaluated right before, as it is when passed as the argument.
std::string outcome(int result) { return result == 0 ? "ok" : std::string("failed: ") + std::strerror(errno); }

// The first bytes through a descriptor.
std::string through(int fd) {
    char bytes[256];
    ssize_t got = ::pread(fd, bytes, sizeof bytes, 0);
    return got < 0 ? std::string("failed: ") + std::strerror(errno) : std::string(bytes, size_t(got));
}

void put(const std::string& path, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is written out before
    // the script goes on.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string listingOf(const std::string& directory) {
    std::vector<std::string> names;
    for (auto& entry : std::filesystem::recursive_directory_iterator(directory))
        names.push_back(std::filesystem::relative(entry.path(), directory).string());
    // Directory order differs between file systems, so the names are sorted; being relative, they
    // don't reveal the root either.
    std::sort(names.begin(), names.end());
    std::string joined;
    for (auto& name : names) joined += name + " ";
    return joined;
}

// What a run of removals and replacing renames under open descriptors shows
// in `root`: bytes through each descriptor and by name, and the listings.
std::vector<std::string> openDescriptorScript(const std::string& root) {
    // Results are recorded and not asserted, and they leave out the root's path, so the lists from
    // two roots can be compared directly.
    std::vector<std::string> seen;
    const std::string d = root + "/play";
    mkdir(d.c_str(), 0755);
    mkdir((d + "/sub").c_str(), 0755);
    put(d + "/a", "alpha-old");
    put(d + "/b", "bravo");
    put(d + "/c", "charlie");
    put(d + "/sub/e", "echo");
    int a = ::open((d + "/a").c_str(), O_RDWR);
    int b = ::open((d + "/b").c_str(), O_RDONLY);
    int c = ::open((d + "/c").c_str(), O_RDWR);
    int e = ::open((d + "/sub/e").c_str(), O_RDONLY);
    seen.push_back("opened " + std::to_string(a >= 0 && b >= 0 && c >= 0 && e >= 0));

    // Removed, then made again under the same name.
    seen.push_back("unlink a: " + outcome(::unlink((d + "/a").c_str())));
    put(d + "/a", "alpha-new");
    // The write goes to the removed file. Its descriptor should then show "XYpha-old", while the
    // name `a` shows the new "alpha-new".
    seen.push_back("write old a: " + outcome(::pwrite(a, "XY", 2, 0) == 2 ? 0 : -1));
    seen.push_back("old a: " + through(a));
    seen.push_back("a: " + slurp(d + "/a"));

    // Replaced by a rename while both are open.
    seen.push_back("rename c over b: " + outcome(::rename((d + "/c").c_str(), (d + "/b").c_str())));
    seen.push_back("old b: " + through(b));
    seen.push_back("c: " + through(c));
    // After the rename, descriptor c and the name b stand for one file. Writing "C" through the
    // descriptor must therefore turn the text read by name into "Charlie", while the old b still
    // reads "bravo".
    seen.push_back("write c: " + outcome(::pwrite(c, "C", 1, 0) == 1 ? 0 : -1));
    seen.push_back("b: " + slurp(d + "/b"));

    // Removed with its folder.
    seen.push_back("unlink sub/e: " + outcome(::unlink((d + "/sub/e").c_str())));
    seen.push_back("rmdir sub: " + outcome(::rmdir((d + "/sub").c_str())));
    // The file's name and its folder are both gone, yet the descriptor should still give "echo".
    seen.push_back("e: " + through(e));

    // Expected is "a b ": c has become b, and sub has been removed.
    seen.push_back("while open: " + listingOf(d));
    bool asideShown = false;
    // Looks in the root itself for names that begin with the prefix. The tmpfs run records 0, so
    // the mount must not list such a file either, even while removed files are held open.
    for (auto& entry : std::filesystem::directory_iterator(root))
        asideShown = asideShown || entry.path().filename().string().rfind(".tessarine-", 0) == 0;
    seen.push_back("aside shown: " + std::to_string(asideShown));
    for (int fd : {a, b, c, e})
        if (fd >= 0) ::close(fd);
    // Closing the last descriptors must not bring a removed name back or lose a remaining one.
    seen.push_back("after: " + listingOf(d));
    seen.push_back("b after: " + slurp(d + "/b"));
    return seen;
}

// A tmpfs folder is the oracle: the mount must show the same.
TEST_P(MountedStorageTest, OpenDescriptorsKeepTheirFilesAsOnTmpfs) {
    if (auto reason = mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    if (GetParam() != TwinStorage::archive) {
        if (auto missing = image_storage::missingTool(twinFormat(GetParam())); !missing.empty())
            GTEST_SKIP() << missing;
    }
    char pattern[] = "/dev/shm/tessarine-oracle-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const std::string oracle = pattern;
    // The oracle runs first and its folder is deleted at once, so nothing of it remains if the
    // mount later fails.
    const auto expected = openDescriptorScript(oracle);
    std::error_code ignored;
    std::filesystem::remove_all(oracle, ignored);

    TwinStorageFile storage(GetParam());
    {
        MountedStorage mount(storage.path(), false);
        ASSERT_TRUE(mount.mounted()) << mount.readyLine();
        // Comparing whole lists shows each differing step by its label.
        EXPECT_EQ(openDescriptorScript(mount.mountPoint()), expected);
        EXPECT_EQ(mount.unmount(), 0);
    }
    // Nothing stays aside once the last descriptor closed.
    tessarine::StorageSession reopened(storage.path(), "pw", true);
    // Listed through the engine after the unmount, so a leftover is found in the storage itself.
    for (auto& entry : reopened.list("/"))
        EXPECT_EQ(entry.name.rfind(".tessarine-", 0), std::string::npos) << entry.name;
}

TEST(MountedArchive, ReadOnlyMountRefusesEveryChangeAndKeepsTheFile) {
    if (auto reason = mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    session_test::FilledStorage storage(session_test::Kind::archive);
    // The whole file is kept for the byte comparison at the end.
    std::string before = slurp(storage.path());
    MountedStorage mount(storage.path(), true);
    ASSERT_TRUE(mount.mounted()) << mount.readyLine();
    const std::string& m = mount.mountPoint();
    auto expected = session_test::pattern(session_test::kFileBytes);
    EXPECT_EQ(slurp(m + "/docs/a.bin"), std::string(expected.begin(), expected.end()));
    EXPECT_FALSE(std::filesystem::exists(m + "/.DS_Store"));
    // Its size, all used: df lists it.
    struct statvfs volume {};
    ASSERT_EQ(::statvfs(m.c_str(), &volume), 0);
    // The expected size is the file's length rounded up to 4096 bytes: 10000 bytes would give 3
    // blocks, or 12288.
    EXPECT_EQ(uint64_t(volume.f_blocks) * volume.f_frsize, (before.size() + 4095) / 4096 * 4096);
    EXPECT_EQ(volume.f_bfree, 0u);
    // Each change returns -1 when refused, as system calls do. The write case only opens the file,
    // so the refusal must already come at the open.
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
        // Cleared so that a value left by an earlier change can't pass for this one's.
        errno = 0;
        EXPECT_EQ(change.run(), -1) << change.what;
        EXPECT_EQ(errno, EROFS) << change.what;
    }
    EXPECT_EQ(mount.unmount(), 0);
    // Compared after the unmount, so a write made while closing the storage would show as well.
    EXPECT_EQ(slurp(storage.path()), before);
}

}  // namespace
}  // namespace fsextension_test
