/*
 * Builds real file systems and archives, mounts them through a separate host process, and compares
 * what ordinary calls such as stat, statvfs and directory listing return with what was put in. The
 * FAT tests alter the image in a callback of makeWrappedImage, which has to happen before the
 * image goes into the storage for the mount to show it. Fatal assertions in a callback or helper
 * end just that function, so the tests ask HasFatalFailure before going on. Each mount is ejected
 * at the end, and the host's log is added to failure messages.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "tests/engine/session/image_storages.h"
#include "tests/fsextension/reader/fat_image.h"
#include "tests/fsextension/reader/spawned_host.h"
#include "tests/fsextension/reader/tree_walk.h"
#include "tests/fsextension/reader/wrapped_images.h"

namespace fsextension_test {
namespace {

namespace fs = std::filesystem;
using tessarine::testing::runProgram;

std::string mountedText(const std::string& path) {
    const auto bytes = image_storage::readBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// Bare names in a set, so the order of listing does not matter while a missing or extra name does.
std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    for (auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// mtools writes these names as short names in code page 850 with lower-case
// flags, no long names; the mount lists them as mdir shows them. A short
// name in code page 932, which mtools cannot write, is put in the image.
TEST(MountedFatNames, ShortNamesListAsMdirShowsThemAndOpenByThoseNames) {
    if (auto reason = mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    for (const char* tool : {"mkfs.fat", "mcopy", "mdir", "fsck.fat"})
        if (!tessarine::testing::programExists(tool)) GTEST_SKIP() << "needs " << tool;
    WorkFolder work;
    const std::string tree = work.path + "/names";
    // The names cover lower case, upper case and a folder. JP.TXT is plain ASCII and serves as the
    // placeholder for the name that is put in later.
    fs::create_directories(tree + "/ünïcødé");
    writeBytes(tree + "/ünïcødé/inner.txt", {'i', '\n'});
    writeBytes(tree + "/café.txt", {'c', '\n'});
    writeBytes(tree + "/NOËL.TXT", {'n', '\n'});
    writeBytes(tree + "/JP.TXT", {'j', '\n'});
    const std::string storage = work.path + "/names.tvc";
    auto wrapped = makeWrappedImage(Image::fat32, work.path, tree, storage, [](const std::string& image) {
        // Checks first that mtools wrote the short names as expected; otherwise the mount would be
        // compared with a wrong premise.
        std::string listing;
        ASSERT_EQ(runProgram({"mdir", "-i", image, "::/"}, &listing), 0);
        std::set<std::string> shown;
        std::istringstream lines(listing);
        for (std::string line; std::getline(lines, line);)
            for (const char* start : {"NOËL     TXT ", "café     txt ", "ünïcødé      <DIR>", "JP       TXT "})
                if (line.rfind(start, 0) == 0) shown.insert(start);
        // Each prefix enters the set once however many lines match, so 4 means that all of them
        // were seen.
        EXPECT_EQ(shown.size(), 4u) << listing;
        // Works on a copy in memory; nothing reaches the image file until the writeBytes below.
        FatImage fat(image_storage::readBytes(image));
        ASSERT_TRUE(fat.valid());
        const uint64_t entry = fat.entryAt("JP.TXT");
        ASSERT_NE(entry, 0u);
        // 日本語 in code page 932.
        const uint8_t name[11] = {0x93, 0xFA, 0x96, 0x7B, 0x8C, 0xEA, ' ', ' ', 'T', 'X', 'T'};
        // Three two-byte characters and two blanks fill the 8 name bytes, and TXT the other 3.
        // Just these 11 bytes change, so the entry keeps its attributes, cluster and size.
        std::copy(name, name + 11, fat.at(entry));
        writeBytes(image, fat.bytes());
        // With -n the check changes nothing, and a status of 0 shows that the edited image is
        // still consistent.
        EXPECT_EQ(runProgram({"fsck.fat", "-n", image}), 0);
    });
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(wrapped);

    SpawnedHost mount(storage);
    ASSERT_TRUE(mount.mounted()) << mount.readyLine() << mount.hostLog();
    const std::string& m = mount.mountPoint();
    // The whole set is compared, so a name listed twice in different spellings would fail as well.
    EXPECT_EQ(namesIn(m), (std::set<std::string>{"ünïcødé", "café.txt", "NOËL.TXT", "日本語.TXT"}));
    EXPECT_EQ(namesIn(m + "/ünïcødé"), std::set<std::string>{"inner.txt"});
    const std::pair<const char*, const char*> files[] = {
        {"ünïcødé/inner.txt", "i\n"}, {"café.txt", "c\n"}, {"NOËL.TXT", "n\n"}, {"日本語.TXT", "j\n"}};
    for (auto [path, text] : files) {
        struct stat st {};
        // Not fatal, so one name that cannot be opened does not hide the results of the others.
        EXPECT_EQ(stat((m + "/" + path).c_str(), &st), 0) << path << ": " << strerror(errno);
        // Read only if present, since the failed stat has already been reported.
        if (fs::exists(m + "/" + path)) {
            EXPECT_EQ(mountedText(m + "/" + path), text) << path;
        }
    }
    EXPECT_EQ(mount.eject(), 0) << mount.hostLog();
}

// A folder whose entry names another folder's cluster is that folder
// reached by a second path: one item, one number.
TEST(MountedItemNumbers, AFolderReachedByTwoPathsHasOneNumber) {
    if (auto reason = mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    for (const char* tool : {"mkfs.fat", "mcopy"})
        if (!tessarine::testing::programExists(tool)) GTEST_SKIP() << "needs " << tool;
    WorkFolder work;
    // Made as an empty folder of its own, so that there is a directory entry to redirect.
    fs::create_directories(work.tree + "/OTHER/ALIAS");
    const std::string storage = work.path + "/alias.tvc";
    auto wrapped = makeWrappedImage(Image::fat32, work.path, work.tree, storage, [](const std::string& image) {
        FatImage fat(image_storage::readBytes(image));
        ASSERT_TRUE(fat.valid());
        // The paths are given as short names, so "PHOTOS" finds the entry of the folder the mount
        // shows as Photos.
        const uint64_t alias = fat.entryAt("OTHER/ALIAS"), photos = fat.entryAt("PHOTOS");
        ASSERT_TRUE(alias && photos);
        // Only the entry's cluster number changes. Both entries now lead to one chain, while the
        // FAT and the contents of Photos stay as they were.
        fat.setFirstCluster(alias, fat.firstCluster(photos));
        writeBytes(image, fat.bytes());
    });
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(wrapped);

    SpawnedHost mount(storage);
    ASSERT_TRUE(mount.mounted()) << mount.readyLine() << mount.hostLog();
    const std::string& m = mount.mountPoint();
    struct stat direct {
    }, aliased{};
    ASSERT_EQ(stat((m + "/Photos").c_str(), &direct), 0);
    ASSERT_EQ(stat((m + "/OTHER/ALIAS").c_str(), &aliased), 0) << strerror(errno);
    // The number has to follow the folder's contents and not the path or the entry that led there.
    EXPECT_EQ(aliased.st_ino, direct.st_ino);
    EXPECT_EQ(namesIn(m + "/OTHER/ALIAS"), namesIn(m + "/Photos"));
    struct stat viaDirect {
    }, viaAlias{};
    ASSERT_EQ(stat((m + "/Photos/Summer 2024/beach.jpg").c_str(), &viaDirect), 0);
    ASSERT_EQ(stat((m + "/OTHER/ALIAS/Summer 2024/beach.jpg").c_str(), &viaAlias), 0);
    // A file below the shared folder must agree too, even though each path to it was looked up
    // separately.
    EXPECT_EQ(viaAlias.st_ino, viaDirect.st_ino);
    EXPECT_EQ(mount.eject(), 0) << mount.hostLog();
}

// The parameter is a file system image to wrap, or nullopt for an archive.
class MountedItemNumbersAcrossMounts : public ::testing::TestWithParam<std::optional<Image>> {};

// Every entry's number is nonzero, its own, and the same when the storage
// is mounted again.
TEST_P(MountedItemNumbersAcrossMounts, EachEntryKeepsItsNumber) {
    if (auto reason = mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    // The list covers every variant, so one missing tool skips them all, the archive included.
    for (const char* tool : {"mkfs.fat", "mcopy", "mkfs.exfat", "mount.exfat-fuse", "mkntfs", "ntfs-3g", "losetup"})
        if (!tessarine::testing::programExists(tool)) GTEST_SKIP() << "needs " << tool;
    WorkFolder work;
    const auto image = GetParam();
    const std::string storage = work.path + (image ? "/numbers.tvc" : "/numbers.tva");
    // Held for the whole test, so the container object outlives both mounts; it stays null for an
    // archive.
    std::unique_ptr<tessarine::testing::PlaintextContainer> wrapped;
    if (image) {
        wrapped = makeWrappedImage(*image, work.path, work.tree, storage);
        ASSERT_TRUE(wrapped);
    } else {
        makeArchive(work.tree, storage);
        ASSERT_FALSE(HasFatalFailure());
    }
    std::map<std::string, ino_t> numbers[2];
    // Each pass has its own host, ejected before the next starts, so numbers kept only in a
    // process's memory would not carry over.
    for (auto& seen : numbers) {
        SpawnedHost mount(storage);
        ASSERT_TRUE(mount.mounted()) << mount.readyLine() << mount.hostLog();
        std::atomic<bool> stop{false};
        TreeWalk walk;
        // The walk runs under a 20-second limit and is handed the stop flag, so a mount that hangs
        // fails the test instead of blocking it.
        ASSERT_TRUE(runBounded(mount, std::chrono::seconds(20), stop, [&] {
                        walk = walkTree(mount.mountPoint(), stop);
                    }).withinBound);
        for (auto& [path, entry] : walk.entries) seen[path] = entry.number;
        EXPECT_EQ(mount.eject(), 0) << mount.hostLog();
    }
    std::map<ino_t, std::string> owners;
    for (auto& [path, number] : numbers[0]) {
        EXPECT_NE(number, 0u) << path;
        // emplace does not replace an existing owner. If "a" and "b" both had number 7, the second
        // call would return "a" with fresh false, and the message would name both.
        auto [owner, fresh] = owners.emplace(number, path);
        EXPECT_TRUE(fresh) << path << " has the number of " << owner->second;
    }
    // Compares paths as well as numbers, so an entry missing from one mount fails too. It also
    // extends the checks made above on the first mount to the second.
    EXPECT_EQ(numbers[1], numbers[0]);
}

std::string storageLabel(const ::testing::TestParamInfo<std::optional<Image>>& info) {
    // Indexed by the value of the Image enumerator, so the order here must follow that of the
    // enumeration.
    static const char* const names[] = {"FAT16", "FAT32", "exFAT", "NTFS"};
    return info.param ? names[int(*info.param)] : "TVA";
}

INSTANTIATE_TEST_SUITE_P(Storages, MountedItemNumbersAcrossMounts,
                         ::testing::Values(Image::fat16, Image::fat32, Image::exfat, Image::ntfs, std::nullopt),
                         storageLabel);

// An archive reports its file's size, all of it used, so that df lists it.
TEST(MountedArchiveSpace, StatfsGivesTheArchiveSizeAndDfListsIt) {
    if (auto reason = mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    WorkFolder work;
    const std::string storage = work.path + "/space.tva";
    makeArchive(work.tree, storage);
    ASSERT_FALSE(HasFatalFailure());
    const uint64_t size = fs::file_size(storage);
    SpawnedHost mount(storage);
    ASSERT_TRUE(mount.mounted()) << mount.readyLine() << mount.hostLog();
    struct statvfs volume {};
    ASSERT_EQ(statvfs(mount.mountPoint().c_str(), &volume), 0);
    // The size is rounded up to whole fragments: with 4096-byte fragments an archive of 10000
    // bytes counts as 3 of them, or 12288 bytes.
    EXPECT_EQ(uint64_t(volume.f_blocks) * volume.f_frsize,
              (size + volume.f_frsize - 1) / volume.f_frsize * volume.f_frsize);
    EXPECT_EQ(volume.f_bfree, 0u);
    // Named, so that another test's mount going away meanwhile cannot fail df.
    std::string listing;
    // With -P each file system keeps to one line that ends in its mount point, which the search
    // below depends on.
    ASSERT_EQ(runProgram({"df", "-P", mount.mountPoint()}, &listing), 0) << listing;
    bool listed = false;
    std::istringstream lines(listing);
    // Looks for the mount point at the end of a line. The length is tested first, because for a
    // shorter line the subtraction would wrap and compare would throw.
    for (std::string line; std::getline(lines, line);)
        listed = listed ||
                 (line.size() >= mount.mountPoint().size() &&
                  line.compare(line.size() - mount.mountPoint().size(), std::string::npos, mount.mountPoint()) == 0);
    EXPECT_TRUE(listed) << listing;
    EXPECT_EQ(mount.eject(), 0) << mount.hostLog();
}

}  // namespace
}  // namespace fsextension_test
