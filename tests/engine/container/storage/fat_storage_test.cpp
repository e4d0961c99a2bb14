/*
 * Checks the storage API against the FAT tools in both directions. One test formats and fills an
 * image with mkfs.fat and mcopy, puts it into a container and walks it with listTree, comparing
 * the result with a map built while the source tree was written. The other creates a container
 * through the API, writes a file, then takes the volume out again so that firstPartition can cut
 * out the file system for fsck and mtype. Both skip when a tool is missing.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/container/api/storage_api.h"
#include "engine/container/api/storage_tables.h"
#include "engine/container/storage/tv_container.h"
#include "engine/container/volume/itv_volume.h"
#include "tests/engine/container/storage/storage_test_support.h"
#include "tests/engine/container/storage/volume_image.h"
#include "tests/engine/fsdrivers/ntfs/ntfs_test_tools.h"

// FAT and exFAT volumes in containers, through the real driver: a tree made
// by mkfs.fat and mcopy read back through the storage API, and a container
// made by the creation path checked by fsck.
namespace {

namespace fs = std::filesystem;
using ntfs_test::runCommand;
using ntfs_test::shellQuote;

constexpr const char* kFatPassword = "fat inside";
constexpr uint64_t kFatImageBytes = 16 << 20;

// The lookups are joined with &&, so a single missing tool makes the whole command fail.
bool fatToolsPresent() {
    return runCommand("command -v mkfs.fat && command -v mcopy && command -v fsck.fat && command -v fsck.exfat") == 0;
}

// Every file and folder below the storage path, by "/"-separated path
// (folders map to the marker "<dir>").
void listTree(int32_t storage, const std::string& path, std::map<std::string, std::string>& out) {
    // An empty path searches \*, the root; a folder found there is stored as \Nested Folder and
    // searched as \Nested Folder\*. The ASSERT_ macros return from this function alone, so the
    // caller goes on with whatever is in out by then.
    const int32_t directory = storage_apple_openDirectory(storage, (path + "\\*").c_str());
    ASSERT_GE(directory, 0) << path;
    std::vector<std::string> folders;
    StorageDirEntry records[8];
    // A call fills up to eight records and returns their length in bytes, hence the division
    // below. Zero ends the listing, and so does a negative error.
    for (int32_t bytes; (bytes = storage_apple_readDirectory(directory, records, sizeof records)) > 0;) {
        for (int32_t i = 0; i < bytes / int32_t(sizeof(StorageDirEntry)); ++i) {
            const std::string name = records[i].name;
            // Following these two names would make the recursion run without end.
            if (name == "." || name == "..") continue;
            const std::string child = path + "\\" + name;
            if (records[i].attributes & kFileAttributeDirectory) {
                // Folders are put aside until the search is closed, so the recursion needs one
                // search handle at a time however deep the tree is.
                folders.push_back(child);
                continue;
            }
            const int32_t file = storage_apple_openFile(storage, child.c_str(), kOpenRead);
            ASSERT_GE(file, 0) << child;
            std::string content;
            std::vector<char> buffer(256 * 1024);
            // The third argument is an offset into the buffer, not into the file, whose position
            // moves on by itself. A 3 MiB file takes at least twelve passes with this 256 KiB
            // buffer.
            for (int32_t got; (got = storage_apple_readFile(file, buffer.data(), 0, uint32_t(buffer.size()))) > 0;)
                content.append(buffer.data(), size_t(got));
            EXPECT_EQ(content.size(), uint64_t{records[i].size}) << child;
            EXPECT_EQ(storage_apple_closeFile(file), 0);
            out[child] = content;
        }
    }
    EXPECT_EQ(storage_apple_closeDirectory(directory), 0);
    for (const std::string& folder : folders) {
        out[folder] = "<dir>";
        listTree(storage, folder, out);
    }
}

// The file system of a formatted container volume: the first partition of
// its MBR, copied out for the checkers.
bool firstPartition(const std::string& image, const std::string& out) {
    const std::string bytes = ntfs_test::readFile(image);
    // An MBR ends with 55 AA. The size test comes first, so the fixed offsets read below lie
    // inside the string.
    if (bytes.size() < 512 || uint8_t(bytes[510]) != 0x55 || uint8_t(bytes[511]) != 0xAA) return false;
    auto le32 = [&](size_t at) {
        uint32_t v = 0;
        // Runs from the highest byte to the lowest: 00 08 00 00 gives 0x800, or 2048. The cast
        // keeps a byte of 0x80 or more from being sign-extended.
        for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(bytes[at + size_t(i)]);
        return v;
    };
    // The first partition entry begins at 446, with its type at +4, first sector at +8 and sector
    // count at +12. Start sector 2048 becomes byte 1048576. The casts come before the
    // multiplication because a 32-bit product would wrap from 4 GiB on.
    const uint64_t start = uint64_t(le32(446 + 8)) * 512, length = uint64_t(le32(446 + 12)) * 512;
    // Type 0 marks an unused entry, and a start of 0 would be the MBR itself.
    if (bytes[446 + 4] == 0 || start == 0 || start + length > bytes.size()) return false;
    return ntfs_test::writeFile(out, bytes.substr(start, length));
}

TEST(FatStorage, TreeMadeByMtoolsReadsBackThroughTheStorageApi) {
    if (!fatToolsPresent()) GTEST_SKIP() << "dosfstools, mtools or exfatprogs are not installed";
    ntfs_test::TempDir dir;
    const fs::path source = dir.path("tree");
    std::map<std::string, std::string> expected;
    auto put = [&](const std::string& relative, const std::string& content) {
        fs::create_directories((source / relative).parent_path());
        ASSERT_TRUE(ntfs_test::writeFile((source / relative).string(), content));
        // Turns Nested Folder/payload.bin into \Nested Folder\payload.bin, the form in which
        // listTree builds its keys.
        std::string key = "\\" + relative;
        for (char& c : key) c = c == '/' ? '\\' : c;
        expected[key] = content;
    };
    const container_test::Bytes big = container_test::randomBytes(3 << 20, 77);
    put("A long file name with spaces.txt", "long names survive\n");
    put("Nested Folder/Deeper Still/inner file with a long name.dat", std::string(5000, 'q'));
    put("Nested Folder/payload.bin", std::string(big.begin(), big.end()));
    // put records files alone, so their folders are entered by hand, which makes five entries in
    // total.
    expected["\\Nested Folder"] = expected["\\Nested Folder\\Deeper Still"] = "<dir>";

    const std::string image = dir.path("fat.img");
    // -C creates the image file and takes its size in KiB, here 16384. No FAT width is requested,
    // so the type check further down accepts any of the three.
    ASSERT_EQ(runCommand("mkfs.fat -C " + shellQuote(image) + " " + std::to_string(kFatImageBytes / 1024)), 0);
    // Copying the children one by one places them at the image's root; copying source itself would
    // put a "tree" folder in front of every path.
    for (const auto& entry : fs::directory_iterator(source))
        ASSERT_EQ(runCommand("MTOOLS_SKIP_CHECK=1 mcopy -s -i " + shellQuote(image) + " " +
                             shellQuote(entry.path().string()) + " ::/"),
                  0);
    container_test::TempContainer container(kFatImageBytes + (1 << 20));
    storage_test::imageIntoContainer(container, image, kFatImageBytes, kFatPassword);

    const int fd = ::open(container.path().c_str(), O_RDONLY | O_CLOEXEC);
    const int32_t storage = storage_apple_open(fd, kFatPassword, 1, nullptr);
    ASSERT_GT(storage, 0);
    const int32_t type = storage_apple_getFileSystemType(storage);
    EXPECT_TRUE(type == kFileSystemFAT12 || type == kFileSystemFAT16 || type == kFileSystemFAT32) << type;
    std::map<std::string, std::string> listed;
    listTree(storage, "", listed);
    // Equal sizes, together with a hit for each expected path, rule out extra entries as well as
    // missing ones.
    EXPECT_EQ(listed.size(), expected.size());
    for (const auto& [path, content] : expected) {
        ASSERT_TRUE(listed.count(path)) << path;
        // EXPECT_TRUE on the comparison, because EXPECT_EQ would print megabytes of content on a
        // mismatch.
        EXPECT_TRUE(listed[path] == content) << path;
    }
    EXPECT_EQ(storage_apple_close(storage), 0);
    ::close(fd);
}

TEST(FatStorage, CreatedContainerPassesFsckAndRefusesWritesWhenShort) {
    if (!fatToolsPresent()) GTEST_SKIP() << "dosfstools, mtools or exfatprogs are not installed";
    constexpr uint64_t kDataBytes = 8 << 20;
    storage_test::TempFile file;
    const uint8_t seed[16] = {9};
    const int32_t created = storage_apple_create(file.open(), kFatPassword, seed, sizeof seed, kDataBytes, nullptr);
    ASSERT_GT(created, 0);
    EXPECT_EQ(uint32_t(created) & ~kStorageHandleMax, 0u);
    const int32_t type = storage_apple_getFileSystemType(created);
    // The range test relies on the type constants running from FAT12 up to exFAT without a foreign
    // type between them.
    EXPECT_TRUE(type >= kFileSystemFAT12 && type <= kFileSystemExFAT) << type;
    EXPECT_GT(storage_apple_getSpace(created), int64_t(kDataBytes / 2));
    EXPECT_EQ(storage_apple_getUsedSpace(created), 0);
    ASSERT_EQ(storage_apple_createDirectory(created, "\\Reports"), 0);
    const int32_t note = storage_apple_openFile(created, "\\Reports\\first quarter.txt", kOpenCreateNew);
    ASSERT_GE(note, 0);
    EXPECT_EQ(storage_apple_writeFile(note, "figures", 0, 7), 7);
    EXPECT_EQ(storage_apple_closeFile(note), 0);
    EXPECT_EQ(storage_apple_close(created), 0);

    const int32_t reopened = storage_apple_open(file.open(), kFatPassword, 1, nullptr);
    ASSERT_GT(reopened, 0);
    EXPECT_EQ(storage_apple_getFileSystemType(reopened), type);
    // A lower bound, as a file system hands out space in whole clusters.
    EXPECT_GE(storage_apple_getUsedSpace(reopened), 7);
    StorageDirEntry stat{};
    EXPECT_EQ(storage_apple_getFileStat(reopened, "\\Reports\\first quarter.txt", &stat), 0);
    EXPECT_EQ(uint64_t{stat.size}, 7u);
    auto* container = dynamic_cast<cTVContainer*>(*storage_apple_findStorage(reopened));
    ASSERT_NE(container, nullptr);
    // Has to be read before the close below, since the container object belongs to the open
    // storage.
    const uint64_t volumeBytes = container->volume->getSectorCount() * 512;
    EXPECT_EQ(storage_apple_close(reopened), 0);
    EXPECT_EQ(storage_apple_open(file.open(), "not the password", 1, nullptr), -2);

    ntfs_test::TempDir dir;
    const std::string image = dir.path("created.img");
    storage_test::imageOutOfContainer(file.path(), image, volumeBytes, kFatPassword);
    const std::string partition = dir.path("partition.img");
    ASSERT_TRUE(firstPartition(image, partition));
    std::string report;
    // -n keeps either checker from changing the image, which mtype reads next.
    const std::string checker = type == kFileSystemExFAT ? "fsck.exfat -n " : "fsck.fat -n ";
    EXPECT_EQ(runCommand(checker + shellQuote(partition), &report), 0) << report;
    EXPECT_EQ(runCommand("MTOOLS_SKIP_CHECK=1 mtype -i " + shellQuote(partition) + " '::/Reports/first quarter.txt'",
                         &report),
              0);
    EXPECT_EQ(report, "figures");

    // Cut short of its data area, the container opens read-only and the
    // driver's writes are refused.
    ASSERT_EQ(truncate(file.path().c_str(), off_t(file.size() - 256 * 1024)), 0);
    const int32_t shortened = storage_apple_open(file.open(), kFatPassword, 0, nullptr);
    ASSERT_GT(shortened, 0);
    EXPECT_NE(uint32_t(shortened) & kStorageHandleShortFile, 0u);
    EXPECT_EQ(storage_apple_openFile(shortened, "\\new.txt", kOpenCreateNew), -1);
    EXPECT_EQ(storage_apple_close(shortened), 0);
}

}  // namespace
