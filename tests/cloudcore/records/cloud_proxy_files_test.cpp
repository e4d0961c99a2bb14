// The proxy files in a caches folder of the test's own: bytes against a
// printf oracle, sparseness by stat, the readers, one removal and the sweep,
// and the folders that are refused.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/errors/platform_error.h"
#include "cloudcore/records/cloud_proxy_files.h"
#include "platform/random/random_uuid.h"
#include "tests/cloudcore/records/records_test_support.h"

namespace tessarine {
namespace {

namespace fs = std::filesystem;

std::string lowerProxyText(const Uuid& id) {
    std::string text = id.text();
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

void writeProxyBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(CloudProxyFiles, TheFileIsTheHeaderAndTheMountIDInASparse8MiB) {
    testing::PrivateCaches caches;
    const Uuid mountID = randomUuid();
    const std::string path = createCloudProxyFile(mountID);
    EXPECT_EQ(path, caches.proxies() + "/" + lowerProxyText(mountID) + ".tvmproxy");

    const std::string oracle = caches.path() + "/oracle";
    testing::mustRun("printf 'TessarineCloudProxy/1\\n%s\\n' " + lowerProxyText(mountID) + " > " + oracle +
                     " && head -c 5 /dev/zero >> " + oracle);
    // The 59 meaningful bytes and the first zeros after them.
    testing::mustRun("cmp -n 64 " + oracle + " " + path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 8388608);
    EXPECT_LE(st.st_blocks, 16) << "the file is not sparse";
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(readCloudProxyFileMountID(path), mountID);

    // Folder levels are private; a second proxy of the mount replaces the first.
    for (const std::string& level : {caches.application(), caches.proxies()}) {
        ASSERT_EQ(::stat(level.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << level;
    }
    // Levels of ours that an earlier version left open to others are closed.
    for (const std::string& level : {caches.application(), caches.proxies()}) ::chmod(level.c_str(), 0755);
    writeProxyBytes(path, "old");
    EXPECT_EQ(createCloudProxyFile(mountID), path);
    for (const std::string& level : {caches.application(), caches.proxies()}) {
        ASSERT_EQ(::stat(level.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << level;
    }
    EXPECT_EQ(readCloudProxyFileMountID(path), mountID);
    EXPECT_EQ(std::distance(fs::directory_iterator(caches.proxies()), fs::directory_iterator()), 1);
}

TEST(CloudProxyFiles, ReaderTable) {
    testing::PrivateCaches caches;
    const Uuid id = randomUuid();
    const std::string lower = lowerProxyText(id), header = "TessarineCloudProxy/1\n";
    struct Row {
        const char* what;
        std::string bytes;
        std::optional<Uuid> mountID;
    };
    const Row rows[] = {
        {"58 bytes", header + lower, std::nullopt},
        {"59 bytes with LF", header + lower + "\n", id},
        {"upper-case UUID", header + id.text() + "\n", id},
        {"another version", "TessarineCloudProxy/2\n" + lower + "\n", std::nullopt},
        {"36 characters of no UUID", header + std::string(36, 'z') + "\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = caches.path() + "/row.tvmproxy";
        writeProxyBytes(path, row.bytes);
        EXPECT_EQ(readCloudProxyFileMountID(path), row.mountID);
    }
    EXPECT_EQ(readCloudProxyFileMountID(caches.path() + "/missing.tvmproxy"), std::nullopt);
    // A FIFO is not waited on.
    const std::string fifo = caches.path() + "/fifo.tvmproxy";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(readCloudProxyFileMountID(fifo), std::nullopt);
}

TEST(CloudProxyFiles, RemovalTouchesOnlyProxyFilesOfTheFolder) {
    testing::PrivateCaches caches;
    const std::string proxy = createCloudProxyFile(randomUuid());
    const std::string shouting = caches.proxies() + "/" + lowerProxyText(randomUuid()) + ".TVMPROXY";
    const std::string outside = caches.path() + "/" + lowerProxyText(randomUuid()) + ".tvmproxy";
    const std::string other = caches.proxies() + "/notes.txt";
    for (const std::string& path : {shouting, outside, other}) writeProxyBytes(path, "x");

    removeCloudProxyFile(std::nullopt);
    removeCloudProxyFile(shouting);
    removeCloudProxyFile(outside);
    removeCloudProxyFile(other);
    for (const std::string& path : {shouting, outside, other}) EXPECT_TRUE(fs::exists(path)) << path;

    // Any spelling of a file of the folder removes it.
    const std::string spelled =
        caches.path() + "/./com.ombrix.tessarinemount//CloudDiskProxies/" + fs::path(proxy).filename().string();
    removeCloudProxyFile(spelled);
    EXPECT_FALSE(fs::exists(proxy));
    removeCloudProxyFile(spelled);  // gone already: nothing to report
}

TEST(CloudProxyFiles, TheSweepRemovesStaleProxiesAndAnswersTheirMountIDs) {
    testing::PrivateCaches caches;
    const Uuid used = randomUuid(), stale = randomUuid();
    const std::string usedPath = createCloudProxyFile(used);
    const std::string stalePath = createCloudProxyFile(stale);
    const std::string unreadable = caches.proxies() + "/garbage.tvmproxy";
    const std::string hidden = caches.proxies() + "/.hidden.tvmproxy";
    const std::string shouting = caches.proxies() + "/loud.TVMPROXY";
    const std::string other = caches.proxies() + "/other.txt";
    writeProxyBytes(unreadable, "not a proxy");
    for (const std::string& path : {hidden, shouting, other}) fs::copy_file(stalePath, path);

    // The in-use path in another spelling still names the used file.
    const std::string inUse =
        caches.path() + "/com.ombrix.tessarinemount/./CloudDiskProxies//" + fs::path(usedPath).filename().string();
    EXPECT_EQ(removeStaleCloudProxyFiles({inUse, "/x/./y//z.tvmproxy"}), std::vector<Uuid>{stale});
    EXPECT_TRUE(fs::exists(usedPath));
    EXPECT_FALSE(fs::exists(stalePath));
    EXPECT_FALSE(fs::exists(unreadable));
    for (const std::string& path : {hidden, shouting, other}) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(removeStaleCloudProxyFiles({inUse}), std::vector<Uuid>{});
}

TEST(CloudProxyFiles, AFolderThatIsALinkOrAnotherUsersIsRefused) {
    {
        testing::PrivateCaches caches;
        testing::TemporaryFolder elsewhere;
        fs::create_directories(caches.application());
        ::chmod(caches.application().c_str(), 0700);
        fs::create_directory_symlink(elsewhere.path(), caches.proxies());
        const std::string victim = elsewhere.file(lowerProxyText(randomUuid()) + ".tvmproxy");
        writeProxyBytes(victim, "x");
        EXPECT_THROW(createCloudProxyFile(randomUuid()), PlatformError);
        EXPECT_THROW(cloudProxyDirectory(), PlatformError);
        EXPECT_EQ(removeStaleCloudProxyFiles({}), std::vector<Uuid>{});
        removeCloudProxyFile(caches.proxies() + "/" + fs::path(victim).filename().string());
        EXPECT_TRUE(fs::exists(victim));
        EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), fs::directory_iterator()), 1);
    }
    if (::geteuid() != 0) GTEST_SKIP() << "another user's folder needs root to make";
    testing::PrivateCaches caches;
    fs::create_directories(caches.proxies());
    ::chmod(caches.application().c_str(), 0700);
    ::chmod(caches.proxies().c_str(), 0755);
    ASSERT_EQ(::chown(caches.proxies().c_str(), 65534, 65534), 0);
    const std::string stale = caches.proxies() + "/" + lowerProxyText(randomUuid()) + ".tvmproxy";
    writeProxyBytes(stale, "x");
    EXPECT_THROW(createCloudProxyFile(randomUuid()), PlatformError);
    EXPECT_EQ(removeStaleCloudProxyFiles({}), std::vector<Uuid>{});
    EXPECT_TRUE(fs::exists(stale));
}

}  // namespace
}  // namespace tessarine
