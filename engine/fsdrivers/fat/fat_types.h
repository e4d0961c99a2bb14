#pragma once

#include <pthread.h>
#include <cstdint>
#include <unordered_set>

#include "engine/crypto/base/byte_order.h"
#include "engine/fsdrivers/fat/fat_name_index.h"

class cFATClusterCache;

// Result of every FAT/exFAT driver operation.
enum FATRESULT : int {
    FAT_OK = 0,
    FAT_DISK_ERROR = 1,
    FAT_INTERNAL_ERROR = 2,
    FAT_NOT_READY = 3,
    FAT_NO_FILE = 4,
    FAT_NO_PATH = 5,
    FAT_INVALID_NAME = 6,
    FAT_DENIED = 7,
    FAT_EXISTS = 8,
    FAT_INVALID_OBJECT = 9,
    FAT_WRITE_PROTECTED = 10,
    FAT_INVALID_DRIVE = 11,
    FAT_NOT_REGISTERED = 12,
    FAT_NO_FILESYSTEM = 13,
    FAT_FORMAT_ABORTED = 14,
    FAT_LOCK_FAILED = 15,
    FAT_LOCKED = 16,
    FAT_NO_MEMORY = 17,
    FAT_TOO_MANY_OPEN = 18,
    FAT_INVALID_PARAMETER = 19,
};

// Volume types of FATFS::fsType.
constexpr uint8_t FS_NONE = 0;
constexpr uint8_t FS_FAT12 = 1;
constexpr uint8_t FS_FAT16 = 2;
constexpr uint8_t FS_FAT32 = 3;
constexpr uint8_t FS_EXFAT = 4;

constexpr uint32_t kFatSectorSize = 512;
constexpr uint64_t kNoWindowSector = ~0ULL;
constexpr uint32_t kFatUnknown = 0xFFFFFFFF;  // lastCluster / freeClusters not known
constexpr uint8_t kFsInfoDisabled = 0x80;
constexpr uint8_t kFsInfoChanged = 0x01;

// Open modes a caller may pass to the file operations.
constexpr uint8_t FAT_READ = 0x01;
constexpr uint8_t FAT_WRITE = 0x02;
constexpr uint8_t FAT_OPEN_EXISTING = 0x00;
constexpr uint8_t FAT_CREATE_NEW = 0x04;
constexpr uint8_t FAT_CREATE_ALWAYS = 0x08;
constexpr uint8_t FAT_OPEN_ALWAYS = 0x10;
constexpr uint8_t FAT_OPEN_APPEND = 0x30;
// Modes that change the volume (the volume search refuses them on a write-protected disk).
constexpr uint8_t kFatWritingModes = FAT_WRITE | FAT_CREATE_NEW | FAT_CREATE_ALWAYS | FAT_OPEN_ALWAYS | 0x20;

// Work buffers lent to the volume for one operation.
constexpr unsigned kFatNameUnits = 256;
constexpr unsigned kFatEntrySetBytes = 608;
constexpr unsigned kFatWorkBytes = kFatNameUnits * 2 + kFatEntrySetBytes;

// A registered FAT12/16/32 or exFAT volume.
struct FATFS {
    uint8_t fsType = FS_NONE;
    uint8_t drive = 0;
    uint8_t fatCount = 0;
    uint8_t windowDirty = 0;
    uint8_t fsInfoFlags = 0;
    uint16_t mountId = 0;
    uint16_t rootEntryCount = 0;
    uint16_t clusterSectors = 0;
    uint16_t* nameBuffer = nullptr;
    uint8_t* entrySetBuffer = nullptr;
    pthread_mutex_t* lock = nullptr;
    uint32_t lastCluster = 0;
    uint32_t freeClusters = 0;
    uint32_t fatEntryCount = 0;
    uint32_t fatSectors = 0;
    uint64_t volumeStart = 0;
    uint64_t fatStart = 0;
    uint64_t rootStart = 0;
    uint64_t dataStart = 0;
    uint64_t bitmapStart = 0;
    uint64_t windowSector = kNoWindowSector;
    uint8_t window[kFatSectorSize] = {};
    uint8_t* fatMirror = nullptr;
    cFATClusterCache* clusterCache = nullptr;
    // Places of the damage logged since the mount (each is logged once).
    std::unordered_set<uint64_t> reportedDamage;
    FatNameIndexes nameIndexes;  // emptied at every mount and every write
};

