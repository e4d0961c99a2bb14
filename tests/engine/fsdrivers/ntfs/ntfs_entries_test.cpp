// What a listing shows of an NTFS volume is what can be reached: names that
// ntfs-3g on Linux allows (":" and "\"), item numbers that hard links share,
// and entries whose records are damaged.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/fsdrivers/ntfs/intfs.h"
#include "engine/fsdrivers/ntfs/ntfs_paths.h"
#include "tests/engine/crypto/base/stderr_capture.h"
#include "tests/engine/fsdrivers/ntfs/mounted_ntfs.h"
#include "tests/engine/fsdrivers/ntfs/ntfs_test_tools.h"

namespace {

using ntfs_test::MountedNtfs;
using ntfs_test::readAll;
using ntfs_test::shellQuote;
using ntfs_test::tool;

// One listed entry, by its path in the storage API's form ("/dir/name").
struct ListedItem {
    bool directory;
    uint64_t identity;
    uint64_t size;
    uint64_t lastWriteTime;
    uint32_t attributes;
};

// Every entry below the root, walked through paths in the storage API's form.
std::map<std::string, ListedItem> walkVolume(iNTFS& fs) {
    std::map<std::string, ListedItem> items;
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string directory = pending.back();
        pending.pop_back();
        iDirectoryObject* search = findOpenSave(&fs, (directory + "/").c_str());
        EXPECT_NE(search, nullptr) << directory;
        if (!search) continue;
        while (fs.findNextFile(search)) {
            const std::string path = directory + "/" + search->getFileName();
            items[path] = {search->isDirectory(), search->getItemIdentity(), search->getFileSize(),
                           search->getLastWriteTime(), search->getFileAttributes()};
            if (search->isDirectory() && !(search->getFileAttributes() & kFileAttributeDamaged))
                pending.push_back(path);
        }
        fs.findCloseTracked(search);
    }
    return items;
}

// The inode numbers ntfsls prints for a directory, by name.
std::map<std::string, uint64_t> ntfslsNumbers(const std::string& image, const std::string& directory) {
    std::map<std::string, uint64_t> numbers;
    std::istringstream in(
        tool("ntfsls -i -p " + shellQuote(directory.empty() ? "/" : directory) + " " + shellQuote(image)));
    uint64_t number = 0;
    for (std::string name; in >> number && std::getline(in >> std::ws, name);) numbers[name] = number;
    return numbers;
}

// A volume filled through an ntfs-3g mount with names Windows would refuse
// and one item under three names in two directories.
class NtfsUnusualNames : public ntfs_test::NtfsScriptedImageSuite<NtfsUnusualNames> {
public:
    static constexpr const char* kScript =
        "import os,sys\n"
        "r=sys.argv[1]\n"
        "def put(p,t): open(r+'/'+p,'w').write(t)\n"
        "put('a:b.txt','colon\\n')\n"
        "put('back\\\\slash.txt','backslash\\n')\n"
        "os.makedirs(r+'/d\\\\ir')\n"
        "put('d\\\\ir/x:y','inner colon\\n')\n"
        "put('d\\\\ir/in\\\\dir.txt','inner backslash\\n')\n"
        "os.makedirs(r+'/Sub')\n"
        "put('one.txt','linked\\n')\n"
        "os.link(r+'/one.txt',r+'/Sub/link.txt')\n"
        "os.link(r+'/one.txt',r+'/Sub/also.txt')\n"
        "put('two.txt','two\\n')\n"
        "put('Mixed Case.txt','mixed\\n')\n"
        "os.setxattr(r+'/Mixed Case.txt','system.ntfs_dos_name',b'MIXEDC~1.TXT')\n";
};

