// Disk descriptions written by Python's plistlib, read back by the inventory.

#include "platform/disks/native_disk_inventory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "base/errors/platform_error.h"
#include "tests/support/interface_support.h"
#include "tests/support/loop_mount.h"
#include "tests/support/shell_command.h"

namespace {

namespace inventory = tessarine::TVCNativeDiskInventory;
using Bytes = std::vector<uint8_t>;

// Each description by name, in XML and binary form alike (binary for names
// ending in "_bin").
constexpr const char* kDescriptions = R"PY(
import base64, plistlib
info = {"DeviceNode": "/dev/loop7p2", "FilesystemType": "ext4", "VolumeUUID": "0c9d-11", "MountPoint": "/mnt/x"}
def but(**changes):
    d = dict(info)
    for k, v in changes.items():
        if v is None: d.pop(k, None)
        else: d[k] = v
    return d
image = {"DeviceNode": "/dev/loop7", "DeviceIdentifier": "loop7", "WholeDisk": True, "VirtualOrPhysical": "Virtual",
         "BusProtocol": "Disk Image", "IOKitSize": 41943040, "WritableMedia": False, "Mounted": False}
def image_but(**changes):
    d = dict(image)
    for k, v in changes.items():
        if v is None: d.pop(k, None)
        else: d[k] = v
    return d
cases = {
    "mounted": info, "mounted_bin": info,
    "unmounted_empty": but(MountPoint=""), "unmounted": but(MountPoint=None),
    "no_type": but(FilesystemType=None), "empty_type": but(FilesystemType=""),
    "ufs": but(FilesystemType="ufs"), "msdos_upper": but(FilesystemType="MSDOS", MountPoint=None),
    "ntfs_no_uuid": but(FilesystemType="ntfs", VolumeUUID=None, MountPoint=None),
    "hfs_no_uuid": but(FilesystemType="hfs", VolumeUUID=None, MountPoint=None),
    "empty_uuid": but(VolumeUUID="", MountPoint=None),
    "type_number": but(FilesystemType=4), "mount_number": but(MountPoint=1),
    "other_node": but(DeviceNode="/dev/loop7p3"), "array": [info],
    "image": image, "image_bin": image, "image_unmarked": image_but(Mounted=None),
    "image_writable": image_but(WritableMedia=True), "image_no_writable": image_but(WritableMedia=None),
    "image_writable_number": image_but(WritableMedia=0), "image_mounted": image_but(Mounted=True),
    "image_mounted_number": image_but(Mounted=0), "image_whole_number": image_but(WholeDisk=1),
    "image_physical": image_but(VirtualOrPhysical="Physical"), "image_bus": image_but(BusProtocol="USB"),
    "image_size_text": image_but(IOKitSize="41943040"), "image_size_zero": image_but(IOKitSize=0),
    "image_size_negative": image_but(IOKitSize=-41943040), "image_size_real": image_but(IOKitSize=41943040.0),
    "image_identifier": image_but(DeviceIdentifier="loop8"),
}
def disk(name, content="", parts=None, **more):
    d = {"DeviceIdentifier": name, "Content": content, "Size": 1024}
    if parts is not None: d["Partitions"] = parts
    d.update(more)
    return d
def part(name, content="Microsoft Basic Data"): return {"DeviceIdentifier": name, "Content": content}
def listing(*entries): return {"AllDisks": [], "AllDisksAndPartitions": list(entries)}
apfs_disk = disk("loop5", "GUID_partition_scheme", [part("loop5p1", "EFI"), part("loop5p2", "Apple_APFS")])
container = {"DeviceIdentifier": "loop6", "APFSPhysicalStores": [{"DeviceIdentifier": "loop5p2"}],
             "APFSVolumes": [{"DeviceIdentifier": "loop6p1"}, {"DeviceIdentifier": "loop6p2"}]}
foreign = {"DeviceIdentifier": "loop7", "APFSPhysicalStores": [{"DeviceIdentifier": "loop9p1"}], "APFSVolumes": "x"}
cases.update({
    "list_plain": listing(disk("loop4"), disk("loop5", "ext4")), "list_plain_bin": listing(disk("loop5", "ext4")),
    "list_efi_whole": listing(disk("loop5", "EFI")),
    "list_parts": listing(disk("loop5", "GUID_partition_scheme",
                               [part("loop5p1", "EFI"), part("loop5p2"), part("loop5p10", "Linux Filesystem")])),
    "list_foreign_part": listing(disk("loop5", "", [part("loop50p1")])),
    "list_unnumbered_part": listing(disk("loop5", "", [part("loop5p")])),
    "list_repeated_part": listing(disk("loop5", "", [part("loop5p2"), part("loop5p2")])),
    "list_empty_part": listing(disk("loop5", "", [{}])),
    "list_part_number": listing(disk("loop5", "", [{"DeviceIdentifier": 2}])),
    "list_parts_text": listing(disk("loop5", "", "loop5p1")),
    "list_two_wholes": listing(disk("loop5"), disk("loop5")),
    "list_other_disk": listing(disk("loop4")),
    "list_not_dicts": {"AllDisksAndPartitions": ["loop5"]},
    "list_array": [disk("loop5")],
    "list_apfs": listing(apfs_disk, container, foreign),
    "list_apfs_pending": listing(apfs_disk, foreign),
    "list_apfs_bad_volume": listing(apfs_disk, dict(container, APFSVolumes=[{"DeviceIdentifier": "loop8p1"}])),
    "list_apfs_repeated_volume": listing(apfs_disk, dict(container, APFSVolumes=[{"DeviceIdentifier": "loop6p1"}] * 2)),
    "list_apfs_self": listing(apfs_disk, dict(container, DeviceIdentifier="loop5")),
    "list_apfs_volumes_text": listing(apfs_disk, dict(container, APFSVolumes="loop6p1")),
})
for name, value in cases.items():
    fmt = plistlib.FMT_BINARY if name.endswith("_bin") else plistlib.FMT_XML
    print(name, base64.b64encode(plistlib.dumps(value, fmt=fmt)).decode())
)PY";

