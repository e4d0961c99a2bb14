// What the adapter says about each item of a FAT tree made by mtools: the
// spelling of short names, the item numbers, and directories that lead back
// to an ancestor.
#include <gtest/gtest.h>

#include <map>

#include "engine/fsdrivers/fat/fat_names.h"
#include "tests/engine/fsdrivers/exfat/adapter_support.h"

namespace fattest {
namespace {

// The trailing space matters: the tool name is appended straight after this prefix. With MTOOLSRC
// set, mtools does not read the user's own .mtoolsrc, so a local code page or drive setting cannot
// change the results.
constexpr const char* kMtools = "MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null ";

// The byte offsets of a FAT12/16 image's root directory, or of a FAT32
// directory's first cluster, from its boot sector.
struct FatPlaces {
    // Byte offsets into a bare image, where dataByte is the start of cluster 2. On FAT12/16 the
    // fixed root directory fills the range from rootByte up to dataByte.
    uint64_t rootByte, dataByte, clusterBytes;
    // Zero on FAT12/16, whose root has a fixed place and no cluster number.
    uint32_t rootCluster;

    // Expects a file system at byte 0 of the image, with 512-byte sectors.
    explicit FatPlaces(const std::string& image) {
        std::vector<uint8_t> boot = readHead(image, 512);
        const uint64_t reserved = ld16(&boot[14]), fats = boot[16];
        // The 16-bit FAT size is zero on FAT32, which keeps its size in the 32-bit field at 36.
        // The same test decides below whether there is a root cluster to read.
        const uint64_t fatSectors = ld16(&boot[22]) ? ld16(&boot[22]) : ld32(&boot[36]);
        clusterBytes = boot[13] * 512ULL;
        rootCluster = ld16(&boot[22]) ? 0 : ld32(&boot[44]);
        // The fixed root follows the FATs directly. With 4 reserved sectors and two FATs of 64 it
        // starts at sector 132, byte 67584; 512 root entries of 32 bytes then put dataByte at
        // 83968.
        const uint64_t fixedRoot = (reserved + fats * fatSectors) * 512;
        dataByte = fixedRoot + ld16(&boot[17]) * 32ULL;
        // Must come last: clusterByte reads dataByte and clusterBytes, which the lines above set.
        rootByte = rootCluster ? clusterByte(rootCluster) : fixedRoot;
    }
    // Data clusters are numbered from 2, so with 512-byte clusters cluster 5 lies 1536 bytes after
    // dataByte. Numbers below 2 have no place here, and the unsigned subtraction would wrap for
    // them.
    uint64_t clusterByte(uint32_t cluster) const { return dataByte + (cluster - 2) * clusterBytes; }
};

// The byte offset of the short entry `name11` among the first entries of the table at `table`.
uint64_t shortEntry(const std::string& image, uint64_t table, const char* name11) {
    // Looks at 16384 bytes, or 512 entries, in a straight line without following a cluster chain,
    // so the wanted entry must lie in the directory's first cluster. The loop also checks the size
    // because the read may end early at the end of the image.
    std::vector<uint8_t> bytes = readHead(image, table + 16384);
    for (uint64_t at = table; at + 32 <= bytes.size() && bytes[at] != 0; at += 32)
        if (std::memcmp(&bytes[at], name11, 11) == 0) return at;
    // A value-returning function cannot use ASSERT, so a missing entry is recorded as a failure
    // and 0 goes back to the caller.
    ADD_FAILURE() << "no entry " << name11;
    return 0;
}

// The byte offset of the end mark, the first entry that starts with a zero byte; deleted entries
// (0xE5) are passed over, not reused. Entries written from here on keep the directory terminated
// only while the bytes after them are still zero.
uint64_t freeEntry(const std::string& image, uint64_t table) {
    std::vector<uint8_t> bytes = readHead(image, table + 16384);
    uint64_t at = table;
    while (at + 32 <= bytes.size() && bytes[at] != 0) at += 32;
    return at;
}

// The first cluster of the entry at `entryByte`, stored in two halves: the low 16 bits at offset
// 26 and the high 16 bits at 20. Halves 0x0005 and 0x0001 give 0x10005.
uint32_t clusterAt(const std::string& image, uint64_t entryByte) {
    std::vector<uint8_t> bytes = readHead(image, entryByte + 32);
    return ld16(&bytes[entryByte + 26]) | static_cast<uint32_t>(ld16(&bytes[entryByte + 20])) << 16;
}

// Writes a short entry (no long name) at `at`.
void putShortEntry(const std::string& image, uint64_t at, const char* name11, uint8_t attributes, uint32_t cluster,
                   uint32_t size) {
    // Fields not set below, such as the times, stay zero.
    std::vector<uint8_t> entry(32, 0);
    // Copies exactly 11 bytes, so the name must come padded with spaces and without a dot, as in
    // "DIR        ".
    std::memcpy(entry.data(), name11, 11);
    entry[11] = attributes;
    st16(&entry[20], static_cast<uint16_t>(cluster >> 16));
    st16(&entry[26], static_cast<uint16_t>(cluster));
    st32(&entry[28], size);
    patchFile(image, at, entry);
}

// Creates a file through the driver itself. The mount ends with this function, so callers can read
// and patch the image afterwards with no mount open. A failed ASSERT leaves only this helper; the
// calling test goes on.
void writeThroughAdapter(const std::string& image, const std::string& path, const std::string& content) {
    Mounted mounted(image);
    ASSERT_EQ(mounted.result, 0);
    iFileObject* file = mounted.fs.openFileTracked(path.c_str(), kOpenWrite | kOpenCreateNew);
    ASSERT_NE(file, nullptr) << path;
    int32_t done = 0;
    EXPECT_EQ(file->write(content.data(), static_cast<uint32_t>(content.size()), &done), 0);
    mounted.fs.closeFileTracked(file);
}

// Names copied by mcopy list as mdir shows them (code page 850); names our
// writer stored in code page 932 keep their Japanese spelling even without
// their long names; each opens by the name it lists under.
TEST(FatShortNames, ListAsMdirShowsThemAndOpenByTheListedName) {
    // The order of creation matters throughout: four files, the folder, then the two Japanese
    // names. The listing is checked in that order, by position.
    TempDir dir;
    const std::string image = dir.file("names.img"), payload = dir.file("payload");
    mustRun("truncate -s 8M " + image + " && mkfs.fat -F 16 -s 1 " + image);
    // Literals are split where a hex digit follows an escape: the C of COLE would otherwise be
    // read as part of \x89.
    const std::vector<std::string> copied = {"NO\xC3\x8BL.TXT", "caf\xC3\xA9.txt",
                                             "\xC3\x89"
                                             "COLE.TXT",
                                             "\xC2\xA3"
                                             "A.TXT"};
    for (const std::string& name : copied) {
        // Each file holds its own name, so reading it back later proves that the listed name
        // opened the right file.
        writeFile(payload, std::vector<uint8_t>(name.begin(), name.end()));
        mustRun(kMtools + std::string("mcopy -i ") + image + " " + payload + " '::" + name + "'");
    }
    const std::string folder =
        "\xC3\xBCn\xC3\xAF"
        "c\xC3\xB8"
        "d\xC3\xA9";  // ünïcødé
    mustRun(kMtools + std::string("mmd -i ") + image + " '::" + folder + "'");
    // Japanese names written by the driver, in code page 932, with long names.
    const std::string kanji = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", kana = "\xEF\xBD\xB6\xEF\xBE\x80.txt";
    // The content is the name as first written, with a lower-case extension. It stays so after the
    // long name is gone and the file lists with .TXT.
    writeThroughAdapter(image, kanji, kanji);
    writeThroughAdapter(image, kana, kana);
    // Their long names go: only the short names are left to read.
    const FatPlaces places(image);
    // A snapshot taken after both writes, reaching to the end of the fixed root. The loop below
    // reads this copy and patches the image file.
    std::vector<uint8_t> root = readHead(image, places.dataByte);
    // Each long-name entry carries at offset 13 the checksum of the short name it belongs to.
    // Checksums of the two expected code page 932 short names therefore pick out the entries to
    // delete and leave other long names alone.
    const uint8_t checksums[] = {
        fatShortNameChecksum(reinterpret_cast<const uint8_t*>("\x93\xFA\x96\x7B\x8C\xEA  TXT")),
        fatShortNameChecksum(reinterpret_cast<const uint8_t*>("\xB6\xC0      TXT"))};
    // Writing 0xE5 over the first byte marks an entry as deleted; the short entry after it stays.
    for (uint64_t at = places.rootByte; at < places.dataByte && root[at]; at += 32)
        if (root[at + 11] == AM_LONG_NAME && (root[at + 13] == checksums[0] || root[at + 13] == checksums[1]))
            patchFile(image, at, {0xE5});

    const std::vector<Entry> oracle = mdirEntries(image, "/");
    // Four files, one folder and two Japanese names. The exact size also makes the fixed positions
    // used below valid.
    ASSERT_EQ(oracle.size(), 7u);
    Mounted mounted(image, false);
    ASSERT_EQ(mounted.result, 0);
    const std::vector<Entry> listed = listEntries(mounted.fs, "");
    ASSERT_EQ(listed.size(), 7u);
    // Only the first five are compared with mdir, which decodes short names with code page 850 and
    // would spell the two Japanese ones differently. Those are checked against literal spellings
    // instead.
    EXPECT_EQ(std::vector<Entry>(listed.begin(), listed.begin() + 5),
              std::vector<Entry>(oracle.begin(), oracle.begin() + 5));
    std::vector<std::string> names;
    for (const Entry& entry : listed) names.push_back(entry.name);
    // The Japanese names now end in .TXT because only the upper-case short name is left.
    EXPECT_EQ(names,
              (std::vector<std::string>{copied[0], copied[1], copied[2], copied[3], folder,
                                        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.TXT", "\xEF\xBD\xB6\xEF\xBE\x80.TXT"}));
    const std::map<std::string, std::string> contents = {{copied[0], copied[0]}, {copied[1], copied[1]},
                                                         {copied[2], copied[2]}, {copied[3], copied[3]},
                                                         {names[5], kanji},      {names[6], kana}};
    for (const auto& [name, content] : contents) {
        iFileObject* file = mounted.fs.openFileTracked(name.c_str(), kOpenRead);
        ASSERT_NE(file, nullptr) << name;
        EXPECT_EQ(readAll(file), content) << name;
        mounted.fs.closeFileTracked(file);
    }
    iDirectoryObject* inside = mounted.fs.findOpenTracked(folder.c_str(), "*");
    EXPECT_NE(inside, nullptr);
    if (inside) mounted.fs.findCloseTracked(inside);
}

// The item number of every entry of a listing, by name.
std::map<std::string, uint64_t> identities(iFileSystem& fs, const char* directory) {
    // Keyed by name, so a name listed twice would keep the number of its last entry.
    std::map<std::string, uint64_t> numbers;
    iDirectoryObject* search = fs.findOpenTracked(directory, "*");
    EXPECT_NE(search, nullptr) << directory;
    if (!search) return numbers;
    while (fs.findNextFile(search)) numbers[search->getFileName()] = search->getItemIdentity();
    fs.findCloseTracked(search);
    return numbers;
}

// Asks for a single path through findEntry instead of a listing, so tests can check that both
// routes give the same number. A path that is not found is a failure and yields 0.
uint64_t identityOf(iFileSystem& fs, const char* path) {
    iDirectoryObject* found = fs.findEntry(path);
    EXPECT_NE(found, nullptr) << path;
    if (!found) return 0;
    const uint64_t identity = found->getItemIdentity();
    fs.findCloseTracked(found);
    return identity;
}

// A directory reached by two paths has one number; files each have their
// own, empty and cross-linked ones too; the numbers last from mount to mount.
TEST(FatItemIdentity, OneDirectoryOneNumberEveryFileItsOwn) {
    TempDir dir;
    const std::string image = dir.file("items.img"), payload = dir.file("payload"), empty = dir.file("empty");
    mustRun("truncate -s 8M " + image + " && mkfs.fat -F 16 -s 1 " + image);
    // 1500 bytes take three 512-byte clusters, and the cross-linked entry below repeats this size
    // so that it covers the same chain.
    writeFile(payload, std::vector<uint8_t>(1500, 'p'));
    writeFile(empty, {});
    const std::string copy = kMtools + std::string("mcopy -i ") + image + " ";
    mustRun(kMtools + std::string("mmd -i ") + image + " ::/DOCS ::/DOCS/INNER");
    mustRun(copy + payload + " ::/DATA && " + copy + empty + " ::/E1 && " + copy + empty + " ::/E2 && " + copy +
            payload + " ::/DOCS/INNER/DEEP");
    const FatPlaces places(image);
    // The search goes down one level at a time: DOCS in the root gives the cluster in which INNER
    // is looked up.
    const uint32_t docs = clusterAt(image, shortEntry(image, places.rootByte, "DOCS       "));
    const uint32_t inner = clusterAt(image, shortEntry(image, places.clusterByte(docs), "INNER      "));
    const uint32_t data = clusterAt(image, shortEntry(image, places.rootByte, "DATA       "));
    const uint64_t slot = freeEntry(image, places.rootByte);
    // ALIAS makes INNER's cluster reachable by a second path, and CROSS makes a second file share
    // DATA's clusters. Both use the slot found once, the second 32 bytes further on.
    putShortEntry(image, slot, "ALIAS      ", AM_DIRECTORY, inner, 0);
    putShortEntry(image, slot + 32, "CROSS      ", AM_ARCHIVE, data, 1500);
    // Confirms with an independent tool that the cross link really is in the image. The closing
    // "true" hides fsck.fat's exit status, which is nonzero when it finds errors.
    EXPECT_NE(run("fsck.fat -n " + image + " 2>&1; true").find("CROSS"), std::string::npos);

    std::map<std::string, uint64_t> first;
    for (int mount = 0; mount < 2; ++mount) {
        Mounted mounted(image, false);
        ASSERT_EQ(mounted.result, 0);
        std::map<std::string, uint64_t> root = identities(mounted.fs, "");
        std::map<std::string, uint64_t> inDocs = identities(mounted.fs, "DOCS");
        // A directory's number is its first cluster, which is why two paths to it agree.
        EXPECT_EQ(root["ALIAS"], inner);
        EXPECT_EQ(inDocs["INNER"], inner);
        EXPECT_EQ(identityOf(mounted.fs, "DOCS/INNER"), inner);
        EXPECT_EQ(identityOf(mounted.fs, "ALIAS"), inner);
        EXPECT_EQ(root["DOCS"], docs);
        EXPECT_EQ(identities(mounted.fs, "ALIAS")["DEEP"], identities(mounted.fs, "DOCS/INNER")["DEEP"]);
        std::map<uint64_t, std::string> files;
        for (const char* name : {"DATA", "E1", "E2", "CROSS"}) {
            const uint64_t number = root[name];
            // Directory numbers are 32-bit cluster numbers, so file numbers from 2^32 up cannot
            // meet them.
            EXPECT_GE(number, 1ULL << 32) << name;
            EXPECT_LT(number, 1ULL << 62) << name;
            // The map is keyed by number, so emplace fails when two files share one and the
            // message names the other file.
            EXPECT_TRUE(files.emplace(number, name).second) << name << " shares " << files[number];
            EXPECT_EQ(identityOf(mounted.fs, name), number) << name;
        }
        root.insert(inDocs.begin(), inDocs.end());
        // The first mount is compared with itself; the second pass is the one that shows the
        // numbers last.
        if (mount == 0) first = root;
        EXPECT_EQ(root, first);
    }
}

// FAT32 entries that lead back to the root (its cluster, or cluster 0) or to
// their own directory list in it but answer the disk error, logged once.
TEST(FatDirectoryLoops, EntriesThatLeadToAnAncestorAreRefusedOnce) {
    TempDir dir;
    const std::string image = dir.file("loops.img");
    // At one sector per cluster, 40M gives some 80000 clusters, enough for a FAT32 volume.
    mustRun("truncate -s 40M " + image + " && mkfs.fat -F 32 -s 1 " + image);
    mustRun(kMtools + std::string("mmd -i ") + image + " ::/DIR");
    const FatPlaces places(image);
    const uint32_t folder = clusterAt(image, shortEntry(image, places.rootByte, "DIR        "));
    const uint64_t slot = freeEntry(image, places.clusterByte(folder));
    // A FAT32 root is an ordinary cluster chain, so an entry can name its cluster directly.
    // Cluster 0 is the form ".." entries use for the root.
    putShortEntry(image, slot, "ROOT       ", AM_DIRECTORY, places.rootCluster, 0);
    putShortEntry(image, slot + 32, "ZERO       ", AM_DIRECTORY, 0, 0);
    putShortEntry(image, slot + 64, "SELF       ", AM_DIRECTORY, folder, 0);

    Mounted mounted(image, false);
    ASSERT_EQ(mounted.result, 0);
    std::vector<std::string> names;
    for (const Entry& entry : listEntries(mounted.fs, "DIR")) names.push_back(entry.name);
    EXPECT_EQ(names, (std::vector<std::string>{"ROOT", "ZERO", "SELF"}));
    for (const char* looping : {"DIR/ROOT", "DIR/ZERO", "DIR/SELF"}) {
        // The capture spans both attempts, so four refused calls must leave a single message.
        testing::internal::CaptureStderr();
        for (int attempt = 0; attempt < 2; ++attempt) {
            mounted.fs.lastError = 0;
            EXPECT_EQ(mounted.fs.findOpenTracked(looping, "*"), nullptr) << looping;
            EXPECT_EQ(mounted.fs.lastError, kFileSystemDiskError) << looping;
            // Behind ROOT and ZERO a DIR does exist, so the refusal there cannot be put down to a
            // missing name.
            EXPECT_EQ(mounted.fs.openFileTracked((std::string(looping) + "/DIR").c_str(), kOpenRead), nullptr);
            EXPECT_EQ(mounted.fs.lastError, kFileSystemDiskError) << looping;
        }
        const std::string log = testing::internal::GetCapturedStderr();
        const std::string named =
            "Directory '" + std::string(looping) + "' starts at the cluster of one of its ancestors";
        const size_t at = log.find(named);
        EXPECT_NE(at, std::string::npos) << log;
        // If the first search found nothing, at + 1 wraps to 0 and this simply searches the whole
        // log again.
        EXPECT_EQ(log.find(named, at + 1), std::string::npos) << log;
        // The entry itself is still described.
        EXPECT_NE(identityOf(mounted.fs, looping), 0u);
    }
}

}  // namespace
}  // namespace fattest
