// exFAT trees made by the driver on a mkfs.exfat volume, then damaged a few
// bytes at a time: damaged entry sets stay listed, broken chains answer the
// disk error.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <random>

#include "engine/fsdrivers/fat/fat_names.h"
#include "tests/engine/fsdrivers/exfat/adapter_support.h"

namespace fattest {
namespace {

// A fresh 8 MiB exFAT image holding a directory "sub" with "inner.txt",
// then "alpha.txt", "beta.txt" and "gamma.txt", in that order, each file's bytes
// its name repeated to `fileBytes`.
std::string exfatTree(const TempDir& dir, size_t fileBytes) {
    const std::string image = dir.file("tree.img");
    std::filesystem::remove(image);
    mustRun("truncate -s 8M " + image + " && mkfs.exfat " + image);
    Mounted mounted(image);
    EXPECT_EQ(mounted.result, 0);
    EXPECT_EQ(mounted.fs.createDirectory("sub"), 0);
    for (const char* name : {"alpha.txt", "sub/inner.txt", "beta.txt", "gamma.txt"}) {
        iFileObject* file = mounted.fs.openFileTracked(name, kOpenWrite | kOpenCreateNew);
        EXPECT_NE(file, nullptr) << name;
        if (!file) continue;
        std::string content;
        while (content.size() < fileBytes) content += name;
        content.resize(fileBytes);
        int32_t done = 0;
        EXPECT_EQ(file->write(content.data(), static_cast<uint32_t>(content.size()), &done), 0);
        mounted.fs.closeFileTracked(file);
    }
    return image;
}

std::string contentOf(const std::string& name, size_t bytes) {
    std::string content;
    while (content.size() < bytes) content += name;
    content.resize(bytes);
    return content;
}

// The byte offset of the entry set whose name is `name` (at most 15 units).
uint64_t entrySet(const std::string& image, const std::string& name) {
    std::vector<uint8_t> bytes = readHead(image, 8 << 20);
    std::vector<uint8_t> pattern = {0xC1, 0x00};
    for (char c : name) pattern.insert(pattern.end(), {static_cast<uint8_t>(c), 0});
    auto at = std::search(bytes.begin(), bytes.end(), pattern.begin(), pattern.end());
    EXPECT_NE(at, bytes.end()) << name;
    return static_cast<uint64_t>(at - bytes.begin()) - 64;
}

// Changes bytes of an entry set, then stores its checksum again when `resum`.
void editSet(const std::string& image, uint64_t set, const std::function<void(std::vector<uint8_t>&)>& edit,
             bool resum) {
    std::vector<uint8_t> bytes = readHead(image, set + 96);
    std::vector<uint8_t> entries(bytes.begin() + static_cast<long>(set), bytes.end());
    edit(entries);
    if (resum) st16(&entries[2], fatEntrySetChecksum(entries.data(), entries[1] + 1u));
    patchFile(image, set, entries);
}

struct DamageListed {
    std::string name;
    bool damaged;
};

std::vector<DamageListed> listDamage(iFileSystem& fs, const char* directory) {
    std::vector<DamageListed> listed;
    iDirectoryObject* search = fs.findOpenTracked(directory, "*");
    EXPECT_NE(search, nullptr);
    if (!search) return listed;
    while (fs.findNextFile(search))
        listed.push_back({search->getFileName(), (search->getFileAttributes() & kFileAttributeDamaged) != 0});
    fs.findCloseTracked(search);
    return listed;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Sets that fail their checksum list, marked damaged, under the name their
// name entries hold; those without a readable name are left out; everything
// after them still lists and opens; each is logged once per mount.
TEST(ExfatDamagedSets, StayListedAndRefuseToOpen) {
    struct Case {
        const char* label;
        const char* target;
        std::function<void(std::vector<uint8_t>&)> damage;
        std::vector<std::pair<std::string, bool>> root;  // listed names and their damage
        const char* logged;
    };
    const Case cases[] = {
        {"a time byte changed",
         "alpha.txt",
         [](std::vector<uint8_t>& set) { set[12] ^= 0x20; },
         {{"sub", false}, {"alpha.txt", true}, {"beta.txt", false}, {"gamma.txt", false}},
         "fails its checks; 'alpha.txt' is listed as damaged"},
        {"a name unit changed",
         "alpha.txt",
         [](std::vector<uint8_t>& set) { set[66] = 'o'; },
         {{"sub", false}, {"olpha.txt", true}, {"beta.txt", false}, {"gamma.txt", false}},
         "'olpha.txt' is listed as damaged"},
        {"a directory's size changed",
         "sub",
         [](std::vector<uint8_t>& set) { set[56] ^= 0x01; },
         {{"sub", true}, {"alpha.txt", false}, {"beta.txt", false}, {"gamma.txt", false}},
         "'sub' is listed as damaged"},
        // The count says 4 entries: the next set's file entry must not be taken in.
        {"the secondary count too large",
         "alpha.txt",
         [](std::vector<uint8_t>& set) { set[1] = 4; },
         {{"sub", false}, {"alpha.txt", true}, {"beta.txt", false}, {"gamma.txt", false}},
         "'alpha.txt' is listed as damaged"},
        {"the stream entry lost",
         "beta.txt",
         [](std::vector<uint8_t>& set) { set[32] = 0x40; },
         {{"sub", false}, {"alpha.txt", false}, {"gamma.txt", false}},
         "has no readable name; it is left out of the listing"},
        // The stream and name entries that follow still give the name.
        {"no secondary entries counted",
         "beta.txt",
         [](std::vector<uint8_t>& set) { set[1] = 0; },
         {{"sub", false}, {"alpha.txt", false}, {"beta.txt", true}, {"gamma.txt", false}},
         "'beta.txt' is listed as damaged"},
        {"the name entry lost",
         "beta.txt",
         [](std::vector<uint8_t>& set) { set[64] = 0x41; },
         {{"sub", false}, {"alpha.txt", false}, {"gamma.txt", false}},
         "has no readable name; it is left out of the listing"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string image = exfatTree(dir, 3000);
        editSet(image, entrySet(image, c.target), c.damage, false);
        EXPECT_NE(run("fsck.exfat -n " + image + " 2>&1; true").find("checksum"), std::string::npos)
            << run("fsck.exfat -n " + image + " 2>&1; true");
        Mounted mounted(image, false);
        ASSERT_EQ(mounted.result, 0);
        iExFATFS& fs = mounted.fs;
        testing::internal::CaptureStderr();
        for (int pass = 0; pass < 2; ++pass) {
            std::vector<DamageListed> listed = listDamage(fs, "");
            std::vector<std::pair<std::string, bool>> seen;
            for (const DamageListed& entry : listed) seen.emplace_back(entry.name, entry.damaged);
            EXPECT_EQ(seen, c.root);
            for (const auto& [name, damaged] : c.root) {
                iDirectoryObject* found = fs.findEntry(name.c_str());
                ASSERT_NE(found, nullptr) << name;
                EXPECT_EQ((found->getFileAttributes() & kFileAttributeDamaged) != 0, damaged) << name;
                EXPECT_NE(found->getItemIdentity(), 0u) << name;
                fs.findCloseTracked(found);
                fs.lastError = 0;
                if (name == "sub") {
                    iDirectoryObject* inside = fs.findOpenTracked("sub", "*");
                    EXPECT_EQ(inside != nullptr, !damaged);
                    if (inside) fs.findCloseTracked(inside);
                    if (damaged) {
                        EXPECT_EQ(fs.lastError, kFileSystemDiskError);
                    }
                    continue;
                }
                iFileObject* file = fs.openFileTracked(name.c_str(), kOpenRead);
                EXPECT_EQ(file != nullptr, !damaged) << name;
                if (damaged) {
                    EXPECT_EQ(fs.lastError, kFileSystemDiskError) << name;
                }
                if (file) {
                    EXPECT_EQ(readAll(file), contentOf(name, 3000)) << name;
                    fs.closeFileTracked(file);
                }
            }
        }
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(occurrences(log, c.logged), 1u) << log;
    }
}

// On a volume nothing writes to, lookups go through an index of each folder:
// every name of a large folder opens in any case and any order, a missing one
// is missing, folders beyond those indexed at once are indexed again, and a
// name two sets share opens the first, as a scan from the start finds it.
TEST(ExfatNameIndex, ReadOnlyLookupsFindWhatAScanFromTheStartFinds) {
    constexpr int kFiles = 300, kFolders = 20;
    TempDir dir;
    const std::string image = exfatTree(dir, 100);
    {
        Mounted mounted(image);
        ASSERT_EQ(mounted.result, 0);
        auto create = [&](const std::string& path) {
            iFileObject* file = mounted.fs.openFileTracked(path.c_str(), kOpenWrite | kOpenCreateNew);
            ASSERT_NE(file, nullptr) << path;
            const std::string content = contentOf(path, 100);
            int32_t done = 0;
            EXPECT_EQ(file->write(content.data(), static_cast<uint32_t>(content.size()), &done), 0);
            mounted.fs.closeFileTracked(file);
        };
        for (int i = 0; i < kFiles; ++i) create("sub/file-" + std::to_string(i) + ".txt");
        for (int f = 0; f < kFolders; ++f) {
            ASSERT_EQ(mounted.fs.createDirectory(("f" + std::to_string(f)).c_str()), 0);
            create("f" + std::to_string(f) + "/x.txt");
        }
    }
    // gamma.txt's set now names alpha.txt, with a hash and a checksum that agree.
    editSet(
        image, entrySet(image, "gamma.txt"),
        [](std::vector<uint8_t>& set) {
            const std::string twin = "alpha.txt";
            std::vector<uint16_t> units(twin.begin(), twin.end());
            for (size_t i = 0; i < twin.size(); ++i) set[66 + 2 * i] = static_cast<uint8_t>(twin[i]);
            st16(&set[36], fatExfatNameHash(units.data(), static_cast<unsigned>(units.size())));
        },
        true);

    Mounted mounted(image, false);
    ASSERT_EQ(mounted.result, 0);
    iExFATFS& fs = mounted.fs;
    auto opensTo = [&](const std::string& path, const std::string& content) {
        iFileObject* file = fs.openFileTracked(path.c_str(), kOpenRead);
        if (!file) return false;
        const bool same = readAll(file) == content;
        fs.closeFileTracked(file);
        return same;
    };
    std::vector<int> order(kFiles);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (int i : order) {
        const std::string name = "file-" + std::to_string(i) + ".txt";
        std::string upper = "SUB/" + name;
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        EXPECT_TRUE(opensTo(upper, contentOf("sub/" + name, 100))) << upper;
    }
    for (int round = 0; round < 2; ++round) {
        for (int f = 0; f < kFolders; ++f) {
            const std::string path = "f" + std::to_string(f) + "/x.txt";
            EXPECT_TRUE(opensTo(path, contentOf(path, 100))) << path;
        }
    }
    EXPECT_EQ(fs.openFileTracked("sub/file-300.txt", kOpenRead), nullptr);
    EXPECT_EQ(fs.lastError, FAT_NO_FILE);
    EXPECT_TRUE(opensTo("ALPHA.TXT", contentOf("alpha.txt", 100)));
    std::vector<DamageListed> root = listDamage(fs, "");
    EXPECT_EQ(std::count_if(root.begin(), root.end(), [](const DamageListed& e) { return e.name == "alpha.txt"; }), 2);
}

// A folder whose names would take the index more memory than it allows
// (2000 names of 240 units) is scanned for every name instead: each opens.
TEST(ExfatNameIndex, AFolderTooLargeForAnIndexIsScannedForEveryName) {
    constexpr int kFiles = 2000;
    auto longName = [](int i) {
        std::string name = std::to_string(i) + "-";
        name.resize(240 - 4, 'n');
        return name + ".txt";
    };
    TempDir dir;
    const std::string image = exfatTree(dir, 100);
    {
        Mounted mounted(image);
        ASSERT_EQ(mounted.result, 0);
        ASSERT_EQ(mounted.fs.createDirectory("long"), 0);
        for (int i = 0; i < kFiles; ++i) {
            const std::string path = "long/" + longName(i);
            iFileObject* file = mounted.fs.openFileTracked(path.c_str(), kOpenWrite | kOpenCreateNew);
            ASSERT_NE(file, nullptr) << path;
            mounted.fs.closeFileTracked(file);
        }
    }
    Mounted mounted(image, false);
    ASSERT_EQ(mounted.result, 0);
    for (int i : {0, kFiles / 2, kFiles - 1, 0}) {
        std::string path = "LONG/" + longName(i);
        std::transform(path.begin(), path.end(), path.begin(), ::toupper);
        iFileObject* file = mounted.fs.openFileTracked(path.c_str(), kOpenRead);
        EXPECT_NE(file, nullptr) << i;
        if (file) mounted.fs.closeFileTracked(file);
    }
    EXPECT_EQ(mounted.fs.openFileTracked(("long/" + longName(kFiles)).c_str(), kOpenRead), nullptr);
    EXPECT_EQ(mounted.fs.lastError, FAT_NO_FILE);
}

// Reads stop with the disk error where the chain cannot go on: a size past
// the end of its FAT chain, a contiguous run past the volume's end, a chain
// that loops. What lies before reads as written.
TEST(ExfatBrokenChains, ReadsGiveTheDiskErrorPastTheChain) {
    struct Case {
        const char* label;
        bool fragmented;  // the file's clusters are chained in the FAT
        bool loop;        // its last cluster leads back to its first
        uint64_t size;    // recorded size and valid length
    };
    const Case cases[] = {
        {"FAT chain shorter than the size", true, false, 64 * 1024},
        {"contiguous run past the volume's end", false, false, 16ULL << 20},
        {"FAT chain that loops", true, true, 1ULL << 40},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string image = exfatTree(dir, 3000);
        const DumpFacts facts = dumpFacts(image);
        const uint64_t clusterBytes = 512ULL << facts.clusterShift;
        if (c.fragmented) {
            // alpha.txt grows after the files behind it took the clusters that follow its own.
            Mounted mounted(image);
            iFileObject* file = mounted.fs.openFileTracked("alpha.txt", kOpenWrite);
            ASSERT_NE(file, nullptr);
            ASSERT_EQ(file->seek(0, kSeekEnd), 3000);
            const std::string more = contentOf("more", 2 * clusterBytes);
            int32_t done = 0;
            EXPECT_EQ(file->write(more.data(), static_cast<uint32_t>(more.size()), &done), 0);
            mounted.fs.closeFileTracked(file);
        }
        const uint64_t set = entrySet(image, "alpha.txt");
        std::vector<uint8_t> head = readHead(image, set + 96);
        ASSERT_EQ((head[set + 33] & 0x02) == 0, c.fragmented);
        const uint32_t first = ld32(&head[set + 52]);
        const uint64_t stored = ld64(&head[set + 56]);
        if (c.loop) {
            uint32_t last = first;
            for (uint64_t n = 1; n < (stored + clusterBytes - 1) / clusterBytes; ++n)
                last = ld32(
                    &readHead(image, facts.fatOffset * 512 + last * 4ULL + 4)[facts.fatOffset * 512 + last * 4ULL]);
            patchFile(image, facts.fatOffset * 512 + last * 4ULL, le32(first));
        }
        editSet(
            image, set,
            [&](std::vector<uint8_t>& entries) {
                st64(&entries[40], c.size);
                st64(&entries[56], c.size);
            },
            true);
        Mounted mounted(image, false);
        ASSERT_EQ(mounted.result, 0);
        iFileObject* file = mounted.fs.openFileTracked("alpha.txt", kOpenRead);
        ASSERT_NE(file, nullptr);
        std::string start(1000, '\0');
        int32_t done = 0;
        EXPECT_EQ(file->read(start.data(), 1000, &done), 0);
        EXPECT_EQ(start, contentOf("alpha.txt", 1000));
        // Whole-volume steps from the start: one of them meets the break.
        std::vector<char> buffer(1 << 20);
        int32_t result = 0;
        for (uint64_t at = 0; result == 0 && at < c.size; at += buffer.size()) {
            ASSERT_EQ(file->seek(static_cast<int64_t>(at), kSeekSet), static_cast<int64_t>(at));
            result = file->read(buffer.data(), static_cast<uint32_t>(buffer.size()), &done);
        }
        EXPECT_EQ(result, kFileSystemDiskError);
        // The file stays readable before the break.
        ASSERT_EQ(file->seek(0, kSeekSet), 0);
        EXPECT_EQ(file->read(start.data(), 1000, &done), 0);
        EXPECT_EQ(start, contentOf("alpha.txt", 1000));
        mounted.fs.closeFileTracked(file);
    }
}

}  // namespace
}  // namespace fattest