TEST_F(NtfsUnusualNames, EveryListedNameOpensAndIsFoundByThatName) {
    MountedNtfs mounted(image_, true);
    ASSERT_EQ(mounted.result, 0);
    iNTFS& fs = mounted.fs;
    const std::map<std::string, ListedItem> items = walkVolume(fs);
    std::set<std::string> paths;
    for (const auto& [path, item] : items) paths.insert(path);
    EXPECT_EQ(paths, (std::set<std::string>{"/a:b.txt", "/back\\slash.txt", "/d\\ir", "/d\\ir/in\\dir.txt",
                                            "/d\\ir/x:y", "/one.txt", "/Sub", "/Sub/also.txt", "/Sub/link.txt",
                                            "/two.txt", "/Mixed Case.txt"}));
    for (const auto& [path, item] : items) {
        iDirectoryObject* entry = fs.findEntry(path.c_str());
        ASSERT_NE(entry, nullptr) << path;
        EXPECT_EQ(entry->getFileName(), path.substr(path.rfind('/') + 1));
        EXPECT_EQ(entry->isDirectory(), item.directory) << path;
        fs.findCloseTracked(entry);
        if (!item.directory) {
            EXPECT_EQ(readAll(fs, path), tool("ntfscat " + shellQuote(image_) + " " + shellQuote(path))) << path;
        }
    }
    // Found entries open too, and the shared walk reaches into such a directory.
    iDirectoryObject* search = findOpenSave(&fs, "/d\\ir/");
    ASSERT_NE(search, nullptr);
    while (fs.findNextFile(search)) {
        iFileObject* file = fs.openFoundFileTracked(search, kOpenRead);
        EXPECT_NE(file, nullptr) << search->getFileName();
        if (file) fs.closeFileTracked(file);
    }
    fs.findCloseTracked(search);
    uint64_t used = 0;
    ASSERT_EQ(fs.getUsedSpace(&used, "/d\\ir"), 0);
    EXPECT_EQ(used, std::strlen("inner colon\n") + std::strlen("inner backslash\n"));
    // A path without any "/" is the engine's own form, where "\" separates.
    EXPECT_EQ(readAll(fs, "\\Sub\\link.txt"), "linked\n");
    EXPECT_EQ(fs.openFileTracked("/back", kOpenRead), nullptr);
    EXPECT_EQ(fs.openFileTracked("/a", kOpenRead), nullptr);  // never the stream "b.txt" of "a"
}

TEST_F(NtfsUnusualNames, ItemIdentityIsTheRecordNumberOnEveryMount) {
    std::map<std::string, ListedItem> first;
    {
        MountedNtfs mounted(image_, true);
        ASSERT_EQ(mounted.result, 0);
        first = walkVolume(mounted.fs);
        iDirectoryObject* root = mounted.fs.findOpenTracked("", "");
        ASSERT_NE(root, nullptr);
        ASSERT_TRUE(mounted.fs.findNextFile(root));
        EXPECT_EQ(root->getItemIdentity(), 5u);  // the root directory's record
        mounted.fs.findCloseTracked(root);
    }
    MountedNtfs mounted(image_, true);
    ASSERT_EQ(mounted.result, 0);
    const std::map<std::string, ListedItem> second = walkVolume(mounted.fs);
    ASSERT_EQ(first.size(), second.size());
    std::map<std::string, uint64_t> oracle;
    for (const std::string directory : {"", "/Sub", "/d\\ir"}) {
        for (const auto& [name, number] : ntfslsNumbers(image_, directory)) oracle[directory + "/" + name] = number;
    }
    std::set<uint64_t> distinct;
    for (const auto& [path, item] : first) {
        EXPECT_EQ(item.identity, second.at(path).identity) << path;
        EXPECT_EQ(item.identity, oracle[path]) << path;
        iDirectoryObject* entry = mounted.fs.findEntry(path.c_str());
        ASSERT_NE(entry, nullptr) << path;
        EXPECT_EQ(entry->getItemIdentity(), item.identity) << path;
        mounted.fs.findCloseTracked(entry);
        distinct.insert(item.identity);
    }
    EXPECT_EQ(first.at("/Sub/link.txt").identity, first.at("/one.txt").identity);
    EXPECT_EQ(first.at("/Sub/also.txt").identity, first.at("/one.txt").identity);
    EXPECT_EQ(distinct.size(), first.size() - 2);  // only the two extra names share a number
}

