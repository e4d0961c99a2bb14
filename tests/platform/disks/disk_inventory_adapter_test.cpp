// The disk inventory adapter over a partitioned loop device, with blkid -p and
// lsblk as the oracles.

#include "platform/disks/disk_inventory_adapter.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/errors/platform_error.h"
#include "platform/disks/native_disk_inventory.h"
#include "tests/support/partitioned_loop_image.h"

namespace {

using tessarine::DiskFacts;
using tessarine::testing::runProgram;

// Gives one tag as blkid probes it from the device itself (-p), not from its cache. The exit
// status is dropped, so a volume without the tag gives an empty string. The loop strips the line
// feed that ends the printed value, which would otherwise spoil each comparison.
std::string blkidValue(const std::string& device, const char* tag) {
    std::string out;
    runProgram({"blkid", "-p", "-o", "value", "-s", tag, device}, &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(DiskInventoryAdapter, PartitionedLoopDeviceAgainstBlkidAndLsblk) {
    using tessarine::testing::PartitionedLoopImage;
    if (auto reason = PartitionedLoopImage::skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    PartitionedLoopImage image;
    ASSERT_TRUE(image.ready()) << image.failure();
    const std::string name = image.name();

    const auto disks = tessarine::wholeDisks();
    // Points into disks, so that vector must stay alive and unchanged for the rest of the test.
    const DiskFacts* disk = nullptr;
    for (const auto& each : disks)
        if (each.identifier == name) disk = &each;
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(tessarine::diskFacts(image.device), *disk);
    EXPECT_TRUE(disk->wholeDisk);
    EXPECT_EQ(disk->node, image.device);
    EXPECT_EQ(disk->virtualOrPhysical, "Virtual");
    EXPECT_EQ(disk->busProtocol, "Disk Image");
    EXPECT_EQ(disk->content, "GUID_partition_scheme");
    EXPECT_TRUE(disk->writable);
    EXPECT_FALSE(disk->mountPoint.has_value());
    // Fatal, because the loop and the lines after it index partitions 0 to 2.
    ASSERT_EQ(disk->partitions.size(), 3u);

    // lsblk: names, sizes, writability and mount points.
    std::string listed;
    // -b prints sizes in bytes, so they compare directly with the adapter's size; -J nests the
    // partitions as children of the disk.
    ASSERT_EQ(runProgram({"lsblk", "-J", "-b", "-o", "NAME,SIZE,RO,MOUNTPOINT", image.device}, &listed), 0);
    const auto json = nlohmann::json::parse(listed)["blockdevices"][0];
    EXPECT_EQ(json["name"], name);
    EXPECT_EQ(json["size"].get<uint64_t>(), disk->size);
    ASSERT_EQ(json["children"].size(), 3u);
    // Expected values by partition index, so the adapter and lsblk both have to list the
    // partitions in this order.
    const char* contents[] = {"EFI", "Microsoft Basic Data", "Linux Filesystem"};
    const char* types[] = {"msdos", "exfat", "ext4"};
    for (size_t i = 0; i < 3; ++i) {
        const DiskFacts& partition = disk->partitions[i];
        const auto& child = json["children"][i];
        SCOPED_TRACE(partition.identifier);
        EXPECT_EQ(partition.identifier, child["name"].get<std::string>());
        EXPECT_EQ(partition.node, "/dev/" + partition.identifier);
        EXPECT_FALSE(partition.wholeDisk);
        EXPECT_EQ(partition.parentWholeDisk, name);
        EXPECT_EQ(partition.size, child["size"].get<uint64_t>());
        EXPECT_EQ(partition.writable, !child["ro"].get<bool>());
        // No mount point is an empty optional on one side and a JSON null on the other; both
        // become an empty string here.
        EXPECT_EQ(partition.mountPoint.value_or(""), child["mountpoint"].is_null() ? "" : child["mountpoint"]);
        EXPECT_EQ(partition.content, contents[i]);
        EXPECT_EQ(partition.fileSystemType, types[i]);
        EXPECT_EQ(partition.volumeUUID, blkidValue(partition.node, "UUID"));
        EXPECT_EQ(partition.volumeName, blkidValue(partition.node, "LABEL"));
        EXPECT_EQ(tessarine::diskFacts(partition.identifier), partition);
    }
    EXPECT_EQ(disk->partitions[2].mountPoint, image.mountPoint);
    EXPECT_EQ(disk->partitions[1].volumeName, "Data Part");

    // The inventory reads what the adapter gathers.
    namespace inventory = tessarine::TVCNativeDiskInventory;
    // The first partition, whose content is EFI, is left out: for loop3 the candidates are loop3,
    // loop3p2 and loop3p3.
    EXPECT_EQ(inventory::candidates(disks, image.device, true),
              (std::vector<std::string>{name, name + "p2", name + "p3"}));
    EXPECT_NO_THROW(inventory::validateSourceImage(*disk, image.device, disk->size, true));
    const DiskFacts& ext4Info = disk->partitions[2];
    // With true as the last argument a mounted file system is accepted and its mount point
    // reported; the same call with false below has to throw EBUSY.
    EXPECT_EQ(inventory::fileSystem(ext4Info, disk->partitions[2].node, true),
              (inventory::FileSystem{"ext4", blkidValue(disk->partitions[2].node, "UUID"), image.mountPoint}));
    try {
        inventory::fileSystem(ext4Info, disk->partitions[2].node, false);
        ADD_FAILURE() << "a mounted partition was accepted";
    } catch (const tessarine::PlatformError& error) {
        EXPECT_EQ(error.errorCode(), EBUSY);
    }
    const DiskFacts& exfatInfo = disk->partitions[1];
    // Not mounted, so false is accepted here and the mount point stays empty.
    EXPECT_EQ(inventory::fileSystem(exfatInfo, disk->partitions[1].node, false),
              (inventory::FileSystem{"exfat", blkidValue(disk->partitions[1].node, "UUID"), std::nullopt}));

    // The image has three partitions, so p9 names nothing. The second name climbs to a parent
    // folder and must give no facts although its last part is a real disk.
    EXPECT_FALSE(tessarine::diskFacts(name + "p9").has_value());
    EXPECT_FALSE(tessarine::diskFacts("../" + name).has_value());
}

TEST(DiskInventoryAdapter, ADeviceThatIsNoneOrNoBlockDeviceHasNoFacts) {
    // Covers a missing device with and without its folder, a path that climbs, an empty name, and
    // a folder with no name after it.
    for (const char* device : {"/dev/loop99999999", "loop99999999", "../sda", "", "/dev/"})
        EXPECT_FALSE(tessarine::diskFacts(device).has_value()) << device;
}

}  // namespace
