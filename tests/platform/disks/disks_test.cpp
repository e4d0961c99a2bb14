/*
 * Writes small files into a temporary folder and checks how the boot identifier reader and the
 * block device lookup parse them. The lookup takes the folder that holds the device entries as an
 * argument, so the tests need no real disks. Only the end of the boot identifier test reads the
 * running system's own value. Each test owns its folder, which is removed with the scratch object.
 */
#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/disks/block_devices.h"
#include "platform/disks/boot_session.h"

namespace tessarine {
namespace {

class DisksScratch {
public:
    DisksScratch() {
        // mkdtemp replaces the X's in place, so this has to be a writable array.
        char path[] = "/tmp/tessarine-disks-XXXXXX";
        if (!mkdtemp(path)) throw std::runtime_error("mkdtemp failed");
        path_ = path;
    }
    ~DisksScratch() {
        // With an error code, remove_all reports a failed removal without throwing from the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string write(const std::string& name, const std::string& contents) const {
        const std::string file = path_ + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        std::ofstream(file, std::ios::binary) << contents;
        return file;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(BootID, ExactlyOneIdentifierAndALineFeed) {
    DisksScratch scratch;
    EXPECT_EQ(readBootID(scratch.write("good", "0f1e2d3c-4b5a-4968-8776-655443322110\n").c_str()),
              "0F1E2D3C-4B5A-4968-8776-655443322110");
    // In turn: no line feed, two line feeds, one digit too many, nothing at all.
    for (const char* bad : {"0f1e2d3c-4b5a-4968-8776-655443322110", "0f1e2d3c-4b5a-4968-8776-655443322110\n\n",
                            "0f1e2d3c-4b5a-4968-8776-6554433221100\n", ""})
        EXPECT_EQ(readBootID(scratch.write("bad", bad).c_str()), std::nullopt) << bad;
    try {
        readBootID((scratch.path() + "/missing").c_str());
        ADD_FAILURE() << "a missing file was read";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
    const auto kernel = readBootID();
    ASSERT_TRUE(kernel.has_value());
    EXPECT_EQ(kernel->size(), 36u);
}

TEST(BlockDeviceEntries, WholeDisksPartitionsAndNamesThatLeaveTheFolder) {
    DisksScratch root;
    root.write("loop3/dev", "7:3\n");
    root.write("loop3/diskseq", "41\n");
    root.write("loop3p1/dev", "259:0\n");
    // This entry has a partition file and no diskseq, so it must come out as a partition without a
    // sequence number.
    root.write("loop3p1/partition", "1\n");
    root.write("broken/dev", "7-3\n");
    const auto disk = blockDeviceNamed("loop3", root.path());
    ASSERT_TRUE(disk.has_value());
    EXPECT_TRUE(disk->wholeDisk);
    EXPECT_EQ(disk->device, makedev(7, 3));
    EXPECT_EQ(disk->diskSequence, 41u);
    const auto partition = blockDeviceNamed("loop3p1", root.path());
    ASSERT_TRUE(partition.has_value());
    EXPECT_FALSE(partition->wholeDisk);
    EXPECT_FALSE(partition->diskSequence.has_value());
    for (const char* none : {"loop4", "", ".", "..", "loop3/../loop3", "loop3/", "broken"})
        EXPECT_FALSE(blockDeviceNamed(none, root.path()).has_value()) << none;
    // 64-bit device numbers survive.
    root.write("big/dev", "4095:1048575\n");
    // 4095 and 1048575 fill 12 and 20 bits, more than the 8 bits each of the old 16-bit device
    // number.
    const auto big = blockDeviceNamed("big", root.path());
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(major(big->device), 4095u);
    EXPECT_EQ(minor(big->device), 1048575u);
}

}  // namespace
}  // namespace tessarine
