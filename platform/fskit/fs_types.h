#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tessarine::fskit {

// A name in a volume: the bytes the kernel gives, with a text form when they
// are valid UTF-8.
class FileName {
public:
    FileName() = default;
    static FileName fromString(std::string_view text) { return FileName(std::string(text)); }
    static FileName fromBytes(std::string_view bytes) { return FileName(std::string(bytes)); }

    const std::string& bytes() const noexcept { return bytes_; }
    // The text, or nothing when the bytes are not valid UTF-8.
    std::optional<std::string> string() const;
    // The text in quotes for log lines, or the bytes in hexadecimal when they
    // are not text.
    std::string debugDescription() const;

    friend bool operator==(const FileName&, const FileName&) = default;

private:
    explicit FileName(std::string bytes) : bytes_(std::move(bytes)) {}
    std::string bytes_;
};

bool isValidUTF8(std::string_view bytes) noexcept;

// A 128-bit identifier of a volume or a container.
struct FSUuid {
    std::array<uint8_t, 16> bytes{};
    std::string text() const;  // upper-case with hyphens
    friend bool operator==(const FSUuid&, const FSUuid&) = default;
};
using VolumeIdentifier = FSUuid;
using ContainerIdentifier = FSUuid;

// Item identifiers: 1 is the parent of the root, 2 the root.
using ItemIdentifier = uint64_t;
inline constexpr ItemIdentifier kParentOfRootIdentifier = 1;
inline constexpr ItemIdentifier kRootDirectoryIdentifier = 2;

enum class ItemType : uint8_t {
    unknown = 0,
    file = 1,
    directory = 2,
    symlink = 3,
    fifo = 4,
    charDevice = 5,
    blockDevice = 6,
    socket = 7
};

// Attribute bits: which attributes an attribute set holds, a request wants or
// a change sets.
inline constexpr uint64_t kAttributeType = 1;
inline constexpr uint64_t kAttributeMode = 2;
inline constexpr uint64_t kAttributeLinkCount = 4;
inline constexpr uint64_t kAttributeUID = 8;
inline constexpr uint64_t kAttributeGID = 16;
inline constexpr uint64_t kAttributeFlags = 32;
inline constexpr uint64_t kAttributeSize = 64;
inline constexpr uint64_t kAttributeAllocSize = 128;
inline constexpr uint64_t kAttributeFileID = 256;
inline constexpr uint64_t kAttributeParentID = 512;
inline constexpr uint64_t kAttributeAccessTime = 1024;
inline constexpr uint64_t kAttributeModifyTime = 2048;
inline constexpr uint64_t kAttributeChangeTime = 4096;
inline constexpr uint64_t kAttributeBirthTime = 8192;
inline constexpr uint64_t kAttributeInhibitKernelOffloadedIO = 16384;
inline constexpr uint64_t kAllItemAttributes = 32767;

// The hidden-file flag of the item flags.
inline constexpr uint32_t kHiddenFileFlag = 0x8000;
inline constexpr uint32_t kImmutableFileFlag = 0x2;

// An item's attributes; `valid` says which fields hold a value. Setters mark
// their attribute valid.
struct ItemAttributes {
    uint64_t valid = 0;
    ItemType type = ItemType::unknown;
    uint32_t mode = 0;  // permission bits only
    uint32_t linkCount = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint32_t flags = 0;
    uint64_t size = 0;
    uint64_t allocSize = 0;
    ItemIdentifier fileID = 0;
    ItemIdentifier parentID = 0;
    timespec accessTime{};
    timespec modifyTime{};
    timespec changeTime{};
    timespec birthTime{};
    bool inhibitKernelOffloadedIO = false;

