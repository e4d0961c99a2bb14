#include "engine/fsdrivers/fat/fat_directory.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/crypto/base/engine_log.h"
#include "engine/fsdrivers/fat/fat_cache.h"
#include "engine/fsdrivers/fat/fat_chain.h"
#include "engine/fsdrivers/fat/fat_charset.h"
#include "engine/fsdrivers/fat/fat_damage_report.h"
#include "engine/fsdrivers/fat/fat_disk.h"
#include "engine/fsdrivers/fat/fat_file_entry.h"
#include "engine/fsdrivers/fat/fat_names.h"

namespace {

constexpr uint32_t kEntryBytes = 32;
constexpr uint8_t kDeleted = 0xE5;
constexpr uint8_t kLongLast = 0x40;
// Places of the 13 name units in a long-name entry.
constexpr uint8_t kLongNameOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

constexpr uint8_t kExfatFile = 0x85;
constexpr uint8_t kExfatStream = 0xC0;
constexpr uint8_t kExfatName = 0xC1;
constexpr unsigned kExfatMaxSetEntries = kFatEntrySetBytes / kEntryBytes;

// On a volume nothing writes to, a directory sector the window does not hold
// brings its whole cluster into the cluster cache: every walk to a file reads
// the entries of the same few directories (the root's among them, which no
// listing reads ahead), and each would otherwise cost a read of the disk.
void keepDirectoryCluster(FATFS* fs, uint64_t sector) {
    if (sector == fs->windowSector || sector < fs->dataStart || !(fatdisk_status(fs->drive) & STA_PROTECT)) return;
    if (!fs->clusterCache || fatcache_lookup(fs, sector)) return;
    const uint64_t cluster = (sector - fs->dataStart) / fs->clusterSectors + 2;
    if (cluster >= fs->fatEntryCount) return;
    // A failed read is left to the window's own, which reports it.
    (void)fatcache_fill(fs, static_cast<uint32_t>(cluster), 1);
}

FATRESULT loadEntry(FATDIR* directory) {
    keepDirectoryCluster(directory->volume, directory->sector);
    return fatLoadWindow(directory->volume, directory->sector);
}

// The root directory's first cluster; 0 for the FAT12/16 root, which has none.
// A directory entry's cluster 0 also stands for the root.
uint32_t rootCluster(const FATFS* fs) { return fs->fsType >= FS_FAT32 ? static_cast<uint32_t>(fs->rootStart) : 0; }

// Compares a long-name entry's 13 units with its place in the searched name.
bool matchLongPart(const uint16_t* name, const uint8_t* entry) {
    if (ld16(entry + 26) != 0) return false;
    unsigned i = ((entry[0] & 0x3F) - 1u) * 13;
    uint16_t previous = 1;
    for (uint8_t offset : kLongNameOffsets) {
        uint16_t unit = ld16(entry + offset);
        if (previous != 0) {
            if (i >= kFatNameUnits || fatUpcase(unit) != fatUpcase(name[i++])) return false;
            previous = unit;
        } else if (unit != 0xFFFF) {
            return false;
        }
    }
    return !((entry[0] & kLongLast) && previous != 0 && i < kFatNameUnits && name[i]);
}

// Takes a long-name entry's units into their place in name.
bool pickLongPart(uint16_t* name, const uint8_t* entry) {
    if (ld16(entry + 26) != 0) return false;
    unsigned i = ((entry[0] & 0x3F) - 1u) * 13;
    uint16_t previous = 1;
    for (uint8_t offset : kLongNameOffsets) {
        uint16_t unit = ld16(entry + offset);
        if (previous != 0) {
            if (i >= kFatNameUnits) return false;
            name[i++] = previous = unit;
        } else if (unit != 0xFFFF) {
            return false;
        }
    }
    if ((entry[0] & kLongLast) && previous != 0) {
        if (i >= kFatNameUnits) return false;
        name[i] = 0;
    }
    return true;
}

void putLongPart(const uint16_t* name, uint8_t* entry, uint8_t order, uint8_t checksum) {
    entry[13] = checksum;
    entry[11] = AM_LONG_NAME;
    entry[12] = 0;
    st16(entry + 26, 0);
    unsigned i = (order - 1u) * 13;
    uint16_t unit = 0;
    unsigned s = 0;
    do {
        if (unit != 0xFFFF) unit = name[i++];
        st16(entry + kLongNameOffsets[s], unit);
        if (unit == 0) unit = 0xFFFF;
    } while (++s < 13);
    if (unit == 0xFFFF || !name[i]) order |= kLongLast;
    entry[0] = order;
}

// The short name of an entry as a listing shows it ("BODY.EXT"). The bytes
// carry no code page. Every writer upper-cases short names, so a name stored
// in code page 850 (mtools, Linux, Western systems) reads there as capitals,
// digits and symbols only; a name that reads in 850 with a lower-case letter
// or a box-drawing character (how the lead bytes of code page 932, which our
// writer uses, read there) is taken in 932 when its bytes form 932
// characters. What both read as capitals (half-width katakana against
// Latin-1 capitals) stays 850, as mdir shows it. Answers the length, 0 when
// no table converts the name, where the extension starts (length + 1
// without) and which table converted it.
enum class ShortNameTable { cp850, cp932 };

// The name's characters in one table, 0 when a byte has no form there.
unsigned decodeShortNameIn(ShortNameTable table, const uint8_t* entry, uint16_t* out, unsigned* extensionStart) {
    unsigned j = 0;
    unsigned extension = 0;
    for (unsigned i = 0; i < 11; ++i) {
        uint16_t code = entry[i];
        if (code == ' ') continue;
        if (code == 0x05) code = 0xE5;
        if (i == 8) {
            out[j++] = '.';
            extension = j;
        }
        uint16_t unit = 0;
        if (code < 0x20) {
            // A control character: no path can hold it, so no table gives it a form.
        } else if (table == ShortNameTable::cp932) {
            if (fatIsCp932Lead(static_cast<uint8_t>(code)) && i != 7 && i != 10 && fatIsCp932Trail(entry[i + 1]))
                code = static_cast<uint16_t>(code << 8 | entry[++i]);
            unit = fatCp932ToUnicode(code);
        } else {
            unit = fatCp850ToUnicode(static_cast<uint8_t>(code));
        }
        if (unit == 0) return 0;
        out[j++] = unit;
    }
    out[j] = 0;
    *extensionStart = extension ? extension : j + 1;
    return j;
}

// Characters no short-name writer working in code page 850 stores.
bool foreignTo850(const uint16_t* name, unsigned length) {
    for (unsigned i = 0; i < length; ++i) {
        const uint16_t unit = name[i];
        if (unit >= 0x80 && (fatUpcase(unit) != unit || (unit >= 0x2500 && unit <= 0x25FF))) return true;
    }
    return false;
}

unsigned decodeShortName(const uint8_t* entry, uint16_t* out, unsigned* extensionStart,
                         ShortNameTable* used = nullptr) {
    ShortNameTable table = ShortNameTable::cp850;
    unsigned length = decodeShortNameIn(table, entry, out, extensionStart);
    if (length != 0 && foreignTo850(out, length)) {
        uint16_t japanese[13];
        unsigned japaneseExtension = 0;
        const unsigned japaneseLength = decodeShortNameIn(ShortNameTable::cp932, entry, japanese, &japaneseExtension);
        if (japaneseLength != 0) {
            std::memcpy(out, japanese, (japaneseLength + 1) * sizeof japanese[0]);
            *extensionStart = japaneseExtension;
            length = japaneseLength;
            table = ShortNameTable::cp932;
        }
    }
    if (length == 0) {
        out[0] = 0;
        *extensionStart = 1;
    }
    if (used) *used = table;
    return length;
}

// Whether the entry's short name, decoded as a listing shows it, is name
// (letter case aside), so that every listed short name opens by that name.
bool shortNameIs(const uint8_t* entry, const uint16_t* name) {
    uint16_t decoded[13];
    unsigned extensionStart = 0;
    const unsigned length = decodeShortName(entry, decoded, &extensionStart);
    if (length == 0) return false;
    for (unsigned i = 0; i <= length; ++i)
        if (fatUpcase(decoded[i]) != fatUpcase(name[i])) return false;
    return true;
}

// The lower-case flags of a short name lower what the code page it was
// decoded with has in both cases: code page 932 only ASCII letters (its
// double-byte characters have no case), code page 850 its Latin-1 capitals
// as well, as other systems show such names.
uint16_t lowerInTable(uint16_t unit, ShortNameTable table) {
    const bool ascii = unit >= 'A' && unit <= 'Z';
    const bool latin1 = table == ShortNameTable::cp850 && unit >= 0xC0 && unit <= 0xDE && unit != 0xD7;
    return ascii || latin1 ? static_cast<uint16_t>(unit + 0x20) : unit;
}

bool validUtf16(const uint16_t* name) {
    for (unsigned i = 0; name[i]; ++i) {
        if (i >= kFatNameUnits - 1) return false;
        if (name[i] >= 0xD800 && name[i] <= 0xDBFF) {
            if (!(name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF)) return false;
            ++i;
        } else if (name[i] >= 0xDC00 && name[i] <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// Finds n consecutive free entries, growing the directory as needed.
FATRESULT allocateEntries(FATDIR* directory, unsigned n) {
    FATFS* fs = directory->volume;
    FATRESULT result = fatDirPosition(directory, 0);
    unsigned run = 0;
    while (result == FAT_OK) {
        result = loadEntry(directory);
        if (result != FAT_OK) break;
        uint8_t first = directory->entry[0];
        bool free = isExfat(fs) ? !(first & 0x80) : (first == kDeleted || first == 0);
        if (free) {
            if (++run == n) return FAT_OK;
        } else {
            run = 0;
        }
        result = fatDirNext(directory, true);
    }
    return result == FAT_NO_FILE ? FAT_DENIED : result;
}

// The name an exFAT entry set in the work buffer lists under: its name
// entries' units up to the recorded length, or up to the first zero unit
// where a damaged set records none. Answers its length.
unsigned exfatSetName(const uint8_t* set, uint16_t* out) {
    const unsigned recorded = set[kEntryBytes + 3];
    const unsigned length = recorded ? recorded : kFatNameUnits - 1;
    unsigned i = 0;
    for (; i < length; ++i) {
        const unsigned entry = 2 + i / 15;
        if (entry >= kExfatMaxSetEntries || set[entry * kEntryBytes] != kExfatName) break;
        const uint16_t unit = ld16(set + entry * kEntryBytes + 2 + (i % 15) * 2);
        if (unit == 0) break;
        out[i] = unit;
    }
    out[i] = 0;
    return i;
}

void buildEntrySet(uint8_t* set, const uint16_t* name) {
    std::memset(set, 0, kFatEntrySetBytes);
    set[0] = kExfatFile;
    set[kEntryBytes] = kExfatStream;
    unsigned i = 2 * kEntryBytes, length = 0, nameEntries = 0;
    uint16_t unit = 1;
    do {
        set[i++] = kExfatName;
        set[i++] = 0;
        do {
            if (unit != 0 && (unit = name[length]) != 0) ++length;
            st16(set + i, unit);
            i += 2;
        } while (i % kEntryBytes != 0);
        ++nameEntries;
    } while (name[length]);
    set[kEntryBytes + 3] = static_cast<uint8_t>(length);
    st16(set + kEntryBytes + 4, fatExfatNameHash(name, length));
    set[1] = static_cast<uint8_t>(nameEntries + 1);
}

void reportDamagedSet(FATDIR* directory) {
    const uint64_t place = fatEntryPosition(directory);
    if (!fatFirstReport(directory->volume, place)) return;
    uint16_t name[kFatNameUnits];
    const unsigned length = exfatSetName(directory->volume->entrySetBuffer, name);
    ENGINE_LOG_ERROR("exFAT entry set at byte %llu fails its checks; '%s' is listed as damaged",
                     static_cast<unsigned long long>(place), fatLogText(name, length).c_str());
}

void reportUnreadableSet(FATDIR* directory) {
    const uint64_t place = fatEntryPosition(directory);
    if (fatFirstReport(directory->volume, place))
        ENGINE_LOG_ERROR("exFAT entry set at byte %llu has no readable name; it is left out of the listing",
                         static_cast<unsigned long long>(place));
}

}  // namespace

uint64_t fatEntryPosition(const FATDIR* directory) {
    if (isExfat(directory->volume))
        return directory->setSector * kFatSectorSize + directory->setOffset % kFatSectorSize;
    return directory->sector * kFatSectorSize + directory->entryOffset % kFatSectorSize;
}

uint64_t fatItemIdentity(const FATDIR* directory, uint8_t attributes, uint32_t firstCluster) {
    const FATFS* fs = directory->volume;
    if ((attributes & AM_DIRECTORY) && !directory->damaged) {
        const uint32_t cluster = firstCluster ? firstCluster : rootCluster(fs);
        if (cluster >= 2 && cluster < fs->fatEntryCount) return cluster;
    }
    return (1ULL << 32) + fatEntryPosition(directory) / kEntryBytes;
}

void fatAdviseFolder(const FATDIR* directory, const FATFILEINFO& info) {
    // Enough for the folders of a folder of some hundreds; a folder of many
    // thousands asks for no more than a few MiB ahead of the walk.
    constexpr uint32_t kAdvisedListingBytes = 32 * 1024;
    FATFS* fs = directory->volume;
    // A folder's identity is its first cluster (see fatItemIdentity).
    if (!(info.attributes & AM_DIRECTORY) || info.identity >= (1ULL << 32) || info.identity < 2) return;
    if (directory->entryOffset >= kAdvisedListingBytes || !(fatdisk_status(fs->drive) & STA_PROTECT)) return;
    const uint64_t sector = fs->dataStart + (info.identity - 2) * fs->clusterSectors;
    if (fs->clusterCache && fatcache_lookup(fs, sector)) return;
    fatdisk_advise(fs->drive, sector, fs->clusterSectors);
}

uint64_t fatDirectoryLimitBytes(const FATFS* fs) { return isExfat(fs) ? 256ULL << 20 : 65536ULL * kEntryBytes; }

uint32_t fatEntryCluster(const FATFS* fs, const uint8_t* entry) {
    uint32_t cluster = ld16(entry + 26);
    if (fs->fsType == FS_FAT32) cluster |= static_cast<uint32_t>(ld16(entry + 20)) << 16;
    return cluster;
}

void fatSetEntryCluster(const FATFS* fs, uint8_t* entry, uint32_t cluster) {
    st16(entry + 26, static_cast<uint16_t>(cluster));
    if (fs->fsType == FS_FAT32) st16(entry + 20, static_cast<uint16_t>(cluster >> 16));
}

FATRESULT fatDirPosition(FATDIR* directory, uint32_t offset) {
    FATFS* fs = directory->volume;
    if (offset % kEntryBytes || offset >= fatDirectoryLimitBytes(fs)) return FAT_INTERNAL_ERROR;
    directory->entryOffset = offset;
    uint32_t cluster = directory->firstCluster;
    if (cluster == 0 && fs->fsType >= FS_FAT32) cluster = static_cast<uint32_t>(fs->rootStart);
    uint64_t sector;
    if (cluster == 0) {
        if (offset / kEntryBytes >= fs->rootEntryCount) return FAT_INTERNAL_ERROR;
        sector = fs->rootStart;
    } else {
        uint32_t clusterBytes = fs->clusterSectors * kFatSectorSize;
        while (offset >= clusterBytes) {
            cluster = fatReadEntry(directory, cluster);
            if (cluster == kChainDiskError) return FAT_DISK_ERROR;
            if (cluster < 2 || cluster >= fs->fatEntryCount) return FAT_INTERNAL_ERROR;
            offset -= clusterBytes;
        }
        sector = fatClusterSector(fs, cluster);
        if (sector == 0) return FAT_INTERNAL_ERROR;
    }
    directory->cluster = cluster;
    directory->sector = sector + offset / kFatSectorSize;
    directory->entry = fs->window + offset % kFatSectorSize;
    return FAT_OK;
}

FATRESULT fatDirNext(FATDIR* directory, bool stretch) {
    FATFS* fs = directory->volume;
    uint32_t offset = directory->entryOffset + kEntryBytes;
    if (directory->sector == 0) return FAT_NO_FILE;
    if (offset >= fatDirectoryLimitBytes(fs)) {
        directory->sector = 0;
        return FAT_NO_FILE;
    }
    if (offset % kFatSectorSize == 0) {
        ++directory->sector;
        if (directory->cluster == 0) {
            if (offset / kEntryBytes >= fs->rootEntryCount) {
                directory->sector = 0;
                return FAT_NO_FILE;
            }
        } else if ((offset / kFatSectorSize) % fs->clusterSectors == 0) {
            uint32_t next = fatReadEntry(directory, directory->cluster);
            if (next <= 1) return FAT_INTERNAL_ERROR;
            if (next == kChainDiskError) return FAT_DISK_ERROR;
            if (next >= fs->fatEntryCount) {
                if (!stretch) {
                    directory->sector = 0;
                    return FAT_NO_FILE;
                }
                next = fatGrowChain(directory, directory->cluster);
                if (next == 0) return FAT_DENIED;
                if (next == kChainInvalid) return FAT_INTERNAL_ERROR;
                if (next == kChainDiskError) return FAT_DISK_ERROR;
                if (fatClearCluster(fs, next) != FAT_OK) return FAT_DISK_ERROR;
                if (isExfat(fs)) directory->chainState |= kChainSizeChanged;
            }
            directory->cluster = next;
            directory->sector = fatClusterSector(fs, next);
        }
    }
    directory->entryOffset = offset;
    directory->entry = fs->window + offset % kFatSectorSize;
    return FAT_OK;
}

FATRESULT fatLoadEntrySet(FATDIR* directory, bool checksum) {
    uint8_t* set = directory->volume->entrySetBuffer;
    directory->damaged = false;
    directory->setEntries = 0;
    FATRESULT result = loadEntry(directory);
    if (result != FAT_OK) return result;
    if (directory->entry[0] != kExfatFile) return FAT_INTERNAL_ERROR;
    const uint32_t start = directory->entryOffset;
    std::memset(set, 0, kFatEntrySetBytes);
    std::memcpy(set, directory->entry, kEntryBytes);
    // Entries are taken while each has the type its place asks for (the
    // stream, the names its length needs, then other secondary entries up to
    // the recorded count), so that a wrong count or a lost entry neither eats
    // the next set nor hides this set's name.
    const unsigned recorded = set[1] + 1u;
    unsigned loaded = 1, names = 0;
    bool overshot = false;
    while (loaded < kExfatMaxSetEntries && (loaded < recorded || loaded < 2 + names)) {
        result = fatDirNext(directory, false);
        if (result == FAT_OK) result = loadEntry(directory);
        if (result != FAT_OK && result != FAT_NO_FILE) return result;
        const uint8_t type = result == FAT_OK ? directory->entry[0] : 0;
        const bool fits = loaded == 1          ? type == kExfatStream
                          : loaded < 2 + names ? type == kExfatName
                                               : (type & 0xC0) == 0xC0;
        if (!fits) {
            overshot = true;
            break;
        }
        std::memcpy(set + loaded * kEntryBytes, directory->entry, kEntryBytes);
        if (loaded++ == 1) names = (set[kExfatNameLength] + 14u) / 15;
    }
    // The scan ends on the set's last entry, or on its first when no name can be read.
    uint16_t name[kFatNameUnits];
    if (loaded < 3 || exfatSetName(set, name) == 0) {
        result = fatDirPosition(directory, start);
        return result == FAT_OK ? FAT_NO_FILE : result;
    }
    if (overshot && (result = fatDirPosition(directory, start + (loaded - 1) * kEntryBytes)) != FAT_OK) return result;
    directory->setEntries = static_cast<uint8_t>(loaded);
    directory->damaged = loaded != recorded || names == 0 || loaded < 2 + names;
    if (checksum) fatCheckEntrySet(directory);
    return FAT_OK;
}

void fatCheckEntrySet(FATDIR* directory) {
    const uint8_t* set = directory->volume->entrySetBuffer;
    if (fatEntrySetChecksum(set, directory->setEntries) != ld16(set + 2)) directory->damaged = true;
}

FATRESULT fatStoreEntrySet(FATDIR* directory) {
    uint8_t* set = directory->volume->entrySetBuffer;
    unsigned entries = set[1] + 1u;
    if (entries < 3 || entries > kExfatMaxSetEntries) return FAT_INTERNAL_ERROR;
    st16(set + 2, fatEntrySetChecksum(set, entries));
    FATRESULT result = fatDirPosition(directory, directory->setOffset);
    for (unsigned i = 0; result == FAT_OK; ++i) {
        result = loadEntry(directory);
        if (result != FAT_OK) break;
        std::memcpy(directory->entry, set + i * kEntryBytes, kEntryBytes);
        directory->volume->windowDirty = 1;
        if (i + 1 == entries) break;
        result = fatDirNext(directory, false);
    }
    return result == FAT_NO_FILE ? FAT_INTERNAL_ERROR : result;
}

FATRESULT fatLoadObjectEntrySet(FATDIR* scan, const FATOBJECT* object) {
    *static_cast<FATOBJECT*>(scan) = FATOBJECT{};
    scan->volume = object->volume;
    scan->firstCluster = object->parentCluster;
    scan->size = object->parentSize & ~0xFFu;
    scan->chainState = static_cast<uint8_t>(object->parentSize & 0xFF);
    scan->setOffset = object->parentOffset;
    FATRESULT result = fatDirPosition(scan, object->parentOffset);
    if (result == FAT_OK) result = fatLoadEntrySet(scan);
    if (result == FAT_NO_FILE || (result == FAT_OK && scan->damaged)) return FAT_DISK_ERROR;
    return result;
}

namespace {

std::u16string upcasedName(const uint16_t* name, unsigned length) {
    std::u16string key(length, u'\0');
    for (unsigned i = 0; i < length; ++i) key[i] = static_cast<char16_t>(fatUpcase(name[i]));
    return key;
}

// One scan of the whole folder: each name keeps the first set a lookup of it
// would take, one whose hash agrees with its name or any damaged one.
FATRESULT indexFolder(FATDIR* directory, FatNameIndexes::Folder& folder) {
    FATFS* fs = directory->volume;
    FATRESULT result = fatDirPosition(directory, 0);
    if (result != FAT_OK) return result;
    while ((result = fatDirReadNext(directory, false)) == FAT_OK) {
        const uint8_t* set = fs->entrySetBuffer;
        uint16_t listed[kFatNameUnits];
        const unsigned length = exfatSetName(set, listed);
        fatCheckEntrySet(directory);
        if (directory->damaged) reportDamagedSet(directory);
        if (directory->damaged ||
            (ld16(set + kEntryBytes + 4) == fatExfatNameHash(listed, length) && set[kEntryBytes + 3] == length)) {
            std::u16string key = upcasedName(listed, length);
            folder.bytes += FatNameIndexes::costOf(key);
            if (folder.bytes > FatNameIndexes::kMaxFolderBytes) {
                folder.names.clear();
                return FAT_OK;
            }
            folder.names.emplace(std::move(key), directory->setOffset);
        }
        result = fatDirNext(directory, false);
        if (result != FAT_OK) break;
    }
    if (result != FAT_NO_FILE) return result;
    folder.complete = true;
    return FAT_OK;
}

// The lookup through the folder's index; none when the folder is too large
// for one and must be scanned.
std::optional<FATRESULT> findIndexed(FATDIR* directory, const uint16_t* name, unsigned length) {
    FATFS* fs = directory->volume;
    const FatNameIndexes::Folder* folder = fs->nameIndexes.find(directory->firstCluster);
    if (!folder) {
        FatNameIndexes::Folder built;
        built.firstCluster = directory->firstCluster;
        FATRESULT result = indexFolder(directory, built);
        if (result != FAT_OK) return result;
        folder = fs->nameIndexes.add(std::move(built));
    }
    if (!folder->complete) return std::nullopt;
    auto place = folder->names.find(upcasedName(name, length));
    if (place == folder->names.end()) {
        directory->sector = 0;  // where a scan that found nothing ends
        return FAT_NO_FILE;
    }
    FATRESULT result = fatDirPosition(directory, place->second);
    if (result != FAT_OK) return result;
    directory->setOffset = directory->entryOffset;
    directory->setSector = directory->sector;
    result = fatLoadEntrySet(directory);
    // The set had a name when it was indexed, and nothing has written since.
    return result == FAT_NO_FILE ? FAT_INTERNAL_ERROR : result;
}

}  // namespace

FATRESULT fatDirFind(FATDIR* directory) {
    FATFS* fs = directory->volume;
    directory->damaged = false;
    FATRESULT result = fatDirPosition(directory, 0);
    if (result != FAT_OK) return result;
    const uint16_t* name = fs->nameBuffer;
    if (isExfat(fs)) {
        unsigned length = fatNameLength(name);
        // A volume nothing writes to keeps an index of the folders it searched.
        if (fatdisk_status(fs->drive) & STA_PROTECT) {
            if (auto indexed = findIndexed(directory, name, length)) return *indexed;
            if ((result = fatDirPosition(directory, 0)) != FAT_OK) return result;
        }
        uint16_t hash = fatExfatNameHash(name, length);
        // Sets are compared by name before their checksum is taken: a scan
        // passes over most of a directory, and the checksum is the costlier.
        while ((result = fatDirReadNext(directory, false)) == FAT_OK) {
            const uint8_t* set = fs->entrySetBuffer;
            uint16_t listed[kFatNameUnits];
            unsigned i = exfatSetName(set, listed) == length ? 0 : length + 1;
            for (; i < length; ++i)
                if (fatUpcase(listed[i]) != fatUpcase(name[i])) break;
            if (i == length) {
                fatCheckEntrySet(directory);
                if (directory->damaged) reportDamagedSet(directory);
                // A damaged set is found by the name it lists under, whatever its hash says.
                if (directory->damaged || (ld16(set + kEntryBytes + 4) == hash && set[kEntryBytes + 3] == length))
                    return FAT_OK;
            }
            result = fatDirNext(directory, false);
            if (result != FAT_OK) break;
        }
        return result;
    }
    uint8_t order = 0xFF, checksum = 0xFF;
    directory->setOffset = kNoSetOffset;
    bool shortOnly = directory->shortName[11] & NS_SHORT_ONLY;
    do {
        result = loadEntry(directory);
        if (result != FAT_OK) break;
        const uint8_t* entry = directory->entry;
        uint8_t first = entry[0];
        if (first == 0) return FAT_NO_FILE;
        uint8_t attributes = entry[11] & 0x3F;
        // "." and ".." name no child: a path never resolves through them.
        if (first == kDeleted || first == '.' || ((attributes & AM_VOLUME) && attributes != AM_LONG_NAME)) {
            order = 0xFF;
            directory->setOffset = kNoSetOffset;
        } else if (attributes == AM_LONG_NAME) {
            if (!shortOnly) {
                if (first & kLongLast) {
                    checksum = entry[13];
                    first = static_cast<uint8_t>(first & ~kLongLast);
                    order = first;
                    directory->setOffset = directory->entryOffset;
                }
                order = (first == order && checksum == entry[13] && matchLongPart(name, entry)) ? order - 1 : 0xFF;
            }
        } else {
            if (order == 0 && checksum == fatShortNameChecksum(entry)) return FAT_OK;
            if (!(directory->shortName[11] & NS_LOSSY) && std::memcmp(entry, directory->shortName, 11) == 0)
                return FAT_OK;
            if (!shortOnly && shortNameIs(entry, name)) return FAT_OK;
            order = 0xFF;
            directory->setOffset = kNoSetOffset;
        }
        result = fatDirNext(directory, false);
    } while (result == FAT_OK);
    return result;
}

FATRESULT fatDirReadNext(FATDIR* directory, bool checksums) {
    FATFS* fs = directory->volume;
    FATRESULT result = FAT_NO_FILE;
    uint8_t order = 0xFF, checksum = 0xFF;
    directory->damaged = false;
    while (directory->sector) {
        result = loadEntry(directory);
        if (result != FAT_OK) break;
        const uint8_t* entry = directory->entry;
        uint8_t first = entry[0];
        if (first == 0) {
            result = FAT_NO_FILE;
            break;
        }
        if (isExfat(fs)) {
            if (first == kExfatFile) {
                directory->setOffset = directory->entryOffset;
                directory->setSector = directory->sector;
                result = fatLoadEntrySet(directory, checksums);
                if (result == FAT_OK && directory->damaged) reportDamagedSet(directory);
                if (result != FAT_NO_FILE) break;
                // No name can be read: the set is passed over and the scan goes on after its first entry.
                reportUnreadableSet(directory);
            }
        } else {
            uint8_t attributes = entry[11] & 0x3F;
            if (first == kDeleted || first == '.' || (attributes & ~AM_ARCHIVE) == AM_VOLUME) {
                order = 0xFF;
            } else if (attributes == AM_LONG_NAME) {
                if (first & kLongLast) {
                    checksum = entry[13];
                    first = static_cast<uint8_t>(first & ~kLongLast);
                    order = first;
                    directory->setOffset = directory->entryOffset;
                }
                order =
                    (first == order && checksum == entry[13] && pickLongPart(fs->nameBuffer, entry)) ? order - 1 : 0xFF;
            } else {
                if (order != 0 || checksum != fatShortNameChecksum(entry)) directory->setOffset = kNoSetOffset;
                break;
            }
        }
        result = fatDirNext(directory, false);
        if (result != FAT_OK) break;
    }
    if (result != FAT_OK) directory->sector = 0;
    return result;
}

FATRESULT fatDirRegister(FATDIR* directory) {
    FATFS* fs = directory->volume;
    if (directory->shortName[11] & NS_NO_NAME) return FAT_INVALID_NAME;
    const uint16_t* name = fs->nameBuffer;
    unsigned length = fatNameLength(name);
    FATRESULT result;
    if (isExfat(fs)) {
        unsigned entries = (length + 14) / 15 + 2;
        result = allocateEntries(directory, entries);
        if (result != FAT_OK) return result;
        directory->setOffset = directory->entryOffset - (entries - 1) * kEntryBytes;
        if (directory->chainState & kChainSizeChanged) {
            directory->chainState = static_cast<uint8_t>(directory->chainState & ~kChainSizeChanged);
            result = fatFinishFragments(directory, directory->cluster);
            if (result != FAT_OK) return result;
            if (directory->firstCluster != 0) {
                // The grown sub-directory's own entry records its new size.
                FATDIR parent;
                result = fatLoadObjectEntrySet(&parent, directory);
                if (result != FAT_OK) return result;
                directory->size += static_cast<uint64_t>(fs->clusterSectors) * kFatSectorSize;
                st64(fs->entrySetBuffer + kEntryBytes + 24, directory->size);
                st64(fs->entrySetBuffer + kEntryBytes + 8, directory->size);
                fs->entrySetBuffer[kEntryBytes + 1] = static_cast<uint8_t>(directory->chainState | 1);
                result = fatStoreEntrySet(&parent);
                if (result != FAT_OK) return result;
            }
        }
        buildEntrySet(fs->entrySetBuffer, name);
        return fatStoreEntrySet(directory);
    }
    uint8_t base[12];
    std::memcpy(base, directory->shortName, 12);
    if (base[11] & NS_LOSSY) {
        directory->shortName[11] = NS_SHORT_ONLY;
        unsigned n = 1;
        for (; n < 100; ++n) {
            fatNumberedShortName(directory->shortName, base, name, n);
            result = fatDirFind(directory);
            if (result != FAT_OK) break;
        }
        if (n == 100) return FAT_DENIED;
        if (result != FAT_NO_FILE) return result;
        directory->shortName[11] = base[11];
    }
    unsigned entries = (base[11] & NS_LONG_NEEDED) ? (length + 12) / 13 + 1 : 1;
    result = allocateEntries(directory, entries);
    if (result == FAT_OK && --entries) {
        result = fatDirPosition(directory, directory->entryOffset - entries * kEntryBytes);
        uint8_t checksum = fatShortNameChecksum(directory->shortName);
        while (result == FAT_OK) {
            result = loadEntry(directory);
            if (result != FAT_OK) break;
            putLongPart(name, directory->entry, static_cast<uint8_t>(entries), checksum);
            fs->windowDirty = 1;
            result = fatDirNext(directory, false);
            if (--entries == 0) break;
        }
    }
    if (result == FAT_OK) result = loadEntry(directory);
    if (result != FAT_OK) return result;
    std::memset(directory->entry, 0, kEntryBytes);
    std::memcpy(directory->entry, directory->shortName, 11);
    directory->entry[12] = directory->shortName[11] & (NS_BODY_LOWER | NS_EXT_LOWER);
    fs->windowDirty = 1;
    return FAT_OK;
}

FATRESULT fatDirRemove(FATDIR* directory) {
    FATFS* fs = directory->volume;
    uint32_t last = directory->entryOffset;
    FATRESULT result = directory->setOffset == kNoSetOffset ? FAT_OK : fatDirPosition(directory, directory->setOffset);
    while (result == FAT_OK) {
        result = loadEntry(directory);
        if (result != FAT_OK) break;
        if (isExfat(fs))
            directory->entry[0] &= 0x7F;
        else
            directory->entry[0] = kDeleted;
        fs->windowDirty = 1;
        if (directory->entryOffset >= last) break;
        result = fatDirNext(directory, false);
    }
    return result == FAT_NO_FILE ? FAT_INTERNAL_ERROR : result;
}

void fatDirFillInfo(FATDIR* directory, FATFILEINFO* info) {
    FATFS* fs = directory->volume;
    *info = FATFILEINFO{};
    if (directory->sector == 0) return;
    info->damaged = directory->damaged;
    if (isExfat(fs)) {
        const uint8_t* set = fs->entrySetBuffer;
        if (exfatSetName(set, info->longName) == 0 || !validUtf16(info->longName)) {
            std::memset(info->longName, 0, sizeof info->longName);
            info->longName[0] = '?';
        }
        info->attributes = static_cast<uint8_t>(ld16(set + 4) & 0x37);
        info->fileSize = (info->attributes & AM_DIRECTORY) ? 0 : ld64(set + kEntryBytes + 24);
        info->fileTime = ld16(set + 12);
        info->fileDate = ld16(set + 14);
        info->identity = fatItemIdentity(directory, info->attributes, ld32(set + kExfatFirstCluster));
        return;
    }
    if (directory->setOffset != kNoSetOffset && fs->nameBuffer[0] && validUtf16(fs->nameBuffer))
        std::memcpy(info->longName, fs->nameBuffer, sizeof info->longName);
    info->longName[kFatNameUnits - 1] = 0;
    const uint8_t* entry = directory->entry;
    unsigned extensionStart = 0;
    ShortNameTable table = ShortNameTable::cp850;
    unsigned j = decodeShortName(entry, info->altName, &extensionStart, &table);
    if (!info->longName[0]) {
        if (j == 0) {
            info->longName[0] = '?';
        } else {
            for (unsigned i = 0; i < j; ++i) {
                const uint8_t caseBit = i >= extensionStart ? NS_EXT_LOWER : NS_BODY_LOWER;
                info->longName[i] = entry[12] & caseBit ? lowerInTable(info->altName[i], table) : info->altName[i];
            }
        }
        if (!(entry[12] & (NS_BODY_LOWER | NS_EXT_LOWER))) info->altName[0] = 0;
    }
    info->attributes = entry[11] & 0x3F;
    info->fileSize = ld32(entry + 28);
    info->fileTime = ld16(entry + 22);
    info->fileDate = ld16(entry + 24);
    info->identity = fatItemIdentity(directory, info->attributes, fatEntryCluster(fs, entry));
}

namespace {

// Walks path from the root, entering every directory it names but the last
// one (and that too with enterLast).
FATRESULT followPath(FATDIR* directory, const uint16_t* path, uint32_t barrier, bool enterLast) {
    FATFS* fs = directory->volume;
    while (*path == '/' || *path == '\\') ++path;
    const uint16_t* const whole = path;
    FATOBJECT root;
    root.volume = fs;
    *static_cast<FATOBJECT*>(directory) = root;
    directory->damaged = false;
    if (isExfat(fs)) directory->chainState = kChainInFat;  // the root's chain is in the FAT
    if (*path < 0x20) {
        directory->shortName[11] = NS_NO_NAME;
        return fatDirPosition(directory, 0);
    }
    // The first clusters of the directories entered so far: a directory
    // that starts at one of them would lead the walk round in a circle.
    std::vector<uint32_t> ancestors{rootCluster(fs)};
    for (;;) {
        FATRESULT result = fatParseSegment(directory, &path);
        if (result != FAT_OK) return result;
        result = fatDirFind(directory);
        uint8_t flags = directory->shortName[11];
        if (result != FAT_OK) return result == FAT_NO_FILE && !(flags & NS_LAST) ? FAT_NO_PATH : result;
        if ((flags & NS_LAST) && !enterLast) return FAT_OK;
        // A damaged entry set's cluster is not trusted.
        if (directory->damaged) return FAT_DISK_ERROR;
        const uint64_t place = fatEntryPosition(directory);
        if (!fatEnterDirectory(directory)) return FAT_NO_PATH;
        if (barrier && directory->firstCluster == barrier) return FAT_DENIED;
        const uint32_t start = directory->firstCluster ? directory->firstCluster : rootCluster(fs);
        if (std::find(ancestors.begin(), ancestors.end(), start) != ancestors.end()) {
            if (fatFirstReport(fs, place)) {
                const uint16_t* end = path;
                while (end > whole && (end[-1] == '/' || end[-1] == '\\')) --end;
                ENGINE_LOG_ERROR("Directory '%s' starts at the cluster of one of its ancestors; it is not entered",
                                 fatLogText(whole, static_cast<size_t>(end - whole)).c_str());
            }
            return FAT_DISK_ERROR;
        }
        if (flags & NS_LAST) return FAT_OK;
        ancestors.push_back(start);
    }
}

}  // namespace

FATRESULT fatFollowPath(FATDIR* directory, const uint16_t* path, uint32_t barrier) {
    return followPath(directory, path, barrier, false);
}

FATRESULT fatFollowDirectory(FATDIR* directory, const uint16_t* path) { return followPath(directory, path, 0, true); }

bool fatEnterDirectory(FATDIR* directory) {
    FATFS* fs = directory->volume;
    if (!isExfat(fs)) {
        if (!(directory->entry[11] & AM_DIRECTORY)) return false;
        directory->firstCluster = fatEntryCluster(fs, directory->entry);
        return true;
    }
    const uint8_t* set = fs->entrySetBuffer;
    if (!(ld16(set + 4) & AM_DIRECTORY)) return false;
    directory->parentCluster = directory->firstCluster;
    directory->parentSize = static_cast<uint32_t>((directory->size & ~0xFFULL) | directory->chainState);
    directory->parentOffset = directory->setOffset;
    directory->firstCluster = ld32(set + kEntryBytes + 20);
    directory->size = ld64(set + kEntryBytes + 24);
    directory->chainState = static_cast<uint8_t>(set[kEntryBytes + 1] & 2);
    directory->contiguousClusters = 0;
    directory->lastFragmentClusters = 0;
    return true;
}
