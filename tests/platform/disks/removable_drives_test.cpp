// Which drives are carried away, read from a sysfs tree made here in the
// shapes the kernel gives it, and from this machine's own.

#include "platform/disks/removable_drives.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temporary_folder.h"

namespace {

namespace fs = std::filesystem;
using tessarine::isRemovableDrive;
using tessarine::testing::TemporaryFolder;

// A disk under `bus` with one partition, linked from dev/block as M:0 and M:1.
void addDisk(const std::string& sys, unsigned deviceMajor, const std::string& bus, const std::string& name,
             char removable) {
    const std::string disk = sys + "/devices/" + bus + "/block/" + name;
    fs::create_directories(disk + "/" + name + "1");
    std::ofstream(disk + "/removable") << removable << "\n";
    std::ofstream(disk + "/" + name + "1/partition") << "1\n";
    fs::create_directories(sys + "/dev/block");
    fs::create_symlink(disk, sys + "/dev/block/" + std::to_string(deviceMajor) + ":0");
    fs::create_symlink(disk + "/" + name + "1", sys + "/dev/block/" + std::to_string(deviceMajor) + ":1");
}

TEST(RemovableDrives, TheDiskOrItsBusTells) {
    TemporaryFolder folder;
    const std::string sys = folder.path();
    addDisk(sys, 8, "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", "sda", '0');
    addDisk(sys, 179, "platform/fe340000.mmc/mmc_host/mmc0/mmc0:aaaa", "mmcblk0", '1');
    addDisk(sys, 65, "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0", "sdq", '0');
    const struct {
        unsigned major, minor;
        bool removable;
    } cases[] = {
        {8, 0, false},  {8, 1, false},   // an internal SATA disk and its partition
        {179, 0, true}, {179, 1, true},  // a card that says removable
        {65, 0, true},  {65, 1, true},   // a USB disk that says fixed
        {7, 3, false},                   // unknown to this sysfs
    };
    for (const auto& c : cases)
        EXPECT_EQ(isRemovableDrive(makedev(c.major, c.minor), sys), c.removable) << c.major << ":" << c.minor;
}

TEST(RemovableDrives, ThisMachinesRootFileSystemIsNotCarriedAway) {
    struct stat root {};
    ASSERT_EQ(::stat("/", &root), 0);
    EXPECT_FALSE(isRemovableDrive(root.st_dev));
}

}  // namespace