    bool isValid(uint64_t attribute) const noexcept { return (valid & attribute) == attribute; }
    void setType(ItemType v) { type = v, valid |= kAttributeType; }
    void setMode(uint32_t v) { mode = v, valid |= kAttributeMode; }
    void setLinkCount(uint32_t v) { linkCount = v, valid |= kAttributeLinkCount; }
    void setUID(uint32_t v) { uid = v, valid |= kAttributeUID; }
    void setGID(uint32_t v) { gid = v, valid |= kAttributeGID; }
    void setFlags(uint32_t v) { flags = v, valid |= kAttributeFlags; }
    void setSize(uint64_t v) { size = v, valid |= kAttributeSize; }
    void setAllocSize(uint64_t v) { allocSize = v, valid |= kAttributeAllocSize; }
    void setFileID(ItemIdentifier v) { fileID = v, valid |= kAttributeFileID; }
    void setParentID(ItemIdentifier v) { parentID = v, valid |= kAttributeParentID; }
    void setAccessTime(timespec v) { accessTime = v, valid |= kAttributeAccessTime; }
    void setModifyTime(timespec v) { modifyTime = v, valid |= kAttributeModifyTime; }
    void setChangeTime(timespec v) { changeTime = v, valid |= kAttributeChangeTime; }
    void setBirthTime(timespec v) { birthTime = v, valid |= kAttributeBirthTime; }
    void setInhibitKernelOffloadedIO(bool v) {
        inhibitKernelOffloadedIO = v, valid |= kAttributeInhibitKernelOffloadedIO;
    }
};

// Which attributes a caller wants.
struct GetAttributesRequest {
    uint64_t wantedAttributes = kAllItemAttributes;
    bool isAttributeWanted(uint64_t attribute) const noexcept { return (wantedAttributes & attribute) != 0; }
};

// A change of attributes: the valid attributes are to be set.
using SetAttributesRequest = ItemAttributes;

// Directory enumeration.
using DirectoryCookie = uint64_t;
using DirectoryVerifier = uint64_t;
inline constexpr DirectoryCookie kDirectoryCookieInitial = 0;
inline constexpr DirectoryVerifier kDirectoryVerifierInitial = 0;

// Takes directory entries until it is full. Valid until the enumeration's
// reply; entries are taken in order.
class DirectoryEntryPacker {
public:
    virtual ~DirectoryEntryPacker() = default;
    // False when the entry does not fit: the enumeration replies now, and the
    // next call starts at this entry's cookie.
    virtual bool packEntry(const FileName& name, ItemType type, ItemIdentifier itemID, DirectoryCookie nextCookie,
                           const ItemAttributes* attributes) = 0;
};

// Volume statistics, as statfs answers them.
struct StatFSResult {
    uint64_t blockSize = 0;
    uint64_t ioSize = 0;
    uint64_t totalBlocks = 0;
    uint64_t availableBlocks = 0;
    uint64_t freeBlocks = 0;
    uint64_t totalFiles = 0;
    uint64_t freeFiles = 0;
    // The volume's own type name. Linux's statfs has no field for a name, and
    // the mount table types every volume of the host fuse.tessarine, so the
    // name stays in this answer.
    std::string fileSystemTypeName;
};

// Mount options a volume asks for.
inline constexpr uint32_t kMountOptionReadOnly = 1;

// Open modes of an item.
using OpenModes = uint32_t;
inline constexpr OpenModes kOpenModeRead = 1;
inline constexpr OpenModes kOpenModeWrite = 2;

// The kernel data cache a caller asks for, and the coherency a volume grants:
// 0 no kernel cache (every read and write reaches the volume), 1 the kernel
// may keep file data.
using DataCacheMode = int64_t;
using KernelCacheCoherency = int64_t;
struct OpenItemResult {
    KernelCacheCoherency grantedCoherency = 0;
};
struct UpgradeItemResult {
    KernelCacheCoherency grantedCoherency = 0;
};

// Flags of a synchronize request.
using SyncFlags = int64_t;
inline constexpr SyncFlags kSyncFlagWait = 1;
inline constexpr SyncFlags kSyncFlagDataOnly = 2;

// The answer to a probe.
struct ProbeResult {
    enum class Kind { notRecognized, recognized, usableButLimited, usable };
    Kind kind = Kind::notRecognized;
    std::string name;
    ContainerIdentifier containerIdentifier;

    static ProbeResult notRecognized() { return {}; }
    static ProbeResult usable(std::string name, ContainerIdentifier identifier) {
        return {Kind::usable, std::move(name), identifier};
    }
};

}  // namespace tessarine::fskit
