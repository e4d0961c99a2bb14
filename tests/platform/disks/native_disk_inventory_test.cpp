// The inventory's answers from disk facts: the file system of a device, the
// candidate volumes of an image and the source image's proof.

#include "platform/disks/native_disk_inventory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "base/errors/platform_error.h"

namespace {

namespace inventory = tessarine::TVCNativeDiskInventory;
using tessarine::DiskFacts;

// The refusal's POSIX code, or 0 when the call passed.
template <class Call>
int refusal(Call&& call) {
    try {
        call();
    } catch (const tessarine::PlatformError& error) {
        return error.errorCode();
    }
    return 0;
}

// `facts` with one change.
DiskFacts but(DiskFacts facts, const std::function<void(DiskFacts&)>& change) {
    change(facts);
    return facts;
}

DiskFacts mountedExt4() {
    DiskFacts facts;
    facts.identifier = "loop7p2";
    facts.node = "/dev/loop7p2";
    facts.fileSystemType = "ext4";
    facts.volumeUUID = "0c9d-11";
    facts.mountPoint = "/mnt/x";
    return facts;
}

TEST(NativeDiskInventory, FileSystemOfADevice) {
    using Expected = std::variant<int, std::optional<inventory::FileSystem>>;
    struct Case {
        const char* name;
        DiskFacts facts;
        const char* device;
        bool allowMounted;
        Expected expected;
    };
    const DiskFacts info = mountedExt4();
    const inventory::FileSystem ext4{"ext4", "0c9d-11", std::nullopt};
    const Case cases[] = {
        {"mounted", info, "/dev/loop7p2", true, inventory::FileSystem{"ext4", "0c9d-11", "/mnt/x"}},
        {"mounted", info, "/dev/loop7p2", false, EBUSY},
        {"unmounted, empty point", but(info, [](DiskFacts& f) { f.mountPoint = ""; }), "/dev/loop7p2", false, ext4},
        {"unmounted", but(info, [](DiskFacts& f) { f.mountPoint.reset(); }), "/dev/loop7p2", false, ext4},
        {"no type", but(info, [](DiskFacts& f) { f.fileSystemType.reset(); }), "/dev/loop7p2", false, std::nullopt},
        {"empty type", but(info, [](DiskFacts& f) { f.fileSystemType = ""; }), "/dev/loop7p2", false, std::nullopt},
        {"ufs", but(info, [](DiskFacts& f) { f.fileSystemType = "ufs"; }), "/dev/loop7p2", true, ENOTSUP},
        {"MSDOS",
         but(info,
             [](DiskFacts& f) {
                 f.fileSystemType = "MSDOS";
                 f.mountPoint.reset();
             }),
         "/dev/loop7p2", false, inventory::FileSystem{"MSDOS", "0c9d-11", std::nullopt}},
        {"NTFS without a UUID",
         but(info,
             [](DiskFacts& f) {
                 f.fileSystemType = "ntfs";
                 f.volumeUUID.reset();
                 f.mountPoint.reset();
             }),
         "/dev/loop7p2", false, inventory::FileSystem{"ntfs", std::nullopt, std::nullopt}},
        {"HFS without a UUID",
         but(info,
             [](DiskFacts& f) {
                 f.fileSystemType = "hfs";
                 f.volumeUUID.reset();
                 f.mountPoint.reset();
             }),
         "/dev/loop7p2", false, ESTALE},
        {"empty UUID",
         but(info,
             [](DiskFacts& f) {
                 f.volumeUUID = "";
                 f.mountPoint.reset();
             }),
         "/dev/loop7p2", false, ESTALE},
        {"another node", but(info, [](DiskFacts& f) { f.node = "/dev/loop7p3"; }), "/dev/loop7p2", true, ESTALE},
        // Names that are no loop device or partition are refused.
        {"a partition's partition", info, "/dev/loop7p2p1", true, ESTALE},
        {"a bare name", info, "loop7p2", true, ESTALE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.device);
        if (auto* code = std::get_if<int>(&c.expected)) {
            EXPECT_EQ(refusal([&] { inventory::fileSystem(c.facts, c.device, c.allowMounted); }), *code);
        } else {
            EXPECT_EQ(inventory::fileSystem(c.facts, c.device, c.allowMounted),
                      std::get<std::optional<inventory::FileSystem>>(c.expected));
        }
    }
}

DiskFacts disk(const std::string& name, const std::string& content = "", std::vector<DiskFacts> partitions = {}) {
    DiskFacts facts;
    facts.identifier = name;
    facts.node = "/dev/" + name;
    facts.wholeDisk = true;
    facts.content = content;
    facts.partitions = std::move(partitions);
    return facts;
}

DiskFacts part(const std::string& name, const std::string& content = "Microsoft Basic Data") {
    DiskFacts facts;
    facts.identifier = name;
    facts.node = "/dev/" + name;
    facts.content = content;
    return facts;
}

TEST(NativeDiskInventory, CandidatesOfAnImage) {
    using Names = std::vector<std::string>;
    using Expected = std::variant<int, Names>;
    struct Case {
        const char* name;
        std::vector<DiskFacts> disks;
        const char* device;
        bool complete;
        Expected expected;
    };
    const std::vector<DiskFacts> plain = {disk("loop4"), disk("loop5", "ext4")};
    const std::vector<DiskFacts> apfs = {
        disk("loop5", "GUID_partition_scheme", {part("loop5p1", "EFI"), part("loop5p2", "Apple_APFS")})};
    const Case cases[] = {
        {"plain", plain, "/dev/loop5", true, Names{"loop5"}},
        {"EFI whole disk", {disk("loop5", "EFI")}, "/dev/loop5", true, Names{}},
        // Whole texts sort: p10 before p2.
        {"partitions",
         {disk("loop5", "GUID_partition_scheme",
               {part("loop5p1", "EFI"), part("loop5p2"), part("loop5p10", "Linux Filesystem")})},
         "/dev/loop5",
         true,
         Names{"loop5", "loop5p10", "loop5p2"}},
        {"a foreign partition", {disk("loop5", "", {part("loop50p1")})}, "/dev/loop5", false, EINVAL},
        {"an unnumbered partition", {disk("loop5", "", {part("loop5p")})}, "/dev/loop5", false, EINVAL},
        {"a repeated partition", {disk("loop5", "", {part("loop5p2"), part("loop5p2")})}, "/dev/loop5", false, EINVAL},
        {"a partition without a name", {disk("loop5", "", {part("")})}, "/dev/loop5", false, EINVAL},
        {"two whole disks of the name", {disk("loop5"), disk("loop5")}, "/dev/loop5", false, EINVAL},
        {"only another disk", {disk("loop4")}, "/dev/loop5", false, EINVAL},
        // No APFS container is ever listed: its volumes are never complete.
        {"an APFS partition", apfs, "/dev/loop5", true, EAGAIN},
        {"an APFS partition", apfs, "/dev/loop5", false, Names{"loop5", "loop5p2"}},
        {"a partition's name", plain, "/dev/loop5p1", false, EINVAL},
        {"a bare name", plain, "loop5", false, EINVAL},
        {"no loop device", plain, "/dev/disk5", false, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.device);
        if (auto* code = std::get_if<int>(&c.expected))
            EXPECT_EQ(refusal([&] { inventory::candidates(c.disks, c.device, c.complete); }), *code);
        else
            EXPECT_EQ(inventory::candidates(c.disks, c.device, c.complete), std::get<Names>(c.expected));
    }
}

TEST(NativeDiskInventory, SourceImageValidation) {
    constexpr uint64_t kLength = 41943040;
    constexpr uint64_t kBeyondAnyLength = uint64_t(1) << 63;
    DiskFacts image = disk("loop7");
    image.virtualOrPhysical = "Virtual";
    image.busProtocol = "Disk Image";
    image.size = kLength;
    struct Case {
        const char* name;
        DiskFacts facts;
        const char* device;
        uint64_t length;
        bool writable;
        int code;
    };
    const Case cases[] = {
        {"image", image, "/dev/loop7", kLength, false, 0},
        {"image", image, "/dev/loop7", kLength, true, EROFS},
        {"writable", but(image, [](DiskFacts& f) { f.writable = true; }), "/dev/loop7", kLength, true, 0},
        {"mounted", but(image, [](DiskFacts& f) { f.mountPoint = "/mnt/x"; }), "/dev/loop7", kLength, false, EBUSY},
        {"a partition", but(image, [](DiskFacts& f) { f.wholeDisk = false; }), "/dev/loop7", kLength, false, ESTALE},
        {"physical", but(image, [](DiskFacts& f) { f.virtualOrPhysical = "Physical"; }), "/dev/loop7", kLength, false,
         ESTALE},
        {"another bus", but(image, [](DiskFacts& f) { f.busProtocol = "USB"; }), "/dev/loop7", kLength, false, ESTALE},
        {"empty", but(image, [](DiskFacts& f) { f.size = 0; }), "/dev/loop7", 0, false, ESTALE},
        {"beyond any length", but(image, [](DiskFacts& f) { f.size = kBeyondAnyLength; }), "/dev/loop7",
         kBeyondAnyLength, false, ESTALE},
        {"another identifier", but(image, [](DiskFacts& f) { f.identifier = "loop8"; }), "/dev/loop7", kLength, false,
         ESTALE},
        {"another node", but(image, [](DiskFacts& f) { f.node = "/dev/loop8"; }), "/dev/loop7", kLength, false, ESTALE},
        {"another length", image, "/dev/loop7", kLength + 512, false, ESTALE},
        {"a partition's name", image, "/dev/loop7p1", kLength, false, ESTALE},
        {"a bare name", image, "loop7", kLength, false, ESTALE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.device + " " + std::to_string(c.length));
        EXPECT_EQ(refusal([&] { inventory::validateSourceImage(c.facts, c.device, c.length, c.writable); }), c.code);
    }
}

}  // namespace