// exFAT chain states of FATOBJECT::chainState.
constexpr uint8_t kChainInFat = 0;
constexpr uint8_t kChainContiguous = 2;
constexpr uint8_t kChainFragmenting = 3;
constexpr uint8_t kChainSizeChanged = 4;  // directory grew; its entry's size must be rewritten

// The identity of an open file or directory.
struct FATOBJECT {
    FATFS* volume = nullptr;
    uint16_t mountId = 0;
    uint8_t attributes = 0;
    uint8_t chainState = 0;
    uint32_t firstCluster = 0;
    uint64_t size = 0;
    uint32_t contiguousClusters = 0;
    uint32_t lastFragmentClusters = 0;
    uint32_t parentCluster = 0;
    uint32_t parentSize = 0;
    uint32_t parentOffset = 0;
    uint32_t tableSlot = 0;
};

// Flags of FATDIR::shortName[11].
constexpr uint8_t NS_LOSSY = 0x01;
constexpr uint8_t NS_LONG_NEEDED = 0x02;
constexpr uint8_t NS_LAST = 0x04;
constexpr uint8_t NS_BODY_LOWER = 0x08;
constexpr uint8_t NS_EXT_LOWER = 0x10;
constexpr uint8_t NS_SHORT_ONLY = 0x40;
constexpr uint8_t NS_NO_NAME = 0x80;
constexpr uint32_t kNoSetOffset = 0xFFFFFFFF;

// A directory scan: the directory's identity and the current position.
// (Named FATDIR so that it never meets the C library's DIR.)
struct FATDIR : FATOBJECT {
    uint32_t entryOffset = 0;
    uint32_t cluster = 0;
    uint64_t sector = 0;
    uint8_t* entry = nullptr;
    uint8_t shortName[12] = {};
    uint32_t setOffset = kNoSetOffset;
    uint64_t setSector = 0;  // exFAT: the sector of the entry set's first entry
    // exFAT: the entry set found fails its checksum or misses entries; it is
    // listed, but nothing it records is trusted.
    bool damaged = false;
    uint8_t setEntries = 0;  // exFAT: the entries of the set loaded
};

// What a directory entry says about its object.
struct FATFILEINFO {
    uint64_t fileSize = 0;
    uint16_t fileDate = 0;
    uint16_t fileTime = 0;
    uint8_t attributes = 0;
    bool damaged = false;  // see FATDIR::damaged
    // The item's number: a directory's first cluster, else 2^32 plus the
    // index of its directory entry on the volume (see fatItemIdentity).
    uint64_t identity = 0;
    uint16_t altName[13] = {};
    uint16_t longName[kFatNameUnits] = {};
};

// Directory entry attribute bits.
constexpr uint8_t AM_READONLY = 0x01;
constexpr uint8_t AM_HIDDEN = 0x02;
constexpr uint8_t AM_SYSTEM = 0x04;
constexpr uint8_t AM_VOLUME = 0x08;
constexpr uint8_t AM_LONG_NAME = 0x0F;
constexpr uint8_t AM_DIRECTORY = 0x10;
constexpr uint8_t AM_ARCHIVE = 0x20;

// Little-endian field access (engine/crypto/base/byte_order.h).
inline uint16_t ld16(const uint8_t* p) { return load_le16(p); }
inline uint32_t ld32(const uint8_t* p) { return load_le32(p); }
inline uint64_t ld64(const uint8_t* p) { return load_le64(p); }
inline void st16(uint8_t* p, uint16_t v) { store_le16(p, v); }
inline void st32(uint8_t* p, uint32_t v) { store_le32(p, v); }
inline void st64(uint8_t* p, uint64_t v) { store_le64(p, v); }

inline bool isExfat(const FATFS* fs) { return fs->fsType == FS_EXFAT; }
