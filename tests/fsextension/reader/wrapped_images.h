#pragma once

// Storages made by the test for mounts: a source tree, plain FAT, exFAT and
// NTFS images of it wrapped in containers, and an archive written through the
// engine.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/container/api/storage_api.h"
#include "tests/engine/session/session_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/loop_mount.h"
#include "tests/support/plaintext_container.h"

namespace fsextension_test {

inline std::vector<uint8_t> treeBytes(size_t count, uint8_t seed) { return session_test::pattern(count, seed); }

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The tree every storage of these tests holds: nested folders, an empty
// file, files across many clusters and a folder of small files.
inline void makeSourceTree(const std::string& root) {
    std::filesystem::create_directories(root + "/Photos/Summer 2024");
    std::filesystem::create_directories(root + "/Documents/notes");
    std::filesystem::create_directories(root + "/many");
    writeBytes(root + "/Readme.txt", {'h', 'e', 'l', 'l', 'o', '\n'});
    writeBytes(root + "/Photos/Summer 2024/beach.jpg", treeBytes(200 * 1024, 3));
    writeBytes(root + "/Photos/empty.dat", {});
    writeBytes(root + "/Documents/notes/a long file name with spaces.txt", treeBytes(5000, 11));
    writeBytes(root + "/big.bin", treeBytes(3 * 1024 * 1024 + 17, 5));
    for (int i = 0; i < 40; ++i)
        writeBytes(root + "/many/file" + std::to_string(i) + ".txt", treeBytes(100 + size_t(i) * 37, uint8_t(i)));
}

inline uint64_t treeFileBytes(const std::string& root) {
    uint64_t total = 0;
    for (auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file()) total += entry.file_size();
    return total;
}

// Copies the tree into an image through a FUSE driver over a loop device:
// unmounting a block-device FUSE mount waits until the driver wrote its last byte.
inline bool fillThroughFuse(const std::string& program, const std::string& image, const std::string& mountPoint,
                            const std::string& tree) {
    std::string device;
    if (tessarine::testing::runProgram({"losetup", "-f", "--show", image}, &device) != 0) return false;
    while (!device.empty() && device.back() == '\n') device.pop_back();
    bool copied = false;
    if (tessarine::testing::runProgram({program, device, mountPoint}) == 0) {
        copied = tessarine::testing::runProgram({"cp", "-r", tree + "/.", mountPoint}) == 0;
        if (tessarine::testing::runProgram({"umount", mountPoint}) != 0) copied = false;
    }
    // udev may still probe the device, so the detach ends only when it lets go;
    // until then the image stays attached under this test's name.
    tessarine::testing::runProgram({"losetup", "-d", device});
    tessarine::testing::eventually([&] { return !tessarine::testing::loopServes(device, image); });
    return copied;
}

enum class Image { fat16, fat32, exfat, ntfs };

// A plain image of the kind holding the tree, wrapped in a container with
// the password "pw" (and a public-key slot for `certificate`, and the file at
// `keyFile` as a key file with the password, when given). `edit`, when given, changes
// the filled image first.
inline std::unique_ptr<tessarine::testing::PlaintextContainer> makeWrappedImage(
    Image kind, const std::string& work, const std::string& tree, const std::string& container,
    const std::function<void(const std::string& image)>& edit = {}, const std::vector<uint8_t>& certificate = {},
    const std::string& keyFile = {}) {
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
    std::filesystem::create_directories(mnt);
    bool filled = false;
    switch (kind) {
        case Image::fat16:
        case Image::fat32: {
            std::vector<std::string> format = {"mkfs.fat", "-F", kind == Image::fat16 ? "16" : "32"};
            if (kind == Image::fat32) format.insert(format.end(), {"-s", "1"});
            format.push_back(image);
            if (tessarine::testing::runProgram(format) != 0) return nullptr;
            std::vector<std::string> copy = {"mcopy", "-s", "-i", image};
            for (auto& entry : std::filesystem::directory_iterator(tree)) copy.push_back(entry.path());
            copy.push_back("::/");
            setenv("MTOOLS_SKIP_CHECK", "1", 1);
            filled = tessarine::testing::runProgram(copy) == 0;
            break;
        }
        case Image::exfat:
            filled = tessarine::testing::runProgram({"mkfs.exfat", image}) == 0 &&
                     fillThroughFuse("mount.exfat-fuse", image, mnt, tree);
            break;
        case Image::ntfs:
            filled = tessarine::testing::runProgram({"mkntfs", "-q", "-F", "-f", image}) == 0 &&
                     fillThroughFuse("ntfs-3g", image, mnt, tree);
            break;
    }
    if (!filled) return nullptr;
    if (edit) edit(image);
    int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    auto wrapped = std::make_unique<tessarine::testing::PlaintextContainer>(
        container, bytes, "pw",
        [fd](uint64_t first, uint8_t* p, uint64_t n) {
            ASSERT_EQ(pread(fd, p, n * 512, off_t(first * 512)), ssize_t(n * 512));
        },
        certificate, keyFile);
    close(fd);
    unlink(image.c_str());
    return wrapped;
}

// The tree written into a new archive through the engine.
inline void makeArchive(const std::string& tree, const std::string& archive) {
    storage_setArchiveServices(tvaArchiveServices());
    archive_test::cMemoryFile memory;
    archive_test::createStore(memory, "pw").reset();
    interface_test::writeFile(archive, memory.bytes);
    int fd = ::open(archive.c_str(), O_RDWR | O_CLOEXEC);
    int32_t handle = storage_apple_open(fd, "pw", 0, nullptr);
    ASSERT_GE(handle, 0);
    std::vector<std::filesystem::path> entries;
    for (auto& entry : std::filesystem::recursive_directory_iterator(tree)) entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    for (auto& entry : entries) {
        std::string inside = "/" + std::filesystem::relative(entry, tree).string();
        if (std::filesystem::is_directory(entry)) {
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
        std::filesystem::remove_all(path, ignored);
    }
    std::string path, tree;
};

}  // namespace fsextension_test
