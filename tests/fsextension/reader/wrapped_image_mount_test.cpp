#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/container/api/storage_api.h"
#include "platform/keychain/hand_over_keychain_items.h"
#include "registry/hand_over_services.h"
#include "sector/tvc_key_file_capability.h"
#include "tests/engine/session/session_fixture.h"
#include "tests/fsextension/mounted_storage.h"
#include "tests/support/loop_mount.h"
#include "tests/support/plaintext_container.h"

extern char** environ;

namespace fsextension_test {
namespace {

namespace fs = std::filesystem;
using tessarine::testing::runProgram;
using Type = tessarine::StorageSession::FileSystemType;

std::vector<uint8_t> treeBytes(size_t count, uint8_t seed) { return session_test::pattern(count, seed); }

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The tree every storage of these tests holds: nested folders, an empty
// file, files across many clusters and a folder of small files.
void makeSourceTree(const std::string& root) {
    fs::create_directories(root + "/Photos/Summer 2024");
    fs::create_directories(root + "/Documents/notes");
    fs::create_directories(root + "/many");
    writeBytes(root + "/Readme.txt", {'h', 'e', 'l', 'l', 'o', '\n'});
    writeBytes(root + "/Photos/Summer 2024/beach.jpg", treeBytes(200 * 1024, 3));
    writeBytes(root + "/Photos/empty.dat", {});
    writeBytes(root + "/Documents/notes/a long file name with spaces.txt", treeBytes(5000, 11));
    writeBytes(root + "/big.bin", treeBytes(3 * 1024 * 1024 + 17, 5));
    for (int i = 0; i < 40; ++i)
        writeBytes(root + "/many/file" + std::to_string(i) + ".txt", treeBytes(100 + size_t(i) * 37, uint8_t(i)));
}

uint64_t treeFileBytes(const std::string& root) {
    uint64_t total = 0;
    for (auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) total += entry.file_size();
    return total;
}

// Copies the tree into an image through a FUSE driver over a loop device:
// unmounting a block-device FUSE mount waits until the driver wrote its last byte.
bool fillThroughFuse(const std::string& program, const std::string& image, const std::string& mountPoint,
                     const std::string& tree) {
    std::string device;
    if (runProgram({"losetup", "-f", "--show", image}, &device) != 0) return false;
    while (!device.empty() && device.back() == '\n') device.pop_back();
    bool copied = false;
    if (runProgram({program, device, mountPoint}) == 0) {
        copied = runProgram({"cp", "-r", tree + "/.", mountPoint}) == 0;
        if (runProgram({"umount", mountPoint}) != 0) copied = false;
    }
    runProgram({"losetup", "-d", device});
    return copied;
}

enum class Image { fat16, fat32, exfat, ntfs };

// A plain image of the kind holding the tree, wrapped in a container with
// the password "pw".
std::unique_ptr<tessarine::testing::PlaintextContainer> makeWrappedImage(Image kind, const std::string& work,
                                                                         const std::string& tree,
                                                                         const std::string& container) {
    const uint64_t bytes = (kind == Image::fat32 ? 40ull : 24ull) << 20;
    uint64_t dataSize;
    {
        tessarine::testing::PlaintextContainer sizing(container, bytes, "pw",
                                                      [](uint64_t, uint8_t* p, uint64_t n) { memset(p, 0, n * 512); });
        dataSize = sizing.dataSize();
    }
    const std::string image = work + "/plain.img", mnt = work + "/fill";
    std::ofstream(image).close();
    if (truncate(image.c_str(), off_t(dataSize)) != 0) return nullptr;
    fs::create_directories(mnt);
    bool filled = false;
    switch (kind) {
        case Image::fat16:
        case Image::fat32: {
            std::vector<std::string> format = {"mkfs.fat", "-F", kind == Image::fat16 ? "16" : "32"};
            if (kind == Image::fat32) format.insert(format.end(), {"-s", "1"});
            format.push_back(image);
            if (runProgram(format) != 0) return nullptr;
            std::vector<std::string> copy = {"mcopy", "-s", "-i", image};
            for (auto& entry : fs::directory_iterator(tree)) copy.push_back(entry.path());
            copy.push_back("::/");
            setenv("MTOOLS_SKIP_CHECK", "1", 1);
            filled = runProgram(copy) == 0;
            break;
        }
        case Image::exfat:
            filled = runProgram({"mkfs.exfat", image}) == 0 && fillThroughFuse("mount.exfat-fuse", image, mnt, tree);
            break;
        case Image::ntfs:
            filled =
                runProgram({"mkntfs", "-q", "-F", "-f", image}) == 0 && fillThroughFuse("ntfs-3g", image, mnt, tree);
            break;
    }
    if (!filled) return nullptr;
    int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    auto wrapped = std::make_unique<tessarine::testing::PlaintextContainer>(
        container, bytes, "pw", [fd](uint64_t first, uint8_t* p, uint64_t n) {
            ASSERT_EQ(pread(fd, p, n * 512, off_t(first * 512)), ssize_t(n * 512));
        });
    close(fd);
    unlink(image.c_str());
    return wrapped;
}

// The tree written into a new archive through the engine.
void makeArchive(const std::string& tree, const std::string& archive) {
    storage_setArchiveServices(tvaArchiveServices());
    archive_test::cMemoryFile memory;
    archive_test::createStore(memory, "pw").reset();
    interface_test::writeFile(archive, memory.bytes);
    int fd = ::open(archive.c_str(), O_RDWR | O_CLOEXEC);
    int32_t handle = storage_apple_open(fd, "pw", 0, nullptr);
    ASSERT_GE(handle, 0);
    std::vector<fs::path> entries;
    for (auto& entry : fs::recursive_directory_iterator(tree)) entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    for (auto& entry : entries) {
        std::string inside = "/" + fs::relative(entry, tree).string();
        if (fs::is_directory(entry)) {
            ASSERT_EQ(storage_apple_createDirectory(handle, inside.c_str()), 0) << inside;
        } else {
            std::ifstream in(entry, std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            session_test::writeThroughEngine(handle, inside.c_str(), bytes);
        }
    }
    ASSERT_EQ(storage_apple_close(handle), 0);
    ::close(fd);
}

// A folder of its own for one storage and its tree, removed with what is in it.
struct WorkFolder {
    WorkFolder() {
        char pattern[] = "/tmp/tessarine-wrapped-XXXXXX";
        if (mkdtemp(pattern)) path = pattern;
        tree = path + "/tree";
        makeSourceTree(tree);
    }
    ~WorkFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::string path, tree;
};

// Records for a mount by one-time token: the token and the capability of
// the storage file, no registration.
std::shared_ptr<FakeRegistryPort> tokenRecords(const std::string& storage, const std::string& password) {
    auto registry = std::make_shared<FakeRegistryPort>();
    registry->mountTokens["tok"] = password;
    registry->readerFileSources[identifierOfFile(storage).text()] =
        tessarine::TVCKeyFileCapability::fromSelectedPath(storage).transferData();
    return registry;
}

struct WrappedCase {
    const char* label;
    std::optional<Image> image;  // none: an archive
    std::optional<Type> type;
};

class WrappedImageMount : public ::testing::TestWithParam<WrappedCase> {};

TEST_P(WrappedImageMount, ServesTheTreeItWasFilledWith) {
    if (auto reason = mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    for (const char* tool : {"mkfs.fat", "mcopy", "mkfs.exfat", "mount.exfat-fuse", "mkntfs", "ntfs-3g", "losetup"})
        if (!tessarine::testing::programExists(tool)) GTEST_SKIP() << "needs " << tool;
    const WrappedCase& c = GetParam();
    WorkFolder work;
    const std::string storage = work.path + (c.image ? "/wrapped.tvc" : "/archive.tva");
    std::unique_ptr<tessarine::testing::PlaintextContainer> wrapped;
    if (c.image) {
        wrapped = makeWrappedImage(*c.image, work.path, work.tree, storage);
        ASSERT_TRUE(wrapped);
    } else
        makeArchive(work.tree, storage);

    auto registry = tokenRecords(storage, "pw");
    MountedStorage mount(storage, true, registry, {"-o", "token=tok"});
    ASSERT_TRUE(mount.mounted()) << mount.readyLine();
    EXPECT_TRUE(registry->mountTokens.empty());
    std::string differences;
    EXPECT_EQ(runProgram({"diff", "-r", work.tree, mount.mountPoint()}, &differences), 0) << differences;

    auto session = mount.fileSystem().storageVolume()->currentSession();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->fileSystemType(), c.type);
    struct statvfs st {};
    ASSERT_EQ(statvfs(mount.mountPoint().c_str(), &st), 0);
    if (c.image) {
        const uint64_t usable = session->usableSpace(), used = session->usedSpace();
        EXPECT_EQ(uint64_t(st.f_blocks) * st.f_frsize, (usable + used) / 4096 * 4096);
        EXPECT_EQ(uint64_t(st.f_bavail) * st.f_frsize, usable / 4096 * 4096);
        EXPECT_EQ(uint64_t(st.f_bfree) * st.f_frsize, usable / 4096 * 4096);
        EXPECT_GE(used, treeFileBytes(work.tree));
        EXPECT_LE(usable + used, fs::file_size(storage));
    }
    EXPECT_EQ(mount.unmount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Storages, WrappedImageMount,
                         ::testing::Values(WrappedCase{"FAT16", Image::fat16, Type::fat16},
                                           WrappedCase{"FAT32", Image::fat32, Type::fat32},
                                           WrappedCase{"exFAT", Image::exfat, Type::exFAT},
                                           WrappedCase{"NTFS", Image::ntfs, Type::ntfs},
                                           WrappedCase{"TVA", std::nullopt, Type::tvArchive}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(WrappedImageMount, WrongTokenGivesAnErrorLineAndNoMount) {
    if (auto reason = mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    session_test::FilledStorage storage(session_test::Kind::exfat);
    auto registry = tokenRecords(storage.path(), "pw");
    MountedStorage mount(storage.path(), true, registry, {"-o", "token=not-the-token"});
    EXPECT_FALSE(mount.mounted());
    EXPECT_NE(mount.readyLine().find("\"code\":" + std::to_string(EACCES)), std::string::npos) << mount.readyLine();
    EXPECT_NE(mount.readyLine().find("NSPOSIXErrorDomain"), std::string::npos) << mount.readyLine();
    EXPECT_FALSE(storageMountAt(mount.mountPoint()));
    // The right token is still there for a later attempt.
    EXPECT_EQ(registry->mountTokens.count("tok"), 1u);
}

}  // namespace
}  // namespace fsextension_test
