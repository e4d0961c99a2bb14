#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "engine/interface/c/tvm_tvc.h"
#include "tests/support/eventually.h"
#include "tests/support/interface_support.h"
#include "tests/support/loop_mount.h"

namespace {

using tessarine::testing::LoopMount;
using tessarine::testing::ScopedMainThread;
using tessarine::testing::TemporaryFolder;

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// A descriptor that may have failed to open (-1): some sources cannot be opened as asked.
class TriedDescriptor {
public:
    TriedDescriptor(const std::string& path, int flags) : fd_(open(path.c_str(), flags | O_CLOEXEC)) {}
    ~TriedDescriptor() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

TEST(SourceVetting, RegularLocalFiles) {
    TemporaryFolder folder;
    writeFile(folder.file("storage"), {1, 2, 3});
    TriedDescriptor readWrite(folder.file("storage"), O_RDWR);
    EXPECT_EQ(tvm_storage_require_local_descriptor(readWrite.get()), 0);
    EXPECT_EQ(tvm_storage_require_read_descriptor(readWrite.get()), EROFS);
    TriedDescriptor writeOnly(folder.file("storage"), O_WRONLY);
    EXPECT_EQ(tvm_storage_require_read_descriptor(writeOnly.get()), EROFS);
    TriedDescriptor readOnly(folder.file("storage"), O_RDONLY);
    EXPECT_EQ(tvm_storage_require_read_descriptor(readOnly.get()), 0);
    EXPECT_EQ(tvm_storage_require_local_directory(readOnly.get()), ENOTDIR);
    EXPECT_EQ(tvm_storage_require_read_descriptor(-1), EBADF);
    EXPECT_EQ(tvm_storage_require_local_directory(-1), EBADF);
}

TEST(SourceVetting, DirectoriesFifosAndSockets) {
    TemporaryFolder folder;
    TriedDescriptor directory(folder.path(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(tvm_storage_require_local_directory(directory.get()), 0);
    EXPECT_EQ(tvm_storage_require_local_descriptor(directory.get()), ENOTSUP);

    ASSERT_EQ(mkfifo(folder.file("fifo").c_str(), 0600), 0);
    TriedDescriptor fifo(folder.file("fifo"), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifo.get(), 0);
    EXPECT_EQ(tvm_storage_require_local_descriptor(fifo.get()), ENOTSUP);
    EXPECT_EQ(tvm_storage_require_read_descriptor(fifo.get()), ENOTSUP);

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_EQ(tvm_storage_require_local_descriptor(pair[0]), ENOTSUP);
    close(pair[0]);
    close(pair[1]);
}

// A file attached to a loop device of its own, detached at the end.
class AttachedForVetting {
public:
    AttachedForVetting(const std::string& file, bool readOnly) : file_(file) {
        std::vector<std::string> command = {"losetup", "-f", "--show", file};
        if (readOnly) command.insert(command.begin() + 1, "-r");
        if (tessarine::testing::runProgram(command, &device_) != 0) device_.clear();
        while (!device_.empty() && (device_.back() == '\n' || device_.back() == ' ')) device_.pop_back();
    }
    ~AttachedForVetting() { tessarine::testing::detachLoopServing(device_, file_); }
    AttachedForVetting(const AttachedForVetting&) = delete;
    AttachedForVetting& operator=(const AttachedForVetting&) = delete;
    bool attached() const { return !device_.empty(); }

private:
    std::string file_;
    std::string device_;
};

TEST(SourceVetting, DiskImagesAreRefused) {
    if (auto reason = LoopMount::skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    LoopMount loop;
    ASSERT_TRUE(loop.ready()) << "could not attach and mount a loop device";

    // A file on the image's file system, and the image's folder there.
    writeFile(loop.mountPoint() + "/inner.tvc", {1, 2, 3});
    TriedDescriptor inner(loop.mountPoint() + "/inner.tvc", O_RDONLY);
    EXPECT_EQ(tvm_storage_require_local_descriptor(inner.get()), ENOTSUP);
    EXPECT_EQ(tvm_storage_require_read_descriptor(inner.get()), ENOTSUP);
    TriedDescriptor innerFolder(loop.mountPoint(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(tvm_storage_require_local_directory(innerFolder.get()), ENOTSUP);

    // The image file itself, while it backs the loop device.
    TriedDescriptor image(loop.image(), O_RDONLY);
    EXPECT_EQ(tvm_storage_require_read_descriptor(image.get()), ENOTSUP);
    // Its neighbour on the same local volume is fine.
    std::string neighbour = loop.image() + ".other";
    writeFile(neighbour, {1});
    TriedDescriptor other(neighbour, O_RDONLY);
    EXPECT_EQ(tvm_storage_require_read_descriptor(other.get()), 0);

    // A file attached read-only (a transport image) cannot change through
    // its device and is served; attached writable as well, it is refused.
    const std::string transport = loop.image() + ".transport";
    writeFile(transport, std::vector<uint8_t>(1 << 20, 0x5A));
    TriedDescriptor transportFile(transport, O_RDONLY);
    {
        AttachedForVetting readOnly(transport, true);
        ASSERT_TRUE(readOnly.attached());
        EXPECT_EQ(tvm_storage_require_read_descriptor(transportFile.get()), 0);
        AttachedForVetting writable(transport, false);
        ASSERT_TRUE(writable.attached());
        EXPECT_EQ(tvm_storage_require_read_descriptor(transportFile.get()), ENOTSUP);
    }
    // A detach while udev still probes the device completes when its last
    // opener closes it, so the file is served again a moment later.
    EXPECT_TRUE(
        tessarine::testing::eventually([&] { return tvm_storage_require_read_descriptor(transportFile.get()) == 0; }));
}

std::vector<uint8_t> header(const char* signature, uint32_t version, size_t size = 512) {
    std::vector<uint8_t> bytes(size, 0x5A);
    std::memcpy(bytes.data() + 3, signature, 8);
    for (int i = 0; i < 4; ++i) bytes[500 + i] = static_cast<uint8_t>(version >> (8 * i));
    return bytes;
}

TEST(BusyNameCapacity, FollowsTheHeaderFormat) {
    TemporaryFolder folder;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t capacity;
    };
    const Case cases[] = {
        {"short", std::vector<uint8_t>(300, 0), 14},
        {"empty", {}, 14},
        {"v2", header("ZEZOV94 ", 2), 7},
        {"v3", header("ZEZOV94 ", 3, 4096), 7},
        {"v254", header("ZEZOV94 ", 254), 7},
        {"v4", header("ZEZOV94 ", 4), 14},
        {"other signature", header("ZEZOV95 ", 3), 14},
    };
    for (const auto& c : cases) {
        writeFile(folder.file("c"), c.bytes);
        TriedDescriptor fd(folder.file("c"), O_RDONLY);
        uint32_t capacity = 99;
        EXPECT_EQ(tvm_tvc_busy_name_capacity(fd.get(), &capacity), (TVMTVCResult{0, 0})) << c.name;
        EXPECT_EQ(capacity, c.capacity) << c.name;
        EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0) << "the file position stays where it was";
    }
}

TEST(BusyNameCapacity, RefusalsLeaveZero) {
    TemporaryFolder folder;
    writeFile(folder.file("c"), header("ZEZOV94 ", 3));
    TriedDescriptor readWrite(folder.file("c"), O_RDWR);
    uint32_t capacity = 99;
    EXPECT_EQ(tvm_tvc_busy_name_capacity(readWrite.get(), &capacity), (TVMTVCResult{1, EROFS}));
    EXPECT_EQ(capacity, 0u);
    EXPECT_EQ(tvm_tvc_busy_name_capacity(readWrite.get(), nullptr), (TVMTVCResult{1, EINVAL}));
    TriedDescriptor directory(folder.path(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(tvm_tvc_busy_name_capacity(directory.get(), &capacity), (TVMTVCResult{1, ENOTSUP}));

    TriedDescriptor readOnly(folder.file("c"), O_RDONLY);
    ScopedMainThread mainThread;
    capacity = 99;
    EXPECT_EQ(tvm_tvc_busy_name_capacity(readOnly.get(), &capacity), (TVMTVCResult{1, EDEADLK}));
    EXPECT_EQ(capacity, 0u);
}

}  // namespace