// The storage API writes "/dir/name", where a "\\" belongs to the name; the
// engine's own paths have no "/" and separate by "\\".
TEST(NtfsPaths, APathWithASlashSeparatesByItAlone) {
    const struct {
        const char* path;
        const char* normalised;
    } cases[] = {
        {"/back\\slash.txt", "back\\slash.txt"},
        {"/d\\ir/in\\dir.txt", "d\\ir/in\\dir.txt"},
        {"/Sub/", "Sub"},
        {"/", ""},
        {"", ""},
        {"\\Dir\\Sub\\file", "Dir/Sub/file"},
        {"\\", ""},
        {"plain", "plain"},
        {"/a:b.txt", "a:b.txt"},
        {"//twice//over/", "twice//over"},
    };
    for (const auto& c : cases) EXPECT_EQ(ntfs_normalise_path(c.path), c.normalised) << c.path;
    EXPECT_EQ(ntfs_normalise_path(nullptr), "");
}

// The ways the record that an index entry names can fail it.
enum class EntryDamage { tornRecord, freedRecord, reusedRecord, recordBeyondMft };

constexpr int64_t kRecordBytes = 1024;

// The bytes of MFT record `record` of a whole-volume image made by mkntfs,
// whose MFT lies in one piece, and where they start.
std::string recordBytes(const std::string& image, uint64_t record, int64_t& at) {
    at = ntfs_test::mftPlace(image).mft + int64_t(record) * kRecordBytes;
    const std::string bytes = ntfs_test::readFile(image).substr(size_t(at), kRecordBytes);
    uint32_t number = 0;
    std::memcpy(&number, bytes.data() + 0x2C, sizeof number);
    EXPECT_EQ(bytes.substr(0, 4), "FILE");
    EXPECT_EQ(number, record);  // the record is where the MFT's first run puts it
    return bytes;
}

// Points the index entry that names `name` for `record` at `elsewhere`,
// keeping its sequence number. Index entries lie in the root directory's
// record or in index blocks, whose update sequence hides the last two bytes
// of every sector: they are searched with those bytes put back.
void pointIndexEntryAt(const std::string& image, const std::string& name, uint64_t record, uint64_t elsewhere) {
    const std::string bytes = ntfs_test::readFile(image);
    std::string wide;
    for (char c : name) wide += std::string{c, '\0'};
    // In an index entry the name's length lies 0x40 into its key, after a
    // 16-byte header that starts with the reference.
    constexpr size_t kLengthInEntry = 16 + 0x40;
    for (size_t block = 0; block + 512 <= bytes.size(); block += 512) {
        const std::string magic = bytes.substr(block, 4);
        const size_t size = magic == "INDX" ? 4096 : magic == "FILE" ? 1024 : 0;
        if (size == 0 || block + size > bytes.size()) continue;
        std::string fixed = bytes.substr(block, size);
        uint16_t usaOffset = 0;
        std::memcpy(&usaOffset, fixed.data() + 4, sizeof usaOffset);
        for (size_t sector = 1; sector <= size / 512 && usaOffset + 2 * sector + 2 <= size; ++sector)
            fixed.replace(sector * 512 - 2, 2, fixed.substr(usaOffset + 2 * sector, 2));
        for (size_t at = fixed.find(wide); at != std::string::npos; at = fixed.find(wide, at + 1)) {
            if (at < kLengthInEntry + 2 || uint8_t(fixed[at - 2]) != name.size()) continue;
            const size_t entry = at - 2 - kLengthInEntry;
            uint64_t reference = 0;
            std::memcpy(&reference, fixed.data() + entry, sizeof reference);
            // Elsewhere (a record's own $FILE_NAME) those bytes hold something else.
            if ((reference & 0xFFFFFFFFFFFFull) != record) continue;
            ASSERT_LT(entry % 512, 512u - 8);  // the reference itself lies clear of a sector's end
            const uint64_t moved = (reference & ~0xFFFFFFFFFFFFull) | elsewhere;
            ntfs_test::patch(image, int64_t(block + entry), &moved, sizeof moved);
            return;
        }
    }
    FAIL() << "no index entry names " << name;
}

