/*
 * Builds small FAT and exFAT images with the mkfs tools and drives cluster allocation, freeing,
 * the sector window, the cluster cache and the lock functions directly, below the level of open
 * files. A typical path grows a chain in memory, gives it a name in a directory entry, syncs the
 * volume and then lets fsck judge the image. The sync has to come before the mount ends, because
 * changes may still sit in the volume's one-sector window. State is shared through the mounted
 * FATFS, so the allocation hint, dirty flag and cache slots left by one step are the starting
 * point of the next.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/fsdrivers/fat/fat_chain.h"
#include "engine/fsdrivers/fat/fat_lock.h"
#include "tests/engine/fsdrivers/fat/fat_images.h"
#include "tests/support/regex_text.h"

namespace fattest {
namespace {

// Gives a registered name a first cluster and a size, as the file
// operations do when a file is written (exFAT: with its chain state).
FATRESULT createFile(VolumeSession& session, const std::string& path, const FATOBJECT& data) {
    FATFS* fs = session.fs;
    FATDIR directory;
    directory.volume = fs;
    std::vector<uint16_t> wide = utf16(path);
    // The walk has to end in FAT_NO_FILE, as it leaves `directory` where fatDirRegister can add
    // the missing name. Any other result, a disk error included, comes back as FAT_EXISTS.
    FATRESULT result = fatFollowPath(&directory, wide.data());
    if (result != FAT_NO_FILE) return FAT_EXISTS;
    if ((result = fatDirRegister(&directory)) != FAT_OK) return result;
    if (fs->fsType == FS_EXFAT) {
        // The set just registered is edited in memory and stored as a whole. The stream entry
        // starts at byte 32; bit 1 of its flags, taken from the chain state, says the clusters are
        // contiguous and the FAT is not to be consulted. Valid length (offset 8) and data length
        // (offset 24) get the same value, so no part of the file counts as unwritten.
        uint8_t* set = fs->entrySetBuffer;
        st16(set + 4, AM_ARCHIVE);
        set[32 + 1] = static_cast<uint8_t>(1 | (data.chainState & 2));
        st64(set + 32 + 8, data.size);
        st32(set + 32 + 20, data.firstCluster);
        st64(set + 32 + 24, data.size);
        return fatStoreEntrySet(&directory);
    }
    // `directory.entry` points into the window, so the sector holding the entry must be loaded
    // before the fields are changed.
    if ((result = fatLoadWindow(fs, directory.sector)) != FAT_OK) return result;
    directory.entry[11] = AM_ARCHIVE;
    fatSetEntryCluster(fs, directory.entry, data.firstCluster);
    st32(directory.entry + 28, static_cast<uint32_t>(data.size));
    // Nothing is written here: the flag makes a later window change or fatSyncVolume store the
    // sector. Without it the first cluster and size would be lost.
    fs->windowDirty = 1;
    return FAT_OK;
}

// Grows a chain by n clusters the way a write does (the size follows each cluster).
void grow(FATOBJECT& object, uint32_t n, uint32_t* last) {
    // Needs `object.volume` set, and `*last` either 0 for a new chain or the chain's current last
    // cluster.
    uint32_t clusterBytes = object.volume->clusterSectors * 512u;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t next = fatGrowChain(&object, *last);
        // Zero means the volume is full, and cluster numbers run from 2 to fatEntryCount - 1. A
        // failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_GE(next, 2u);
        ASSERT_LT(next, object.volume->fatEntryCount);
        if (*last == 0) object.firstCluster = next;
        *last = next;
        object.size += clusterBytes;
    }
}

void expectClean(const std::string& command) {
    // The text is searched as well as the exit status, so a report that the two FATs differ fails
    // the test whatever the status says.
    int status = 0;
    std::string output = run(command, &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output.find("differ"), std::string::npos) << output;
}

uint64_t fsckFree(const std::string& image) {
    // Taken from fsck's own count, which makes it independent of the free count the driver keeps.
    FsckFacts facts = fsckFacts(image);
    return facts.clusters - facts.used;
}

TEST(FatChain, ChainsAcrossFatSectorsPassFsckOnEveryFatType) {
    struct Case {
        const char* mkfs;
        const char* size;
        uint32_t startBefore;  // the chain starts here, crossing a FAT sector boundary
    };
    // FAT12 entry 341 straddles the first two FAT sectors; 256 and 128 are the
    // first entries of the second sector for FAT16 and FAT32.
    const Case cases[] = {{"-F 12 -s 1", "1M", 338}, {"-F 16 -s 1", "8M", 253}, {"-F 32 -s 1", "34M", 125}};
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mkfs);
        std::string image = dir.file("chain.img");
        // The loop reuses one image name, and truncate keeps the bytes of an existing file;
        // removing it gives mkfs a zeroed image.
        std::filesystem::remove(image);
        mustRun(std::string("truncate -s ") + c.size + " " + image + " && mkfs.fat " + c.mkfs + " " + image);
        uint64_t freeBefore = fsckFree(image);
        {
            MountedDrive drive(image);
            ASSERT_EQ(drive.result, FAT_OK);
            VolumeSession session(drive, FAT_WRITE);
            // The search for a new chain begins after this hint. For FAT12, 338 gives clusters 339
            // to 346, and entry 341 starts at byte 341 * 3 / 2 = 511, so its 12 bits are split
            // between two sectors.
            session.fs->lastCluster = c.startBefore;
            FATOBJECT file;
            file.volume = session.fs;
            uint32_t last = 0;
            grow(file, 8, &last);
            EXPECT_EQ(file.firstCluster, c.startBefore + 1);
            // The same chain again: following an existing link allocates nothing.
            FATOBJECT walk = file;
            EXPECT_EQ(fatGrowChain(&walk, file.firstCluster), file.firstCluster + 1);
            ASSERT_EQ(createFile(session, "chained.bin", file), FAT_OK);

            FATOBJECT other;
            other.volume = session.fs;
            last = 0;
            grow(other, 3, &last);
            ASSERT_EQ(createFile(session, "other.bin", other), FAT_OK);
            // Cut `other` to one cluster: the rest returns to the free count.
            uint32_t freeBeforeCut = session.fs->freeClusters;
            // The third argument is the cluster that becomes the new end of the chain; 0 there
            // would mean the whole chain goes. Of three clusters the first stays, so two return to
            // the count.
            ASSERT_EQ(fatFreeChain(&other, other.firstCluster + 1, other.firstCluster), FAT_OK);
            // A volume without a known free count has nothing to adjust, so the comparison is left
            // out.
            if (freeBeforeCut != kFatUnknown) {
                EXPECT_EQ(session.fs->freeClusters, freeBeforeCut + 2);
            }
            ASSERT_EQ(fatSyncVolume(session.fs), FAT_OK);
        }
        // fsck.fat checks the chain lengths against the sizes and compares the two FATs;
        // the cut file is longer than its chain, which fsck reports: fix the size first.
        {
            // A second mount finds the entry on disk, which also shows that the first session's
            // sync stored it.
            MountedDrive drive(image);
            VolumeSession session(drive, FAT_WRITE);
            FATDIR directory;
            directory.volume = session.fs;
            std::vector<uint16_t> wide = utf16("other.bin");
            ASSERT_EQ(fatFollowPath(&directory, wide.data()), FAT_OK);
            ASSERT_EQ(fatLoadWindow(session.fs, directory.sector), FAT_OK);
            st32(directory.entry + 28, session.fs->clusterSectors * 512u);
            session.fs->windowDirty = 1;
            ASSERT_EQ(fatSyncVolume(session.fs), FAT_OK);
        }
        expectClean("fsck.fat -n " + image);
        // Eight clusters of chained.bin and the one left to other.bin make 9. The names themselves
        // cost nothing, since they fit in the existing root directory.
        EXPECT_EQ(fsckFree(image), freeBefore - 9);
        MountedDrive drive(image);
        uint32_t count = 0;
        FATFS* fs = nullptr;
        ASSERT_EQ(f_freespace(drive.prefix(), &count, &fs), FAT_OK);
        EXPECT_EQ(count, freeBefore - 9);
    }
}

TEST(FatChain, NewChainOnFat32WithoutNextFreeHintTakesTheLowestFreeCluster) {
    TempDir dir;
    std::string image = dir.file("hint.img");
    mustRun("truncate -s 34M " + image + " && mkfs.fat -F 32 -s 1 " + image);
    // Offset 492 of the FSInfo sector, here sector 1, holds the next-free hint; all ones means
    // that it is unknown.
    patchFile(image, 512 + 492, le32(0xFFFFFFFF));
    MountedDrive drive(image);
    ASSERT_EQ(drive.result, FAT_OK);
    VolumeSession session(drive, FAT_WRITE);
    EXPECT_EQ(session.fs->lastCluster, 0xFFFFFFFFu);
    FATOBJECT file;
    file.volume = session.fs;
    EXPECT_EQ(fatGrowChain(&file, 0), 3u);  // cluster 2 is the root directory

    // Extending takes the free cluster right after the last one, wherever the hint points.
    FATOBJECT second;
    second.volume = session.fs;
    // Cluster 3 ends the chain begun above, so growing from it must link 4, although the hint
    // would lead to 1001.
    session.fs->lastCluster = 1000;
    EXPECT_EQ(fatGrowChain(&second, 3), 4u);
}

TEST(FatChain, FullVolumeGivesZeroAndFreeingMakesRoom) {
    TempDir dir;
    std::string image = dir.file("full.img");
    mustRun("truncate -s 1M " + image + " && mkfs.fat -F 12 -s 4 " + image);
    MountedDrive drive(image);
    VolumeSession session(drive, FAT_WRITE);
    FATOBJECT file;
    file.volume = session.fs;
    uint32_t last = 0, count = 0;
    for (;;) {
        uint32_t next = fatGrowChain(&file, last);
        // Zero is the only way out of the loop, apart from a failed assertion.
        if (next == 0) break;
        ASSERT_GE(next, 2u);
        if (last == 0) file.firstCluster = next;
        last = next;
        ++count;
    }
    // fatEntryCount includes the reserved entries 0 and 1. A FAT12 root directory lies outside the
    // clusters, so all the others can be handed out.
    EXPECT_EQ(count, session.fs->fatEntryCount - 2);
    EXPECT_EQ(fatFreeChain(&file, file.firstCluster, 0), FAT_OK);
    EXPECT_NE(fatGrowChain(&file, 0), 0u);
}

TEST(FatChain, ExfatContiguousFragmentedAndTruncatedStates) {
    TempDir dir;
    std::string image = dir.file("states.img");
    mustRun("truncate -s 8M " + image + " && mkfs.exfat " + image);
    uint32_t aFirst = 0, aLast = 0, bFirst = 0;
    {
        MountedDrive drive(image);
        ASSERT_EQ(drive.result, FAT_OK);
        VolumeSession session(drive, FAT_WRITE);
        FATFS* fs = session.fs;
        FATOBJECT a, b, c;
        a.volume = b.volume = c.volume = fs;
        uint32_t last = 0;
        grow(a, 3, &last);
        EXPECT_EQ(a.chainState, kChainContiguous);  // written in one piece: no FAT entries
        aFirst = a.firstCluster;
        for (uint32_t k = 0; k < 3; ++k) {
            // exFAT FAT entries take 4 bytes, 128 to a sector: cluster 130 would be in the second
            // sector, at byte 8.
            ASSERT_EQ(fatLoadWindow(fs, fs->fatStart + (aFirst + k) / 128), FAT_OK);
            EXPECT_EQ(ld32(fs->window + (aFirst + k) * 4 % 512), 0u);
        }
        uint32_t bLast = 0;
        // One cluster for `b` directly behind `a` blocks the way, so the next growth of `a` cannot
        // stay contiguous.
        grow(b, 1, &bLast);
        bFirst = b.firstCluster;
        EXPECT_EQ(bFirst, aFirst + 3);
        grow(a, 2, &last);  // the next cluster is taken: a fragments
        aLast = last;
        EXPECT_EQ(a.chainState & 3, kChainFragmenting);
        // The count leaves out the first cluster: the opening run of 3 gives 2.
        EXPECT_EQ(a.contiguousClusters, 2u);
        // While a chain is fragmenting its links are not all in the FAT yet. This call completes
        // them, and only then can the chain be followed by reading entries.
        ASSERT_EQ(fatFinishFragments(&a, aLast), FAT_OK);
        EXPECT_EQ(a.chainState & 3, kChainInFat);
        FATOBJECT reader = a;
        // The limit of 10 keeps a looping chain from hanging the test. Five clusters take five
        // reads, the fifth of which returns the end mark.
        uint32_t walk = aFirst, links = 0;
        while (walk < fs->fatEntryCount && links < 10) walk = fatReadEntry(&reader, walk), ++links;
        EXPECT_EQ(links, 5u);
        EXPECT_EQ(walk, kExfatEndOfChain);
        ASSERT_EQ(createFile(session, "fragmented", a), FAT_OK);
        ASSERT_EQ(createFile(session, "contiguous", b), FAT_OK);

        // A cluster whose bitmap bit is clear cannot be freed.
        c.firstCluster = bFirst + 10;
        // Size and state describe a believable one-cluster file, so the refusal has to come from
        // the bitmap.
        c.size = 4096;
        c.chainState = kChainContiguous;
        EXPECT_EQ(fatFreeChain(&c, c.firstCluster, 0), FAT_INTERNAL_ERROR);
        ASSERT_EQ(fatSyncVolume(fs), FAT_OK);
    }
    expectClean("fsck.exfat -n " + image);
    {
        MountedDrive drive(image);
        VolumeSession session(drive, FAT_WRITE);
        FATOBJECT a;
        a.volume = session.fs;
        a.firstCluster = aFirst;
        // The object is filled in by hand with what the first session recorded: three clusters in
        // a row, then two more behind `b`.
        a.size = 5 * 4096;
        a.chainState = kChainInFat;
        // Truncating back into the contiguous first part makes it contiguous again.
        ASSERT_EQ(fatFreeChain(&a, aFirst + 2, aFirst + 1), FAT_OK);
        // The two clusters kept are neighbours, so the run can be described without FAT links.
        EXPECT_EQ(a.chainState & 3, kChainContiguous);
    }
}

TEST(FatChain, WindowWriteFailureKeepsTheWindowDirty) {
    TempDir dir;
    std::string image = dir.file("w.img");
    mustRun("truncate -s 8M " + image + " && mkfs.fat -F 16 -s 1 " + image);
    MountedDrive drive(image);
    VolumeSession session(drive, FAT_WRITE);
    FATFS* fs = session.fs;
    FATOBJECT file;
    file.volume = fs;
    ASSERT_GE(fatGrowChain(&file, 0), 2u);
    // The new link is in the first FAT sector, so the write to the first FAT succeeds and only its
    // copy fails.
    drive.volume().failingWrites.insert(fs->fatStart + fs->fatSectors);  // the second FAT's first sector
    EXPECT_EQ(fatSyncVolume(fs), FAT_DISK_ERROR);
    // The flag has to survive the failure: it is what makes the next sync write both copies again.
    // Were it cleared, the FATs would stay different.
    EXPECT_EQ(fs->windowDirty, 1);
    drive.volume().failingWrites.clear();
    EXPECT_EQ(fatSyncVolume(fs), FAT_OK);
    EXPECT_EQ(fs->windowDirty, 0);
}

TEST(FatCache, SlotBudgetFollowsTheClusterSize) {
    TempDir dir;
    struct Case {
        const char* make;
        // Where there are slots, their number times the cluster size is 512 KiB: 128 * 4096 and
        // 1024 * 512. A 1 MiB cluster exceeds that, which leaves none.
        uint32_t slots;
    };
    const Case cases[] = {{"truncate -s 40M IMG && mkfs.fat -F 16 -s 8 IMG", 128},
                          {"truncate -s 8M IMG && mkfs.fat -F 16 -s 1 IMG", 1024},
                          {"truncate -s 64M IMG && mkfs.exfat -c 1M IMG", 0}};
    for (const Case& c : cases) {
        std::string image = dir.file("slots.img");
        std::filesystem::remove(image);
        mustRun(tessarine::test::regexReplace(c.make, "IMG", image));
        MountedDrive drive(image);
        ASSERT_EQ(drive.result, FAT_OK);
        ASSERT_NE(drive.fs.clusterCache, nullptr);
        EXPECT_EQ(drive.fs.clusterCache->slotCount, c.slots) << c.make;
        std::vector<Listed> listed;
        EXPECT_EQ(listDirectory(drive, "", &listed), FAT_OK);  // without slots: straight from the disk
    }
}

TEST(FatCache, ReadAheadOfAContiguousDirectoryAndWriteThrough) {
    TempDir dir;
    std::string image = dir.file("ahead.img");
    mustRun("truncate -s 8M " + image + " && mkfs.fat -F 16 -s 1 " + image);
    mustRun("MTOOLSRC=/dev/null mmd -i " + image + " ::/big");
    {
        MountedDrive drive(image);
        VolumeSession session(drive, FAT_WRITE);
        // 16 entries per cluster: "." and ".." and 718 names fill 45 clusters.
        for (int i = 0; i < 718; ++i) {
            char name[24];
            // Upper-case 8.3 names take one directory entry each; long-name entries would upset
            // the count of 45 clusters.
            std::snprintf(name, sizeof name, "BIG\\F%05d", i);
            FATDIR directory;
            directory.volume = session.fs;
            std::vector<uint16_t> wide = utf16(name);
            ASSERT_EQ(fatFollowPath(&directory, wide.data()), FAT_NO_FILE);
            ASSERT_EQ(fatDirRegister(&directory), FAT_OK) << name;
        }
        ASSERT_EQ(fatSyncVolume(session.fs), FAT_OK);
    }
    expectClean("fsck.fat -n " + image);
    // A new mount starts with empty slots, so what the cache holds afterwards comes from this
    // listing alone.
    MountedDrive drive(image);
    std::vector<Listed> listed;
    ASSERT_EQ(listDirectory(drive, "big", &listed), FAT_OK);
    EXPECT_EQ(listed.size(), 718u);
    cFATClusterCache* cache = drive.fs.clusterCache;
    std::vector<uint32_t> counts;
    for (uint32_t i = 0; i < cache->slotCount; ++i)
        if (cache->slots[i].clusterCount) counts.push_back(cache->slots[i].clusterCount);
    std::sort(counts.begin(), counts.end());
    // The 45 clusters of the directory arrive as 20 + 20 + 5, the last fill stopping where the
    // chain ends. Sorting keeps the check independent of which slot took which run.
    EXPECT_EQ(counts, (std::vector<uint32_t>{5, 20, 20}));

    uint64_t reads = drive.volume().reads;
    listed.clear();
    ASSERT_EQ(listDirectory(drive, "big", &listed), FAT_OK);  // root copy, FAT mirror and slots serve it all
    EXPECT_EQ(drive.volume().reads, reads);

    // A write reaches the cached copy only once the disk took it.
    uint64_t sector = drive.fs.dataStart + cache->slots[cache->slotCount - 1].firstCluster - 2 + 3;
    // With one sector per cluster and data starting at cluster 2, this is the fourth cluster of
    // the slot. Even the shortest slot, with 5, covers it.
    ASSERT_NE(fatcache_lookup(&drive.fs, sector), nullptr);
    // The lookup gives a pointer to the cached bytes, so they are copied out for comparison after
    // the write attempts.
    std::vector<uint8_t> before(fatcache_lookup(&drive.fs, sector), fatcache_lookup(&drive.fs, sector) + 512);
    std::vector<uint8_t> changed(512, 0xAB);
    drive.volume().failingWrites.insert(sector);
    EXPECT_NE(fatcache_write(drive.fs.drive, &drive.fs, changed.data(), sector, 1), 0);
    EXPECT_EQ(std::vector<uint8_t>(fatcache_lookup(&drive.fs, sector), fatcache_lookup(&drive.fs, sector) + 512),
              before);
    drive.volume().failingWrites.clear();
    EXPECT_EQ(fatcache_write(drive.fs.drive, &drive.fs, changed.data(), sector, 1), 0);
    EXPECT_EQ(std::vector<uint8_t>(fatcache_lookup(&drive.fs, sector), fatcache_lookup(&drive.fs, sector) + 512),
              changed);
    std::vector<uint8_t> onDisk(512);
    ASSERT_EQ(drive.volume().readSectors(sector, onDisk.data(), 1), 0);
    EXPECT_EQ(onDisk, changed);

    // A fill that overlaps part of a slot replaces that slot.
    uint32_t first = 0;
    for (uint32_t i = 0; i < cache->slotCount; ++i)
        if (cache->slots[i].clusterCount == 5) first = static_cast<uint32_t>(cache->slots[i].firstCluster);
    // The slot covers `first` to `first + 4` and the fill `first + 3` to `first + 6`. They share
    // two clusters, and the whole old slot goes, so 5 turns into 4 rather than a further count
    // appearing.
    ASSERT_EQ(fatcache_fill(&drive.fs, first + 3, 4), FAT_OK);
    counts.clear();
    for (uint32_t i = 0; i < cache->slotCount; ++i)
        if (cache->slots[i].clusterCount) counts.push_back(cache->slots[i].clusterCount);
    std::sort(counts.begin(), counts.end());
    EXPECT_EQ(counts, (std::vector<uint32_t>{4, 20, 20}));
}

TEST(FatCache, FatReadsComeFromTheMirrorAndRootFromItsCopy) {
    TempDir dir;
    std::string image = dir.file("mirror.img");
    mustRun("truncate -s 8M " + image + " && mkfs.fat -F 16 -s 1 " + image);
    MountedDrive drive(image);
    ASSERT_NE(drive.fs.fatMirror, nullptr);
    // On FAT16 this range holds both FATs and the fixed root directory. The failures are set after
    // mounting, so whatever succeeds below was already in memory.
    for (uint64_t s = drive.fs.fatStart; s < drive.fs.dataStart; ++s) drive.volume().failingReads.insert(s);
    uint32_t count = 0;
    FATFS* fs = nullptr;
    EXPECT_EQ(f_freespace(drive.prefix(), &count, &fs), FAT_OK);  // counts through every FAT sector
    std::vector<Listed> listed;
    EXPECT_EQ(listDirectory(drive, "", &listed), FAT_OK);  // the root without the cluster cache
    // The root lies before the data area and has no cluster numbers, so listing it must leave the
    // slots empty.
    for (uint32_t i = 0; i < drive.fs.clusterCache->slotCount; ++i)
        EXPECT_EQ(drive.fs.clusterCache->slots[i].clusterCount, 0u);
}

TEST(FatLock, SyncObjects) {
    pthread_mutex_t* handle = nullptr;
    // A null argument is refused, while a handle that is itself null counts as already deleted and
    // succeeds.
    EXPECT_EQ(ff_del_syncobj(nullptr), 0);
    EXPECT_EQ(ff_del_syncobj(&handle), 1);
    EXPECT_EQ(ff_lock_syncobj(nullptr), 0);
    ASSERT_EQ(ff_new_syncobj(0, &handle), 1);
    EXPECT_EQ(ff_lock_syncobj(handle), 1);
    // The mutex must be released before it is deleted; destroying a locked pthread mutex is
    // undefined.
    ff_unlock_syncobj(handle);
    EXPECT_EQ(ff_del_syncobj(&handle), 1);
    // Deleting clears the caller's handle, so a second delete would be the harmless null-handle
    // case above.
    EXPECT_EQ(handle, nullptr);
}

}  // namespace
}  // namespace fattest