Bytes decodeBase64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    Bytes out;
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        const auto index = alphabet.find(c);
        if (index == std::string::npos) continue;
        buffer = (buffer << 6) | uint32_t(index);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(uint8_t(buffer >> bits));
        }
    }
    return out;
}

const std::map<std::string, Bytes>& descriptions() {
    static const std::map<std::string, Bytes> all = [] {
        std::map<std::string, Bytes> found;
        tessarine::testing::TemporaryFolder folder;
        const std::string script = folder.file("descriptions.py");
        std::ofstream(script) << kDescriptions;
        int status = 0;
        std::istringstream lines(tessarine::testing::run("python3 " + script, &status));
        std::string name, encoded;
        while (lines >> name >> encoded) found[name] = decodeBase64(encoded);
        return found;
    }();
    return all;
}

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

std::string skipReason() {
    if (!tessarine::testing::programExists("python3")) return "needs python3";
    return {};
}

TEST(NativeDiskInventory, FileSystemOfADevice) {
    if (auto reason = skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    ASSERT_FALSE(descriptions().empty());
    using Expected = std::variant<int, std::optional<inventory::FileSystem>>;
    struct Case {
        const char* name;
        const char* device;
        bool allowMounted;
        Expected expected;
    };
    const inventory::FileSystem ext4{"ext4", "0c9d-11", std::nullopt};
    const Case cases[] = {
        {"mounted", "/dev/loop7p2", true, inventory::FileSystem{"ext4", "0c9d-11", "/mnt/x"}},
        {"mounted_bin", "/dev/loop7p2", true, inventory::FileSystem{"ext4", "0c9d-11", "/mnt/x"}},
        {"mounted", "/dev/loop7p2", false, EBUSY},
        {"unmounted_empty", "/dev/loop7p2", false, ext4},
        {"unmounted", "/dev/loop7p2", false, ext4},
        {"no_type", "/dev/loop7p2", false, std::nullopt},
        {"empty_type", "/dev/loop7p2", false, std::nullopt},
        {"ufs", "/dev/loop7p2", true, ENOTSUP},
        {"msdos_upper", "/dev/loop7p2", false, inventory::FileSystem{"MSDOS", "0c9d-11", std::nullopt}},
        {"ntfs_no_uuid", "/dev/loop7p2", false, inventory::FileSystem{"ntfs", std::nullopt, std::nullopt}},
        {"hfs_no_uuid", "/dev/loop7p2", false, ESTALE},
        {"empty_uuid", "/dev/loop7p2", false, ESTALE},
        {"type_number", "/dev/loop7p2", true, ESTALE},
        {"mount_number", "/dev/loop7p2", true, ESTALE},
        {"other_node", "/dev/loop7p2", true, ESTALE},
        {"array", "/dev/loop7p2", true, ESTALE},
        // Names that are no loop device or partition fail before parsing.
        {"mounted", "/dev/loop7p2p1", true, ESTALE},
        {"mounted", "loop7p2", true, ESTALE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.device);
        const Bytes& data = descriptions().at(c.name);
        if (auto* code = std::get_if<int>(&c.expected)) {
            EXPECT_EQ(refusal([&] { inventory::fileSystem(data, c.device, c.allowMounted); }), *code);
        } else {
            EXPECT_EQ(inventory::fileSystem(data, c.device, c.allowMounted),
                      std::get<std::optional<inventory::FileSystem>>(c.expected));
        }
    }
    // Too large a description is refused before parsing; bytes that are no
    // property list come back as the parser's error.
    Bytes large(1'048'577, ' ');
    EXPECT_EQ(refusal([&] { inventory::fileSystem(large, "/dev/loop7p2", true); }), ESTALE);
    EXPECT_EQ(refusal([&] { inventory::validateSourceImage(large, "/dev/loop7", 1, false); }), ESTALE);
    const std::string garbage = "no property list";
    try {
        inventory::fileSystem(Bytes(garbage.begin(), garbage.end()), "/dev/loop7p2", true);
        ADD_FAILURE() << "garbage parsed";
    } catch (const tessarine::PlatformError& error) {
        EXPECT_EQ(error.errorDomain(), inventory::kPropertyListErrorDomain);
    }
}

TEST(NativeDiskInventory, CandidatesOfAnImage) {
    if (auto reason = skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    using Names = std::vector<std::string>;
    using Expected = std::variant<int, Names>;
    struct Case {
        const char* name;
        const char* device;
        bool complete;
        Expected expected;
    };
    const Case cases[] = {
        {"list_plain", "/dev/loop5", true, Names{"loop5"}},
        {"list_plain_bin", "/dev/loop5", true, Names{"loop5"}},
        {"list_efi_whole", "/dev/loop5", true, Names{}},
        // Whole texts sort: p10 before p2.
        {"list_parts", "/dev/loop5", true, Names{"loop5", "loop5p10", "loop5p2"}},
        {"list_foreign_part", "/dev/loop5", false, EINVAL},
        {"list_unnumbered_part", "/dev/loop5", false, EINVAL},
        {"list_repeated_part", "/dev/loop5", false, EINVAL},
        {"list_empty_part", "/dev/loop5", false, EINVAL},
        {"list_part_number", "/dev/loop5", false, EINVAL},
        {"list_parts_text", "/dev/loop5", false, EINVAL},
        {"list_two_wholes", "/dev/loop5", false, EINVAL},
        {"list_other_disk", "/dev/loop5", false, EINVAL},
        {"list_not_dicts", "/dev/loop5", false, EINVAL},
        {"list_array", "/dev/loop5", false, EINVAL},
        // The container on the image's partition counts; the one on another
        // disk is passed over even though it is malformed.
        {"list_apfs", "/dev/loop5", true, Names{"loop5", "loop5p2", "loop6p1", "loop6p2"}},
        {"list_apfs_pending", "/dev/loop5", true, EAGAIN},
        {"list_apfs_pending", "/dev/loop5", false, Names{"loop5", "loop5p2"}},
        {"list_apfs_bad_volume", "/dev/loop5", false, EINVAL},
        {"list_apfs_repeated_volume", "/dev/loop5", false, EINVAL},
        {"list_apfs_self", "/dev/loop5", false, EINVAL},
        {"list_apfs_volumes_text", "/dev/loop5", false, EINVAL},
        {"list_plain", "/dev/loop5p1", false, EINVAL},
        {"list_plain", "loop5", false, EINVAL},
        {"list_plain", "/dev/disk5", false, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.device);
        const Bytes& data = descriptions().at(c.name);
        if (auto* code = std::get_if<int>(&c.expected))
            EXPECT_EQ(refusal([&] { inventory::candidates(data, c.device, c.complete); }), *code);
        else
            EXPECT_EQ(inventory::candidates(data, c.device, c.complete), std::get<Names>(c.expected));
    }
    // The listing may be ten times the size of a device description.
    Bytes padded = descriptions().at("list_plain");
    padded.resize(padded.size() + 1'048'576 * 2, '\n');
    EXPECT_EQ(inventory::candidates(padded, "/dev/loop5", true), Names{"loop5"});
    EXPECT_EQ(refusal([&] { inventory::candidates(Bytes(10'485'761, ' '), "/dev/loop5", true); }), EINVAL);
}

TEST(NativeDiskInventory, SourceImageValidation) {
    if (auto reason = skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    constexpr uint64_t kLength = 41943040;
    struct Case {
        const char* name;
        const char* device;
        uint64_t length;
        bool writable;
        int code;
    };
    const Case cases[] = {
        {"image", "/dev/loop7", kLength, false, 0},
        {"image_bin", "/dev/loop7", kLength, false, 0},
        {"image_unmarked", "/dev/loop7", kLength, false, 0},
        {"image", "/dev/loop7", kLength, true, EROFS},
        {"image_writable", "/dev/loop7", kLength, true, 0},
        {"image_no_writable", "/dev/loop7", kLength, false, EROFS},
        {"image_writable_number", "/dev/loop7", kLength, false, EROFS},
        {"image_mounted", "/dev/loop7", kLength, false, EBUSY},
        {"image_mounted_number", "/dev/loop7", kLength, false, ESTALE},
        {"image_whole_number", "/dev/loop7", kLength, false, ESTALE},
        {"image_physical", "/dev/loop7", kLength, false, ESTALE},
        {"image_bus", "/dev/loop7", kLength, false, ESTALE},
        {"image_size_text", "/dev/loop7", kLength, false, ESTALE},
        {"image_size_zero", "/dev/loop7", 0, false, ESTALE},
        {"image_size_negative", "/dev/loop7", kLength, false, ESTALE},
        {"image_size_real", "/dev/loop7", kLength, false, ESTALE},
        {"image_identifier", "/dev/loop7", kLength, false, ESTALE},
        {"image", "/dev/loop7", kLength + 512, false, ESTALE},
        {"image", "/dev/loop7p1", kLength, false, ESTALE},
        {"image", "loop7", kLength, false, ESTALE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.device + " " + std::to_string(c.length));
        EXPECT_EQ(
            refusal([&] { inventory::validateSourceImage(descriptions().at(c.name), c.device, c.length, c.writable); }),
            c.code);
    }
}

}  // namespace