uint64_t recordOf(const std::string& image, const std::string& path) {
    const std::string dump = tool("ntfsinfo -F " + shellQuote(path) + " " + shellQuote(image));
    const size_t at = dump.find("Dumping Inode ");
    return at == std::string::npos ? 0 : std::stoull(dump.substr(at + std::strlen("Dumping Inode ")));
}

// Damages the entry at `path` of an image made by mkntfs; returns the record
// its index entry then names.
uint64_t damageEntry(const std::string& image, const std::string& path, EntryDamage damage) {
    const uint64_t record = recordOf(image, path);
    EXPECT_GE(record, 16u);
    if (damage == EntryDamage::recordBeyondMft) {
        constexpr uint64_t kFarAway = 1 << 20;  // far past the records a small volume holds
        pointIndexEntryAt(image, path.substr(path.rfind('/') + 1), record, kFarAway);
        return kFarAway;
    }
    int64_t at = 0;
    const std::string bytes = recordBytes(image, record, at);
    switch (damage) {
        case EntryDamage::tornRecord: {
            // The end of the first sector no longer carries the update sequence number.
            const char torn[2] = {char(~bytes[510]), char(~bytes[511])};
            ntfs_test::patch(image, at + 510, torn, sizeof torn);
            break;
        }
        case EntryDamage::freedRecord: {
            const char flags = char(bytes[0x16] & ~1);  // no longer in use
            ntfs_test::patch(image, at + 0x16, &flags, 1);
            break;
        }
        case EntryDamage::reusedRecord: {
            uint16_t sequence = 0;
            std::memcpy(&sequence, bytes.data() + 0x10, sizeof sequence);
            ++sequence;  // the record now holds another item than the index names
            ntfs_test::patch(image, at + 0x10, &sequence, sizeof sequence);
            break;
        }
        case EntryDamage::recordBeyondMft:
            break;
    }
    return record;
}

// A record's attribute word, its flags and its name's name space are the
// volume's to fill: values libntfs-3g's enumerations cannot hold are read as
// they are stored (under the sanitizer a load as the enumeration stops the test).
TEST(NtfsDamagedEntries, AttributeWordsOutsideTheLibrarysFlagsListAsStored) {
    ntfs_test::TempDir dir;
    const std::string image = dir.path("attributes.img");
    ASSERT_TRUE(ntfs_test::makeNtfs(image, 4));
    ASSERT_TRUE(ntfs_test::writeFile(dir.path("source"), "content"));
    ASSERT_TRUE(ntfs_test::ntfsCopyIn(image, dir.path("source"), "odd.txt"));
    int64_t at = 0;
    const std::string record = recordBytes(image, recordOf(image, "/odd.txt"), at);
    uint16_t attribute = 0;
    std::memcpy(&attribute, record.data() + 0x14, sizeof attribute);
    uint32_t type = 0;
    std::memcpy(&type, record.data() + attribute, sizeof type);
    ASSERT_EQ(type, 0x10u);  // $STANDARD_INFORMATION comes first
    uint16_t value = 0;
    std::memcpy(&value, record.data() + attribute + 0x14, sizeof value);
    // Archive, and a bit above every flag the library names (none of those
    // that must match the data's own flags, which it checks on opening).
    const uint32_t word = 0x40000020;
    ntfs_test::patch(image, at + attribute + value + 0x20, &word, sizeof word);
    // A record flag above those the library names.
    const char flags = char(record[0x17] | 0x01);
    ntfs_test::patch(image, at + 0x17, &flags, 1);
    // The record's own name in a name space no enumerator names.
    size_t fileName = attribute;
    for (uint32_t kind = type; kind != 0x30u && kind != 0xFFFFFFFFu; std::memcpy(&kind, record.data() + fileName, 4)) {
        uint32_t length = 0;
        std::memcpy(&length, record.data() + fileName + 4, sizeof length);
        ASSERT_GT(length, 0u);
        fileName += length;
        ASSERT_LT(fileName + 0x18, record.size());
    }
    std::memcpy(&value, record.data() + fileName + 0x14, sizeof value);
    const size_t nameSpace = fileName + value + 0x41;
    ASSERT_LT(nameSpace, 510u);  // clear of the first sector's update sequence number
    const char unnamedSpace = char(0xFF);
    ntfs_test::patch(image, at + int64_t(nameSpace), &unnamedSpace, 1);

    MountedNtfs mounted(image, true);
    ASSERT_EQ(mounted.result, 0);
    const std::map<std::string, ListedItem> items = walkVolume(mounted.fs);
    ASSERT_EQ(items.count("/odd.txt"), 1u);
    EXPECT_EQ(items.at("/odd.txt").attributes & 0xFFFF, word & 0xFFFF);
    EXPECT_EQ(readAll(mounted.fs, "/odd.txt"), "content");
    iDirectoryObject* entry = mounted.fs.findEntry("/odd.txt");
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->getFileName(), "odd.txt");
    EXPECT_EQ(entry->getFileAttributes() & 0xFFFF, word & 0xFFFF);
    mounted.fs.findCloseTracked(entry);
}

