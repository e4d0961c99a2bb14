/*
 * Makes a small FAT16 image with mkfs.fat and mtools, spoils a copy of it in one way per case, and
 * checks which result code the driver gives for each probe. Boot sector fields are turned into
 * byte offsets, and the damage functions use these to patch FAT entries or directory entries
 * straight in the image file. Offsets and first clusters are looked up while the copy is still
 * intact; only then is it damaged and mounted. A second test leaves the exFAT image alone and puts
 * a false size into the object in memory instead.
 */
#include <gtest/gtest.h>

#include <functional>

#include "engine/fsdrivers/fat/fat_chain.h"
#include "engine/fsdrivers/fat/fat_file.h"
#include "engine/fsdrivers/fat/fat_names.h"
#include "tests/engine/fsdrivers/fat/fat_images.h"

namespace fattest {
namespace {

// Where things lie on a FAT16 image made by mkfs.fat.
struct Fat16Layout {
    // Offsets count from the start of the image; fatByte is where the first FAT copy begins.
    uint64_t fatByte, rootByte, dataByte, clusterBytes;

    explicit Fat16Layout(const std::string& image) {
        std::vector<uint8_t> boot = readHead(image, 512);
        // Byte 22 holds the 16-bit FAT size, which FAT32 leaves at zero, so this layout fits FAT12
        // and FAT16 only. Sectors are taken to be 512 bytes.
        uint64_t reserved = ld16(&boot[14]), fatSectors = ld16(&boot[22]), fats = boot[16];
        clusterBytes = boot[13] * 512ULL;
        fatByte = reserved * 512;
        rootByte = (reserved + fats * fatSectors) * 512;
        // The FAT16 root directory is a fixed area of 32-byte entries between the FATs and the
        // data. With 512 entries, for example, the data would begin 16384 bytes after rootByte.
        dataByte = rootByte + ld16(&boot[17]) * 32ULL;
    }
    // Clusters are numbered from 2, so cluster 2 lies at dataByte and cluster 5, with 512-byte
    // clusters, 1536 bytes further on. The subtraction is unsigned: the number must be at least 2.
    uint64_t clusterByte(uint32_t cluster) const { return dataByte + (cluster - 2) * clusterBytes; }
};

uint16_t fat16Entry(const std::string& image, const Fat16Layout& layout, uint32_t cluster) {
    return ld16(&readHead(image, layout.fatByte + cluster * 2ULL + 2)[layout.fatByte + cluster * 2ULL]);
}

// The byte offset of the short entry `name11` in the root directory
// (directory 0) or in the chain of directory clusters from `directory`.
uint64_t findEntry(const std::string& image, const Fat16Layout& layout, uint32_t directory, const char* name11) {
    // The start byte of each piece to search. The root counts as one piece of clusterBytes, so
    // only its first 16 entries are looked at when clusters are 512 bytes.
    std::vector<uint64_t> tables;
    if (directory == 0) tables.push_back(layout.rootByte);
    // The cap of 64 clusters ends the walk even when the chain loops.
    for (uint32_t c = directory; c >= 2 && c < 0xFFF0 && tables.size() < 64; c = fat16Entry(image, layout, c))
        tables.push_back(layout.clusterByte(c));
    for (uint64_t table : tables) {
        std::vector<uint8_t> bytes = readHead(image, table + layout.clusterBytes);
        for (uint64_t at = table; at + 32 <= bytes.size(); at += 32)
            if (std::memcmp(&bytes[at], name11, 11) == 0) return at;
    }
    // ADD_FAILURE does not leave the function, so a value is still needed. Zero cannot be a real
    // match, because the boot sector lies there.
    ADD_FAILURE() << "no entry " << name11;
    return 0;
}

uint16_t entryCluster(const std::string& image, uint64_t entryByte) {
    std::vector<uint8_t> bytes = readHead(image, entryByte + 32);
    // Bytes 26 and 27 hold the whole cluster number on FAT16.
    return ld16(&bytes[entryByte + 26]);
}

// Sets FAT entry `cluster` in both FATs.
void setFat16(const std::string& image, const Fat16Layout& layout, uint32_t cluster, uint16_t value) {
    std::vector<uint8_t> boot = readHead(image, 512);
    uint64_t fatBytes = ld16(&boot[22]) * 512ULL;
    // The copies lie one behind the other. Patching each keeps them equal, so the damage shows
    // whichever copy is read.
    for (uint64_t copy = 0; copy < boot[16]; ++copy)
        patchFile(image, layout.fatByte + copy * fatBytes + cluster * 2ULL, le16(value));
}

// What the driver is asked to do on the damaged image, and what it must answer.
struct Probe {
    const char* path;  // a directory to list, or a file whose chain is freed
    // The read action goes on to the end of the file. The addName action needs a last path part
    // that does not exist yet, since a name that is found is not registered.
    enum { list, freeChain, addName, read } action;
    FATRESULT expected;
};

// Returns the first result that is not as needed, so a damaged directory can end a freeChain probe
// during the path lookup, before the file's own chain is touched.
FATRESULT runProbe(MountedDrive& drive, const Probe& probe) {
    if (probe.action == Probe::list) {
        std::vector<Listed> listed;
        return listDirectory(drive, probe.path, &listed);
    }
    if (probe.action == Probe::read) {
        FATFILE file;
        std::vector<uint16_t> wide = utf16(probe.path);
        FATRESULT result = f_open(&file, wide.data(), FAT_READ);
        std::vector<uint8_t> buffer(65536);
        // Starting at 1 lets the first read happen; the loop ends on an error or on a read of zero
        // bytes. The undamaged 1500-byte file fits the buffer in one read, and a second one finds
        // the end.
        for (uint32_t done = 1; result == FAT_OK && done;)
            result = f_read(&file, buffer.data(), static_cast<uint32_t>(buffer.size()), &done);
        // The result of the close is dropped, so it cannot replace the error from the open or the
        // read.
        if (file.volume) f_close(&file);
        return result;
    }
    // The two remaining actions change the volume, so they need a session opened for writing.
    VolumeSession session(drive, FAT_WRITE);
    if (session.result != FAT_OK) return session.result;
    FATDIR directory;
    directory.volume = session.fs;
    std::vector<uint16_t> wide = utf16(probe.path);
    FATRESULT result = fatFollowPath(&directory, wide.data());
    if (probe.action == Probe::addName) return result == FAT_NO_FILE ? fatDirRegister(&directory) : result;
    if (result != FAT_OK) return result;
    // The object is filled by hand from the directory entry, with the size from bytes 28 to 31, so
    // the chain is freed without opening or removing the file.
    FATOBJECT file;
    file.volume = session.fs;
    file.firstCluster = fatEntryCluster(session.fs, directory.entry);
    file.size = ld32(directory.entry + 28);
    return fatFreeChain(&file, file.firstCluster, 0);
}

// A FAT16 image with a two-cluster directory "dir" holding a file "f" of
// three clusters, each damaged in one way; every probe must end with an
// error or a sound answer, never a hang or a crash.
TEST(FatDamage, DamagedChainsAndDirectoriesGiveErrors) {
    struct Case {
        const char* label;
        std::function<void(const std::string&, const Fat16Layout&, uint32_t dir, uint32_t file)> damage;
        std::vector<Probe> probes;
    };
    // The cases count on f lying in the clusters file, file + 1 and file + 2, and on dir holding
    // 23 entries: two dot entries, F0 to F19, and f. Sixteen fill the first cluster and seven
    // start the second.
    const Case cases[] = {
        {"directory chain loops to itself",
         [](const std::string& image, const Fat16Layout& l, uint32_t dir, uint32_t) {
             // The second cluster is cut off and the first has no free entry, so there is no room
             // for NEWFILE.
             setFat16(image, l, dir, static_cast<uint16_t>(dir));
         },
         {{"dir", Probe::list, FAT_INTERNAL_ERROR}, {"dir\\NEWFILE", Probe::addName, FAT_DENIED}}},
        // The second cluster still has free entries: a new name fits before the loop.
        {"directory chain loops back from its second cluster",
         [](const std::string& image, const Fat16Layout& l, uint32_t dir, uint32_t) {
             setFat16(image, l, fat16Entry(image, l, dir), static_cast<uint16_t>(dir));
         },
         {{"dir", Probe::list, FAT_INTERNAL_ERROR}, {"dir\\NEWFILE", Probe::addName, FAT_OK}}},
        {"directory chain linking to a reserved cluster number",
         [](const std::string& image, const Fat16Layout& l, uint32_t dir, uint32_t) { setFat16(image, l, dir, 1); },
         {{"dir", Probe::list, FAT_INTERNAL_ERROR}, {"dir\\f", Probe::freeChain, FAT_INTERNAL_ERROR}}},
        {"directory starting past the end of the volume",
         [](const std::string& image, const Fat16Layout& l, uint32_t, uint32_t) {
             // Byte 26 of the entry is the first cluster. An 8 MB image has fewer than 16384
             // clusters of 512 bytes, so 0xFFF0, which is 65520, lies far past the last.
             patchFile(image, findEntry(image, l, 0, "DIR        ") + 26, le16(0xFFF0));
         },
         {{"dir", Probe::list, FAT_INTERNAL_ERROR}, {"dir\\f", Probe::freeChain, FAT_INTERNAL_ERROR}}},
        {"file chain loops",
         [](const std::string& image, const Fat16Layout& l, uint32_t, uint32_t file) {
             // The size of 1500 bytes ends the read inside the third cluster, before the bad link
             // matters. The free has to stop although the chain has no end mark.
             setFat16(image, l, file + 2, static_cast<uint16_t>(file));
         },
         {{"dir\\f", Probe::read, FAT_OK}, {"dir\\f", Probe::freeChain, FAT_OK}, {"dir", Probe::list, FAT_OK}}},
        // Its second cluster leads back to the first: the third read would repeat the first.
        {"file chain loops before its size",
         [](const std::string& image, const Fat16Layout& l, uint32_t, uint32_t file) {
             setFat16(image, l, file + 1, static_cast<uint16_t>(file));
         },
         {{"dir\\f", Probe::read, FAT_DISK_ERROR}, {"dir", Probe::list, FAT_OK}}},
        // F0 goes on into f's last two clusters: both read their three clusters.
        {"files cross-linked",
         [](const std::string& image, const Fat16Layout& l, uint32_t dir, uint32_t file) {
             setFat16(image, l, entryCluster(image, findEntry(image, l, dir, "F0         ")),
                      static_cast<uint16_t>(file + 1));
         },
         {{"dir\\F0", Probe::read, FAT_OK}, {"dir\\f", Probe::read, FAT_OK}}},
        {"file chain ending before its size",
         [](const std::string& image, const Fat16Layout& l, uint32_t, uint32_t file) {
             // 0xFFFF marks the end of a chain, so 512 bytes have a cluster while the entry still
             // promises 1500.
             setFat16(image, l, file, 0xFFFF);
         },
         {{"dir\\f", Probe::read, FAT_DISK_ERROR}}},
        {"file chain linking to a reserved cluster number",
         [](const std::string& image, const Fat16Layout& l, uint32_t, uint32_t file) {
             setFat16(image, l, file + 1, 1);
         },
         {{"dir\\f", Probe::read, FAT_DISK_ERROR}, {"dir\\f", Probe::freeChain, FAT_INTERNAL_ERROR}}},
        {"directory that contains itself",
         [](const std::string& image, const Fat16Layout& l, uint32_t dir, uint32_t) {
             uint64_t entry = findEntry(image, l, dir, "F          ");
             // Starting from f's entry keeps the fields that are not set below, such as its case
             // flags and times.
             std::vector<uint8_t> self = readHead(image, entry + 32);
             // readHead gave the bytes from the start of the image; dropping the first ones leaves
             // just the 32-byte entry.
             self.erase(self.begin(), self.begin() + static_cast<long>(entry));
             std::memcpy(self.data(), "SELF       ", 11);
             self[11] = AM_DIRECTORY;
             st16(&self[26], static_cast<uint16_t>(dir));
             st32(&self[28], 0);
             patchFile(image, entry + 32, self);  // the free entry after f, in the second cluster
         },
         {{"dir", Probe::list, FAT_OK},
          {"dir\\self", Probe::list, FAT_DISK_ERROR},
          {"dir\\self\\self\\f", Probe::freeChain, FAT_DISK_ERROR}}},
        // A sub-directory entry with cluster 0 stands for the root.
        {"directory that contains the root",
         [](const std::string& image, const Fat16Layout& l, uint32_t dir, uint32_t) {
             uint64_t entry = findEntry(image, l, dir, "F          ");
             // Bytes 26 and 27 stay zero, which is the cluster number this case is about.
             std::vector<uint8_t> up(32, 0);
             std::memcpy(up.data(), "UP         ", 11);
             up[11] = AM_DIRECTORY;
             patchFile(image, entry + 32, up);
         },
         {{"dir", Probe::list, FAT_OK}, {"dir\\up", Probe::list, FAT_DISK_ERROR}}},
        // A short entry named "." behind a long name "dotdir": "." never names a child.
        {"dot entry behind a long name",
         [](const std::string& image, const Fat16Layout& l, uint32_t dir, uint32_t) {
             uint64_t entry = findEntry(image, l, dir, "F          ");
             uint8_t dot[11];
             std::memcpy(dot, ".          ", 11);
             std::vector<uint8_t> entries(64, 0);
             // Sequence number 1 with the bit 0x40 that marks the last piece: the long name needs
             // one entry only.
             entries[0] = 0x41;
             const char* name = "dotdir";
             for (unsigned i = 0; i < 13; ++i) {
                 static const uint8_t places[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
                 // Six letters, then a zero unit at index 6, then 0xFFFF as filler for indexes 7
                 // to 12.
                 const uint16_t unit = i < 6 ? name[i] : i == 6 ? 0 : 0xFFFF;
                 st16(&entries[places[i]], unit);
             }
             entries[11] = AM_LONG_NAME;
             // The checksum ties the long entry to the short one behind it. With a wrong value the
             // long name would count as an orphan and "dotdir" would not be tested.
             entries[13] = fatShortNameChecksum(dot);
             std::memcpy(&entries[32], dot, 11);
             entries[32 + 11] = AM_DIRECTORY;
             st16(&entries[32 + 26], static_cast<uint16_t>(dir));
             patchFile(image, entry + 32, entries);
         },
         {{"dir", Probe::list, FAT_OK}, {"dir\\dotdir", Probe::list, FAT_NO_FILE}}},
        {"absurd file size",
         [](const std::string& image, const Fat16Layout& l, uint32_t dir, uint32_t) {
             // The three clusters hold 1536 bytes, so a read that trusts the size runs out of
             // chain. Freeing is expected to succeed all the same.
             patchFile(image, findEntry(image, l, dir, "F          ") + 28, le32(0xFFFFFFFF));
         },
         {{"dir", Probe::list, FAT_OK}, {"dir\\f", Probe::read, FAT_DISK_ERROR}, {"dir\\f", Probe::freeChain, FAT_OK}}},
    };
    TempDir dir;
    std::string base = dir.file("base.img"), payload = dir.file("payload");
    writeFile(payload, std::vector<uint8_t>(1500, 'x'));
    mustRun("truncate -s 8M " + base + " && mkfs.fat -F 16 -s 1 " + base);
    mustRun("MTOOLSRC=/dev/null mmd -i " + base + " ::/dir");
    for (int i = 0; i < 20; ++i)  // 22 entries: the directory spans two clusters
        mustRun("MTOOLSRC=/dev/null mcopy -i " + base + " " + payload + " ::/dir/F" + std::to_string(i));
    // Copied last, so that its entry lies in dir's second cluster with free entries behind it,
    // which several cases overwrite.
    mustRun("MTOOLSRC=/dev/null mcopy -i " + base + " " + payload + " ::/dir/f");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string image = dir.file("damaged.img");
        std::filesystem::copy_file(base, image, std::filesystem::copy_options::overwrite_existing);
        Fat16Layout layout(image);
        // Both lookups must come before the damage, which may cut the chain they follow.
        uint32_t directory = entryCluster(image, findEntry(image, layout, 0, "DIR        "));
        uint32_t file = entryCluster(image, findEntry(image, layout, directory, "F          "));
        c.damage(image, layout, directory, file);
        for (const Probe& probe : c.probes) {
            // A new mount for each probe keeps driver state from passing between them. The image
            // is not restored, though, so the order within a case matters: reading f comes before
            // freeing it.
            MountedDrive drive(image);
            ASSERT_EQ(drive.result, FAT_OK);
            EXPECT_EQ(runProbe(drive, probe), probe.expected) << probe.path;
        }
    }
}

// exFAT objects whose recorded size runs past the volume: walking or
// freeing such a chain stops at the volume's end with an error.
TEST(FatDamage, ExfatSizePastTheVolumeStopsTheWalk) {
    TempDir dir;
    std::string image = dir.file("ex.img");
    mustRun("truncate -s 8M " + image + " && mkfs.exfat " + image);
    MountedDrive drive(image);
    ASSERT_EQ(drive.result, FAT_OK);
    VolumeSession session(drive, FAT_WRITE);
    FATOBJECT file;
    file.volume = session.fs;
    uint32_t first = fatGrowChain(&file, 0);
    ASSERT_GE(first, 2u);
    file.firstCluster = first;
    // Far more than the 8 MB volume can hold. Only the object in memory says so; nothing on the
    // disk is changed to match.
    file.size = 1ULL << 62;
    EXPECT_EQ(fatFreeChain(&file, first, 0), FAT_INTERNAL_ERROR);
    // The step limit turns an endless walk into a failed check below instead of a hang.
    uint32_t walk = first, steps = 0;
    while (walk >= 2 && walk < session.fs->fatEntryCount && ++steps < 100000) walk = fatReadEntry(&file, walk);
    EXPECT_EQ(walk, kChainInvalid);
}

}  // namespace
}  // namespace fattest
