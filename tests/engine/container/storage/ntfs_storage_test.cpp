/*
 * Serves a real NTFS volume through the storage API and checks it against the NTFS command-line
 * tools. The suite builds one image, fills it with ntfscp and puts it in a container that its
 * tests share; a test opens that container through descriptors of its own. Reading is compared
 * with the contents kept in the fixture, writing is checked by extracting the volume and running
 * ntfscat on it, and a live count shows that mounts are released.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/container/api/storage_api.h"
#include "tests/engine/container/storage/fake_fat.h"
#include "tests/engine/container/storage/volume_image.h"
#include "tests/engine/fsdrivers/ntfs/ntfs_test_tools.h"

// A container whose volume holds an NTFS file system made and filled by the
// Debian NTFS tools, served through the storage API by the NTFS driver.
namespace {

using container_test::Bytes;
using ntfs_test::runCommand;
using ntfs_test::shellQuote;

constexpr const char* kNtfsPassword = "ntfs inside";
constexpr int kImageMegabytes = 8;
constexpr uint64_t kNtfsImageBytes = uint64_t(kImageMegabytes) << 20;
const std::string kLongName = "A file with a long name, spaces and more than eight characters.txt";

// Lives as long as the suite. container is set last during setup, so a non-null pointer means that
// the image and its files were made. dir is declared first and therefore destroyed last, after the
// container.
struct Fixture {
    ntfs_test::TempDir dir;
    std::unique_ptr<container_test::TempContainer> container;
    std::map<std::string, std::string> files;  // root name -> content
};

Fixture* fixture = nullptr;

bool ntfsToolsPresent() { return runCommand("command -v mkntfs && command -v ntfscp && command -v ntfscat") == 0; }

class NtfsStorageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Returning here leaves fixture null, and the returns further down leave container null;
        // SetUp turns either case into a skip.
        if (!ntfsToolsPresent()) return;
        fixture = new Fixture;
        const std::string image = fixture->dir.path("volume.img");
        if (!ntfs_test::makeNtfs(image, kImageMegabytes)) return;
        const Bytes payload = container_test::randomBytes(3 << 20, 41);
        fixture->files = {{kLongName, std::string(1000, 'x') + "end"},
                          {"payload.bin", std::string(payload.begin(), payload.end())}};
        for (const auto& [name, content] : fixture->files) {
            // One scratch file serves all entries: it is overwritten in each round, after the
            // previous content was copied into the image.
            const std::string source = fixture->dir.path("source");
            if (!ntfs_test::writeFile(source, content) || !ntfs_test::ntfsCopyIn(image, source, "/" + name)) return;
        }
        fixture->container = std::make_unique<container_test::TempContainer>(kNtfsImageBytes + (1 << 20));
        storage_test::imageIntoContainer(*fixture->container, image, kNtfsImageBytes, kNtfsPassword);
    }
    static void TearDownTestSuite() {
        delete fixture;
        fixture = nullptr;
    }
    void SetUp() override {
        if (!fixture || !fixture->container) GTEST_SKIP() << "the Debian NTFS tools (ntfs-3g) are not installed";
    }

    // Opens the shared container with a descriptor whose access mode matches readOnly. The
    // descriptor is kept for TearDown whether or not the storage opens, so a refused open does not
    // leak it. The member hides the system call, hence ::open.
    int32_t open(uint8_t readOnly) {
        const int fd = ::open(fixture->container->path().c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        descriptors.push_back(fd);
        return storage_apple_open(fd, kNtfsPassword, readOnly, nullptr);
    }
    void TearDown() override {
        for (int fd : descriptors) ::close(fd);
    }

    storage_test::TestDrivers drivers;
    std::vector<int> descriptors;
};

// Reads from the current position, so a caller that has moved it must seek back first. Any result
// of zero or less ends the loop; an error therefore shows up as short content.
std::string readWhole(int32_t file) {
    std::string content;
    std::vector<char> buffer(64 * 1024);
    for (int32_t got; (got = storage_apple_readFile(file, buffer.data(), 0, uint32_t(buffer.size()))) > 0;)
        content.append(buffer.data(), size_t(got));
    return content;
}

TEST_F(NtfsStorageTest, ListsAndReadsWhatTheNtfsToolsWrote) {
    const int32_t handle = open(1);
    ASSERT_GT(handle, 0);
    EXPECT_EQ(storage_apple_getFileSystemType(handle), kFileSystemNTFS);
    EXPECT_GT(storage_apple_getSpace(handle), 0);
    EXPECT_GE(storage_apple_getUsedSpace(handle), int64_t(3 << 20));

    const int32_t directory = storage_apple_openDirectory(handle, "\\*");
    ASSERT_GE(directory, 0);
    std::map<std::string, uint64_t> listed;
    StorageDirEntry records[4];
    for (int32_t bytes; (bytes = storage_apple_readDirectory(directory, records, sizeof records)) > 0;)
        for (int32_t i = 0; i < bytes / 300; ++i) listed[records[i].name] = records[i].size;
    EXPECT_EQ(storage_apple_closeDirectory(directory), 0);

    // Looks up the known names instead of comparing the whole listing, because the volume is
    // shared and may also hold a folder written by another test.
    for (const auto& [name, content] : fixture->files) {
        ASSERT_TRUE(listed.count(name)) << name;
        EXPECT_EQ(listed[name], content.size()) << name;
        const int32_t file = storage_apple_openFile(handle, ("\\" + name).c_str(), kOpenRead);
        ASSERT_GE(file, 0) << name;
        EXPECT_EQ(storage_apple_seekFile(file, 0, kSeekEnd), int64_t(content.size()));
        // Without this rewind readWhole would start at the end and return an empty string.
        EXPECT_EQ(storage_apple_seekFile(file, 0, kSeekSet), 0);
        EXPECT_TRUE(readWhole(file) == content) << name;
        EXPECT_EQ(storage_apple_closeFile(file), 0);
    }
    EXPECT_EQ(storage_apple_close(handle), 0);
    EXPECT_EQ(storage_test::CountedNTFS::live, 0);
}

TEST_F(NtfsStorageTest, NestedFoldersWrittenThroughTheApiReadBackWithTheNtfsTools) {
    const int32_t handle = open(0);
    ASSERT_GT(handle, 0);
    ASSERT_EQ(storage_apple_createDirectory(handle, "\\Folder"), 0);
    // The parent folder has to exist already, so the order of these two calls matters.
    ASSERT_EQ(storage_apple_createDirectory(handle, "\\Folder\\Inner"), 0);
    const int32_t file = storage_apple_openFile(handle, "\\Folder\\Inner\\deep file.txt", kOpenCreateAlways);
    ASSERT_GE(file, 0);
    const std::string content = "written through the storage API\n";
    EXPECT_EQ(storage_apple_writeFile(file, content.data(), 0, uint32_t(content.size())), int32_t(content.size()));
    EXPECT_EQ(storage_apple_closeFile(file), 0);
    EXPECT_EQ(storage_apple_close(handle), 0);

    const std::string image = fixture->dir.path("extracted.img");
    const std::string copy = fixture->dir.path("deep.txt");
    // Extraction waits until the file and the storage are closed, so that ntfscat sees the volume
    // as the close left it.
    storage_test::imageOutOfContainer(fixture->container->path(), image, kNtfsImageBytes, kNtfsPassword);
    // The inner command is quoted as a whole for sh -c and its file names are quoted once more
    // inside it, so the redirections belong to the inner shell and send ntfscat's output to the
    // copy.
    ASSERT_EQ(runCommand("sh -c " + shellQuote("ntfscat " + shellQuote(image) + " '/Folder/Inner/deep file.txt' > " +
                                               shellQuote(copy) + " 2>/dev/null")),
              0);
    EXPECT_EQ(ntfs_test::readFile(copy), content);
}

TEST_F(NtfsStorageTest, TheEleventhStorageIsRefusedAndLeavesNothingMounted) {
    std::vector<int32_t> handles;
    // Ten is the number of storages that can be open at once. They are ten separate mounts of the
    // same container, opened read-only.
    for (int i = 0; i < 10; ++i) {
        handles.push_back(open(1));
        ASSERT_GT(handles.back(), 0);
    }
    EXPECT_EQ(storage_test::CountedNTFS::live, 10);
    // The live count is compared again after this call, since a file system mounted before the
    // refusal and then forgotten would raise it to 11.
    EXPECT_EQ(open(1), -1);
    EXPECT_EQ(storage_test::CountedNTFS::live, 10) << "the refused open was unmounted";
    for (int32_t handle : handles) EXPECT_EQ(storage_apple_close(handle), 0);
    EXPECT_EQ(storage_test::CountedNTFS::live, 0);
    const int32_t again = open(1);
    EXPECT_GT(again, 0) << "the table has room again";
    EXPECT_EQ(storage_apple_close(again), 0);
}

}  // namespace