// An index entry whose record cannot be served stays listed, marked damaged,
// without hiding what follows it; it answers the disk error when opened and
// names its record in the log once per mount.
TEST(NtfsDamagedEntries, AreListedMarkedAndRefusedWithOneLogLine) {
    const struct {
        EntryDamage damage;
        const char* name;
        bool ntfscatRefuses;  // ntfs-3g's own tools do not check sequence numbers
    } cases[] = {
        {EntryDamage::tornRecord, "torn", true},
        {EntryDamage::freedRecord, "freed", true},
        {EntryDamage::reusedRecord, "reused", false},
        {EntryDamage::recordBeyondMft, "beyond the MFT", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ntfs_test::TempDir dir;
        const std::string image = dir.path("damaged.img");
        ASSERT_TRUE(ntfs_test::makeNtfs(image, 4));
        for (const char* name : {"before.txt", "victim.txt", "after.txt"}) {
            ASSERT_TRUE(ntfs_test::writeFile(dir.path("source"), std::string("content of ") + name));
            ASSERT_TRUE(ntfs_test::ntfsCopyIn(image, dir.path("source"), name));
        }
        const uint64_t record = damageEntry(image, "/victim.txt", c.damage);
        std::string output;
        EXPECT_EQ(ntfs_test::runCommand("ntfscat " + shellQuote(image) + " /victim.txt", &output) != 0,
                  c.ntfscatRefuses)
            << output;

        MountedNtfs mounted(image, true);
        ASSERT_EQ(mounted.result, 0);
        iNTFS& fs = mounted.fs;
        const std::string recordText = "MFT record " + std::to_string(record) + " ";
        for (int pass = 0; pass < 2; ++pass) {
            StderrCapture log;
            const std::map<std::string, ListedItem> items = walkVolume(fs);
            ASSERT_EQ(items.size(), 3u);
            EXPECT_EQ(items.at("/victim.txt").attributes & kFileAttributeDamaged, kFileAttributeDamaged);
            EXPECT_EQ(items.at("/victim.txt").identity, record);
            for (const char* healthy : {"/before.txt", "/after.txt"}) {
                EXPECT_EQ(items.at(healthy).attributes & kFileAttributeDamaged, 0u) << healthy;
                EXPECT_EQ(readAll(fs, healthy), std::string("content of ") + (healthy + 1));
            }
            iDirectoryObject* entry = fs.findEntry("/victim.txt");
            ASSERT_NE(entry, nullptr);
            EXPECT_STREQ(entry->getFileName(), "victim.txt");
            EXPECT_TRUE(entry->getFileAttributes() & kFileAttributeDamaged);
            EXPECT_FALSE(entry->isDirectory());
            EXPECT_EQ(entry->getItemIdentity(), record);
            fs.findCloseTracked(entry);
            fs.lastError = 0;
            EXPECT_EQ(fs.openFileTracked("/victim.txt", kOpenRead), nullptr);
            EXPECT_EQ(fs.lastError, kFileSystemDiskError);
            iDirectoryObject* search = findOpenSave(&fs, "/victim.*");
            ASSERT_NE(search, nullptr);
            ASSERT_TRUE(fs.findNextFile(search));
            fs.lastError = 0;
            EXPECT_EQ(fs.openFoundFileTracked(search, kOpenRead), nullptr);
            EXPECT_EQ(fs.lastError, kFileSystemDiskError);
            fs.findCloseTracked(search);
            EXPECT_EQ(fs.openFileTracked("/missing.txt", kOpenRead), nullptr);
            EXPECT_EQ(fs.lastError, 0);  // a missing name is no disk error
            const std::string text = log.text();
            const size_t first = text.find(recordText);
            if (pass == 0) {
                EXPECT_NE(first, std::string::npos) << text;
                EXPECT_EQ(text.find(recordText, first + 1), std::string::npos) << text;
            } else {
                EXPECT_EQ(text, "");  // once per mount, not per access
            }
        }
    }
}

// The index keeps its own copy of a name's times and sizes, which ntfs-3g
// brings up to date as files close: a damaged entry lists with them. A
// damaged directory lists as one and answers the disk error when opened.
TEST_F(NtfsUnusualNames, DamagedEntriesListWithWhatTheirIndexKeeps) {
    const std::string image = dir_->path("damaged-copy.img");
    ASSERT_EQ(ntfs_test::runCommand("cp --sparse=always " + shellQuote(image_) + " " + shellQuote(image)), 0);
    std::map<std::string, ListedItem> before;
    {
        MountedNtfs mounted(image, true);
        ASSERT_EQ(mounted.result, 0);
        before = walkVolume(mounted.fs);
    }
    EXPECT_EQ(damageEntry(image, "/Mixed Case.txt", EntryDamage::tornRecord), before.at("/Mixed Case.txt").identity);
    EXPECT_EQ(damageEntry(image, "/d\\ir", EntryDamage::tornRecord), before.at("/d\\ir").identity);
    MountedNtfs mounted(image, true);
    ASSERT_EQ(mounted.result, 0);
    StderrCapture log;
    const std::map<std::string, ListedItem> after = walkVolume(mounted.fs);
    ASSERT_EQ(after.size(), before.size() - 2);  // what the damaged directory holds is out of reach
    EXPECT_TRUE(after.at("/d\\ir").directory);
    EXPECT_TRUE(after.at("/d\\ir").attributes & kFileAttributeDamaged);
    EXPECT_EQ(findOpenSave(&mounted.fs, "/d\\ir/"), nullptr);
    EXPECT_EQ(mounted.fs.lastError, kFileSystemDiskError);
    EXPECT_EQ(mounted.fs.openFileTracked("/d\\ir/x:y", kOpenRead), nullptr);
    EXPECT_EQ(mounted.fs.lastError, kFileSystemDiskError);
    const ListedItem& damaged = after.at("/Mixed Case.txt");
    EXPECT_TRUE(damaged.attributes & kFileAttributeDamaged);
    EXPECT_EQ(damaged.size, std::strlen("mixed\n"));
    EXPECT_EQ(damaged.lastWriteTime, before.at("/Mixed Case.txt").lastWriteTime);
    // Its DOS alias is no entry of its own, damaged or not.
    EXPECT_FALSE(after.contains("/MIXEDC~1.TXT"));
    iDirectoryObject* entry = mounted.fs.findEntry("/Mixed Case.txt");
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->getFileName(), "Mixed Case.txt");
    EXPECT_TRUE(entry->getFileAttributes() & kFileAttributeDamaged);
    EXPECT_EQ(entry->getFileSize(), std::strlen("mixed\n"));
    EXPECT_EQ(entry->getLastWriteTime(), damaged.lastWriteTime);
    mounted.fs.findCloseTracked(entry);
}

}  // namespace
