/*
 * Exercises the NTFS driver on real images and compares it with independent tools: ntfsls,
 * ntfscat, ntfsinfo, ntfsfix and an ntfs-3g mount. One suite shares a single scripted image among
 * its tests, which mount it read-only so that none can disturb another. The other image tests
 * build their own. Whoever writes the image must have let go of it before the next reader starts,
 * which is why mounts sit in their own scopes. Tests that need FUSE are skipped where it cannot
 * mount.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/contracts/drive_table.h"
#include "engine/fsdrivers/common/pattern_match.h"
#include "engine/fsdrivers/ntfs/intfs.h"
#include "engine/fsdrivers/ntfs/ntfs_paths.h"
#include "tests/engine/crypto/base/stderr_capture.h"
#include "tests/engine/fsdrivers/ntfs/mounted_ntfs.h"
#include "tests/engine/fsdrivers/ntfs/ntfs_test_tools.h"

namespace {

using ntfs_test::FuseMount;
using ntfs_test::lines;
using ntfs_test::listNames;
using ntfs_test::MountedNtfs;
using ntfs_test::readAll;
using ntfs_test::runCommand;
using ntfs_test::shellQuote;
using ntfs_test::tool;

// A volume populated through an ntfs-3g mount: nested directories, Unicode,
// long and mixed-case names, a DOS alias, a named stream and a larger file.
class NtfsAdapterPopulated : public ntfs_test::NtfsScriptedImageSuite<NtfsAdapterPopulated> {
public:
    static constexpr const char* kScript =
        "import os,sys\n"
        "r=sys.argv[1]\n"
        "os.makedirs(r+'/Dir/Sub')\n"
        "open(r+'/Dir/Sub/\\u00dcn\\u00efc\\u00f6d\\u00e9 \\u6587\\u4ef6.txt','w').write('hello\\n')\n"
        "p=r+'/Long name with spaces and MixedCase.TXT'\n"
        "open(p,'w').write('abc')\n"
        "os.setxattr(p,'system.ntfs_dos_name',b'LONGNA~1.TXT')\n"
        "open(r+'/streamed','w').write('main')\n"
        "os.setxattr(r+'/streamed','user.alt',b'alternate data')\n"
        "open(r+'/Dir/empty','w')\n"
        "import struct\n"
        "os.makedirs(r+'/Attrs')\n"
        "for name,bits in (('visible',0x20),('hidden',0x22),('hidden+system',0x26)):\n"
        "  open(r+'/Attrs/'+name,'w').write(name)\n"
        "  os.setxattr(r+'/Attrs/'+name,'system.ntfs_attrib',struct.pack('<I',bits))\n"
        "open(r+'/Dir/big.bin','w').write(''.join(chr(97+(i*7)%26) for i in range(300000)))\n";
};

TEST_F(NtfsAdapterPopulated, ListingsEqualNtfslsAndContentsEqualNtfscat) {
    MountedNtfs mounted(image_, true);
    ASSERT_EQ(mounted.result, 0);
    iNTFS& fs = mounted.fs;
    // Directories still to visit, used as a stack. The empty string is the root, so paths are
    // built without a leading slash and the tools get one prepended.
    std::vector<std::string> pending{""};
    size_t files = 0;
    while (!pending.empty()) {
        const std::string directory = pending.back();
        pending.pop_back();
        const std::set<std::string> ours = listNames(fs, directory);
        std::set<std::string> oracle =
            lines(tool("ntfsls -p " + shellQuote("/" + directory) + " " + shellQuote(image_)));
        oracle.erase("hidden+system");  // listed by ntfsls, hidden from ours on purpose
        EXPECT_EQ(ours, oracle) << "directory '" << directory << "'";
        // listNames returns names only, so a second search supplies the directory flag and the
        // size for each entry.
        iDirectoryObject* search = fs.findOpenTracked(directory.c_str(), "*");
        ASSERT_NE(search, nullptr);
        while (fs.findNextFile(search)) {
            const std::string path = (directory.empty() ? "" : directory + "/") + search->getFileName();
            if (search->isDirectory()) {
                pending.push_back(path);
                continue;
            }
            const std::string expected = tool("ntfscat " + shellQuote(image_) + " " + shellQuote("/" + path));
            // The size in the directory entry and the bytes actually read are checked separately,
            // since one could be wrong while the other is right.
            EXPECT_EQ(search->getFileSize(), expected.size()) << path;
            EXPECT_EQ(readAll(fs, path), expected) << path;
            ++files;
        }
        fs.findCloseTracked(search);
    }
    // Proves that the walk reached the files, because an empty listing on both sides would
    // otherwise pass. The seven are one in Dir/Sub, two in Dir, two in Attrs and two in the root.
    EXPECT_EQ(files, 7u);
}

TEST_F(NtfsAdapterPopulated, NamesRoundTripThroughFoundFilesAndBackslashPaths) {
    MountedNtfs mounted(image_, true);
    ASSERT_EQ(mounted.result, 0);
    iNTFS& fs = mounted.fs;
    const std::set<std::string> root = listNames(fs, "");
    EXPECT_TRUE(root.count("Long name with spaces and MixedCase.TXT"));
    EXPECT_FALSE(root.count("LONGNA~1.TXT"));  // the DOS alias is not an entry
    EXPECT_FALSE(root.count("$MFT"));
    EXPECT_FALSE(root.count("."));
    EXPECT_FALSE(root.count(".."));
    iDirectoryObject* search = fs.findOpenTracked("\\Dir\\Sub", "*.txt");
    ASSERT_NE(search, nullptr);
    ASSERT_TRUE(fs.findNextFile(search));
    EXPECT_STREQ(search->getFileName(), "\u00dcn\u00efc\u00f6d\u00e9 \u6587\u4ef6.txt");
    // The search reports its directory with forward slashes and no leading separator, although it
    // was opened as "\\Dir\\Sub".
    EXPECT_STREQ(search->getCurrentPath(), "Dir/Sub");
    const uint16_t* wide = search->getFileNameW();
    // The wide name is UTF-16, and its first unit is the capital U with diaeresis.
    EXPECT_EQ(wide[0], 0x00DC);
    // Times count from the FILETIME origin in 1601, so a file written now must lie beyond the
    // offset of the Unix epoch.
    EXPECT_GT(search->getLastWriteTime(), kFileTimeUnixEpoch);
    iFileObject* file = fs.openFoundFileTracked(search, kOpenRead);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->getSize(nullptr), 6u);
    fs.closeFileTracked(file);
    // One file matches "*.txt" in this directory, so the second step finds nothing.
    EXPECT_FALSE(fs.findNextFile(search));
    EXPECT_EQ(fs.lastError, 1);  // the end of the directory
    fs.findCloseTracked(search);
    // The same name through a backslash path and a leading separator.
    EXPECT_EQ(readAll(fs, "\\Dir\\Sub\\\u00dcn\u00efc\u00f6d\u00e9 \u6587\u4ef6.txt"), "hello\n");
}

TEST_F(NtfsAdapterPopulated, EntriesBothHiddenAndSystemAreNotListed) {
    MountedNtfs mounted(image_, true);
    ASSERT_EQ(mounted.result, 0);
    iDirectoryObject* search = mounted.fs.findOpenTracked("Attrs", "*");
    ASSERT_NE(search, nullptr);
    std::set<std::string> hidden;
    std::set<std::string> shown;
    while (mounted.fs.findNextFile(search)) {
        (search->isHidden() ? hidden : shown).insert(search->getFileName());
        // The script sets 0x20 on these files, so the archive bit must survive next to the hidden
        // bit.
        EXPECT_TRUE(search->getFileAttributes() & kFileAttributeArchive);
    }
    mounted.fs.findCloseTracked(search);
    EXPECT_EQ(shown, std::set<std::string>{"visible"});
    EXPECT_EQ(hidden, std::set<std::string>{"hidden"});
    // The script writes each file's own name into it, so the content also proves that the right
    // file was opened.
    EXPECT_EQ(readAll(mounted.fs, "Attrs/hidden+system"), "hidden+system");  // still opens by path
}

TEST_F(NtfsAdapterPopulated, RootSearchWithoutPatternDescribesTheRootItself) {
    MountedNtfs mounted(image_, true);
    ASSERT_EQ(mounted.result, 0);
    // With an empty pattern the search yields the root as a single nameless directory and then
    // ends. Both spellings of the root must behave alike.
    for (const char* root : {"", "."}) {
        iDirectoryObject* search = mounted.fs.findOpenTracked(root, "");
        ASSERT_NE(search, nullptr);
        ASSERT_TRUE(mounted.fs.findNextFile(search));
        EXPECT_STREQ(search->getFileName(), "");
        EXPECT_TRUE(search->isDirectory());
        EXPECT_FALSE(mounted.fs.findNextFile(search));
        mounted.fs.findCloseTracked(search);
    }
    EXPECT_EQ(mounted.fs.findOpenTracked("no/such/dir", "*"), nullptr);
}

// A ":" is part of a name (ntfs-3g makes such names): a path never names a
// stream, and a file opens with its main stream.
TEST_F(NtfsAdapterPopulated, PathsNameFilesNeverStreams) {
    MountedNtfs mounted(image_, true);
    ASSERT_EQ(mounted.result, 0);
    EXPECT_EQ(readAll(mounted.fs, "streamed"), "main");
    // The script gave this file a stream called "alt", so the first path would open if the text
    // after the colon were taken as a stream name.
    for (const char* path : {"streamed:alt", "streamed:$DATA", "streamed:nothere"})
        EXPECT_EQ(mounted.fs.openFileTracked(path, kOpenRead), nullptr) << path;
}

TEST_F(NtfsAdapterPopulated, SeekAndReadFollowTheirRules) {
    MountedNtfs mounted(image_, true);
    ASSERT_EQ(mounted.result, 0);
    iFileObject* file = mounted.fs.openFileTracked("Dir/big.bin", kOpenRead);
    ASSERT_NE(file, nullptr);
    // The end is at 300000, so going back 10 leaves ten bytes. The 32-byte read below succeeds
    // with a count of 10, which means callers must look at the count and not only at the result.
    EXPECT_EQ(file->seek(0, kSeekEnd), 300000);
    EXPECT_EQ(file->seek(-10, kSeekCurrent), 299990);
    char buffer[32];
    int32_t got = -1;
    EXPECT_EQ(file->read(buffer, sizeof buffer, &got), 0);
    EXPECT_EQ(got, 10);
    EXPECT_TRUE(file->isEndOfFile());
    // Seeking past the end is allowed and does not change the file. A read there succeeds with
    // zero bytes, and getSize still reports 300000 with the position kept at 400000.
    EXPECT_EQ(file->seek(400000, kSeekSet), 400000);
    EXPECT_EQ(file->read(buffer, sizeof buffer, &got), 0);
    EXPECT_EQ(got, 0);
    uint64_t position = 0;
    EXPECT_EQ(file->getSize(&position), 300000u);
    EXPECT_EQ(position, 400000u);
    int32_t written = 0;
    EXPECT_EQ(file->write("x", 1, &written), -1);  // opened without write access
    mounted.fs.closeFileTracked(file);
    EXPECT_EQ(mounted.fs.openFileTracked("Dir", kOpenRead), nullptr);  // a directory has no data stream
}

TEST_F(NtfsAdapterPopulated, UsedSpaceAndDriveTable) {
    MountedNtfs mounted(image_, true);
    ASSERT_EQ(mounted.result, 0);
    iNTFS& fs = mounted.fs;
    // Mounting enters the volume in the drive table under the index that MountedNtfs picked
    // beforehand.
    EXPECT_EQ(driveTableVolume(fs.driveIndex), &mounted.volume);
    uint64_t freeBytes = 0;
    uint64_t total = 0;
    ASSERT_EQ(fs.getSpace(&freeBytes, &total), 0);
    // 8 MiB less one 4096-byte cluster is 8384512 bytes.
    EXPECT_EQ(total, 8u * 1024 * 1024 - 4096);  // the last cluster holds the boot-sector copy
    EXPECT_LT(freeBytes, total);
    uint64_t used = 12345;
    ASSERT_EQ(fs.getUsedSpace(&used, ""), 0);
    // For the root the result is the volume's total less its free space, which also covers
    // metadata, and it replaces the 12345 passed in. A subdirectory is summed from its files
    // instead: 300000 for big.bin, 6 for the text file and 0 for the empty one.
    EXPECT_EQ(used, total - freeBytes);
    used = 0;
    ASSERT_EQ(fs.getUsedSpace(&used, "Dir"), 0);
    EXPECT_EQ(used, 300000u + 6u);
    // Left open on purpose, so that the first unmount is refused. The volume must still be usable
    // afterwards for the search to be closed.
    iDirectoryObject* search = fs.findOpenTracked("", "*");
    testing::internal::CaptureStderr();
    EXPECT_EQ(fs.unMountFSSave(), kUnmountRefusedOpenObjects);
    testing::internal::GetCapturedStderr();
    fs.findCloseTracked(search);
    testing::internal::CaptureStdout();
    // Remembered before unmounting, so the check below does not depend on what the unmount does to
    // driveIndex.
    const uint8_t slot = fs.driveIndex;
    EXPECT_EQ(fs.unMountFSSave(), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(driveTableVolume(slot), nullptr);
    // A second unmount reports an error. The destructor of the mounted object tries once more
    // after this, so repeating the call must do no harm.
    EXPECT_EQ(fs.unMountFS(), -1);
}

// Without a FUSE mount: files copied in by ntfscp.
TEST(NtfsAdapter, FilesCopiedByNtfscpReadBack) {
    ntfs_test::TempDir dir;
    const std::string image = dir.path("copied.img");
    ASSERT_TRUE(ntfs_test::makeNtfs(image, 4));
    ASSERT_TRUE(ntfs_test::writeFile(dir.path("src"), "copied by ntfscp\n"));
    ASSERT_TRUE(ntfs_test::ntfsCopyIn(image, dir.path("src"), "Copied File.txt"));
    // ntfscp writes straight into the image file, so the copying has to be finished before the
    // driver mounts it.
    MountedNtfs mounted(image, true);
    ASSERT_EQ(mounted.result, 0);
    EXPECT_EQ(listNames(mounted.fs, ""), lines(tool("ntfsls " + shellQuote(image))));
    EXPECT_EQ(readAll(mounted.fs, "Copied File.txt"), "copied by ntfscp\n");
}

// A read-only volume opens listed paths without walking from the root again;
// a writable one must see a rename at once, so it always walks.
TEST(NtfsAdapter, ListedPathsLeadToTheirFilesAndAWritableVolumeSeesRenamesAtOnce) {
    ntfs_test::TempDir dir;
    const std::string image = dir.path("renamed.img");
    ASSERT_TRUE(ntfs_test::makeNtfs(image, 4));
    ASSERT_TRUE(ntfs_test::writeFile(dir.path("one"), "first\n"));
    ASSERT_TRUE(ntfs_test::writeFile(dir.path("two"), "second\n"));
    ASSERT_TRUE(ntfs_test::ntfsCopyIn(image, dir.path("one"), "one.txt"));
    ASSERT_TRUE(ntfs_test::ntfsCopyIn(image, dir.path("two"), "two.txt"));
    {
        MountedNtfs mounted(image, true);
        ASSERT_EQ(mounted.result, 0);
        EXPECT_EQ(listNames(mounted.fs, ""), (std::set<std::string>{"one.txt", "two.txt"}));
        for (int pass = 0; pass < 2; ++pass) {  // listed, then remembered
            EXPECT_EQ(readAll(mounted.fs, "one.txt"), "first\n");
            EXPECT_EQ(readAll(mounted.fs, "\\two.txt"), "second\n");
        }
        // A name that was not in the listing must still fail to open on a read-only volume.
        EXPECT_EQ(mounted.fs.openFileTracked("three.txt", kOpenRead), nullptr);
    }
    // The read-only mount above has ended with its scope, so the image is not mounted twice at
    // once.
    MountedNtfs mounted(image, false);
    ASSERT_EQ(mounted.result, 0);
    EXPECT_EQ(listNames(mounted.fs, ""), (std::set<std::string>{"one.txt", "two.txt"}));
    EXPECT_EQ(readAll(mounted.fs, "one.txt"), "first\n");
    // Deleting the first file frees its name. The path "one.txt" then leads to another file, and a
    // remembered path would still return "first".
    ASSERT_EQ(mounted.fs.deleteFile("one.txt"), 0);
    ASSERT_EQ(mounted.fs.rename("two.txt", "one.txt"), 0);
    EXPECT_EQ(readAll(mounted.fs, "one.txt"), "second\n");
    EXPECT_EQ(mounted.fs.openFileTracked("two.txt", kOpenRead), nullptr);
}

TEST(NtfsAdapter, WritePathsLeaveAVolumeThatNtfsfixAccepts) {
    ntfs_test::TempDir dir;
    const std::string image = dir.path("written.img");
    ASSERT_TRUE(ntfs_test::makeNtfs(image, 8));
    {
        // The scope ends the mount before ntfsfix and the other tools open the image, so they see
        // the finished volume.
        MountedNtfs mounted(image, false);
        ASSERT_EQ(mounted.result, 0);
        iNTFS& fs = mounted.fs;
        EXPECT_EQ(fs.openFileTracked("missing.txt", kOpenRead | kOpenWrite | kOpenAlways), nullptr);  // 0x13 opens only
        iFileObject* file = fs.openFileTracked("created.txt", kOpenWrite | kOpenAlways);              // 0x12 creates
        ASSERT_NE(file, nullptr);
        int32_t written = 0;
        ASSERT_EQ(file->write("hello, volume", 13, &written), 0);
        EXPECT_EQ(written, 13);
        // Sets the position to 5 and cuts the 13 bytes there, leaving "hello", which is read back
        // at the end under the new name.
        EXPECT_EQ(file->seek(5, kSeekSet), 5);
        EXPECT_EQ(file->setEndOfFile(), 0);
        fs.closeFileTracked(file);

        EXPECT_EQ(fs.createDirectory("Folder"), 0);
        EXPECT_EQ(fs.createDirectory("Folder/Inner \u00e9t\u00e9"), 0);
        // A missing parent is an error and is not created along the way.
        EXPECT_NE(fs.createDirectory("Missing/Inner"), 0);
        // Names Windows could not open are never made, though they are read.
        EXPECT_NE(fs.createDirectory("with:colon"), 0);
        EXPECT_NE(fs.createDirectory("/with\\backslash"), 0);
        EXPECT_EQ(fs.openFileTracked("plain:stream", kOpenWrite | kOpenCreateNew), nullptr);
        EXPECT_EQ(fs.openFileTracked("/Folder/back\\slash", kOpenWrite | kOpenCreateNew), nullptr);
        file = fs.openFileTracked("Folder/Inner \u00e9t\u00e9/new.bin", kOpenWrite | kOpenCreateNew);
        ASSERT_NE(file, nullptr);
        // At 100000 bytes the payload needs many clusters, so replacing the file below also has to
        // deal with data stored outside its record.
        std::string payload(100000, 'q');
        ASSERT_EQ(file->write(payload.data(), payload.size(), &written), 0);
        fs.closeFileTracked(file);
        // kOpenCreateNew fails on a name that exists, while kOpenCreateAlways below accepts it and
        // empties the file.
        EXPECT_EQ(fs.openFileTracked("Folder/Inner \u00e9t\u00e9/new.bin", kOpenWrite | kOpenCreateNew), nullptr);
        file = fs.openFileTracked("Folder/Inner \u00e9t\u00e9/new.bin", kOpenRead | kOpenWrite | kOpenCreateAlways);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->getSize(nullptr), 0u);  // replaced by an empty file
        ASSERT_EQ(file->write("again", 5, &written), 0);
        fs.closeFileTracked(file);

        // The new name of a rename obeys the same rule as the names of new files. The source must
        // stay in place, since the next line renames it successfully.
        EXPECT_NE(fs.rename("created.txt", "/Folder/re:named"), 0);
        EXPECT_EQ(fs.rename("created.txt", "Folder/Renamed.TXT"), 0);
        // Moving a directory below itself would cut the whole branch off from the root.
        EXPECT_NE(fs.rename("Folder", "Folder/Inner \u00e9t\u00e9/Loop"), 0);  // never inside itself
        // A directory with content moves whole, into another parent too.
        EXPECT_EQ(fs.createDirectory("Carried"), 0);
        EXPECT_EQ(fs.createDirectory("Carried/Sub"), 0);
        file = fs.openFileTracked("Carried/Sub/kept.txt", kOpenWrite | kOpenCreateNew);
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(file->write("kept", 4, &written), 0);
        fs.closeFileTracked(file);
        EXPECT_EQ(fs.rename("Carried", "Folder/Moved"), 0);
        // Reading through the new path shows that the parent link and the contents moved together.
        EXPECT_EQ(readAll(fs, "Folder/Moved/Sub/kept.txt"), "kept");
        EXPECT_EQ(listNames(fs, "Folder/Moved"), (std::set<std::string>{"Sub"}));
        EXPECT_EQ(fs.createDirectory("EmptyDir"), 0);
        EXPECT_EQ(fs.rename("EmptyDir", "MovedDir"), 0);
        // 1000 seconds after the epoch is early on 1 January 1970, so the year alone identifies it
        // in the ntfsinfo output below.
        EXPECT_EQ(fs.setFileTime("Folder/Renamed.TXT", kFileTimeUnixEpoch + 1000 * kFileTimeTicksPerSecond), 0);

        EXPECT_EQ(fs.createDirectory("Doomed"), 0);
        // Gives the directory one entry, so the first attempt to delete it has to fail and the one
        // after the file is gone has to succeed.
        file = fs.openFileTracked("Doomed/gone.txt", kOpenWrite | kOpenCreateNew);
        ASSERT_NE(file, nullptr);
        fs.closeFileTracked(file);
        EXPECT_NE(fs.deleteFile("Doomed"), 0);  // not empty
        EXPECT_EQ(fs.deleteFile("Doomed/gone.txt"), 0);
        EXPECT_EQ(fs.deleteFile("Doomed"), 0);
        // The path no longer exists, which is reported as -1.
        EXPECT_EQ(fs.deleteFile("Doomed"), -1);
        // What remains in the root: created.txt and Carried were moved into Folder, EmptyDir
        // became MovedDir, and Doomed was deleted.
        EXPECT_EQ(listNames(fs, ""), (std::set<std::string>{"Folder", "MovedDir"}));
        EXPECT_EQ(readAll(fs, "Folder/Renamed.TXT"), "hello");
    }
    std::string output;
    // With -n ntfsfix only reports and writes nothing, so the image is judged as the driver left
    // it.
    EXPECT_EQ(runCommand("ntfsfix -n " + shellQuote(image), &output), 0) << output;
    EXPECT_EQ(lines(tool("ntfsls " + shellQuote(image))), (std::set<std::string>{"Folder", "MovedDir"}));
    EXPECT_EQ(lines(tool("ntfsls -p /Folder " + shellQuote(image))),
              (std::set<std::string>{"Inner \u00e9t\u00e9", "Moved", "Renamed.TXT"}));
    EXPECT_EQ(tool("ntfscat " + shellQuote(image) + " /Folder/Moved/Sub/kept.txt"), "kept");
    EXPECT_EQ(tool("ntfscat " + shellQuote(image) + " " + shellQuote("/Folder/Inner \u00e9t\u00e9/new.bin")), "again");
    EXPECT_EQ(tool("ntfscat " + shellQuote(image) + " /Folder/Renamed.TXT"), "hello");
    // The last-write time set above is what the oracle reports.
    EXPECT_NE(tool("ntfsinfo -F /Folder/Renamed.TXT " + shellQuote(image)).find("1970"), std::string::npos);
}

// Directories filled through an ntfs-3g mount with many files of several name
// lengths, then thinned out: a deleted run, scattered deletions, both ends cut,
// and one left whole. Their index blocks and bitmaps are the library's own.
TEST(NtfsAdapterListing, ManyFilesWithDeletionsListExactlyWhatAnNtfs3gMountShows) {
    ntfs_test::TempDir dir;
    const std::string image = dir.path("thinned.img");
    ASSERT_TRUE(ntfs_test::makeNtfs(image, 48));
    const std::string mountPoint = dir.path("mnt");
    // Names made by "varied" have 5 to 41 characters and those made by "longn" 60 to 119, so index
    // blocks hold very different numbers of entries. "run" keeps 1500 of 2000 files. "ends" keeps
    // 300 to 899 except where i%5 is 2, which is 600 - 120 = 480.
    const std::string fill =
        "import os,sys\n"
        "r=sys.argv[1]\n"
        "def make(d,count,name):\n"
        "  os.makedirs(r+'/'+d)\n"
        "  for i in range(count): open(r+'/'+d+'/'+name(i),'w').close()\n"
        "def drop(d,count,name,gone):\n"
        "  for i in range(count):\n"
        "    if gone(i): os.remove(r+'/'+d+'/'+name(i))\n"
        "short=lambda i:'f%d'%i\n"
        "varied=lambda i:'%05d'%i+'v'*(i%37)\n"
        "longn=lambda i:'Long file name %04d '%i+'\\u00e9'*(40+i%60)\n"
        "make('run',2000,varied); drop('run',2000,varied,lambda i:500<=i<1000)\n"
        "make('scattered',1500,short); drop('scattered',1500,short,lambda i:i%7==3 or i%11==0)\n"
        "make('ends',1200,longn); drop('ends',1200,longn,lambda i:i<300 or i>=900 or i%5==2)\n"
        "make('whole',700,varied)\n"
        "make('emptied',300,short); drop('emptied',300,short,lambda i:True)\n";
    {
        // The scope unmounts before the image is read again, so the changes have reached the file.
        FuseMount fuse(image, mountPoint);
        if (!fuse.mounted()) GTEST_SKIP() << fuse.reason();
        std::string output;
        ASSERT_EQ(runCommand("python3 -c " + shellQuote(fill) + " " + shellQuote(mountPoint), &output), 0) << output;
    }
    // The empty string stands for the root, which lists the five directories themselves.
    const std::vector<std::string> directories = {"run", "scattered", "ends", "whole", "emptied", ""};
    std::map<std::string, std::set<std::string>> oracle;
    {
        // A fresh mount makes the expected listing come from the image and not from what the
        // filling mount still had in memory.
        FuseMount fuse(image, mountPoint);
        // The first mount worked, so a failure here is an error and no reason to skip.
        ASSERT_TRUE(fuse.mounted()) << fuse.reason();
        for (const std::string& directory : directories) {
            const std::string list = "import os,sys\nfor n in os.listdir(sys.argv[1]): print(n)\n";
            std::string output;
            ASSERT_EQ(runCommand("LC_ALL=C.UTF-8 python3 -c " + shellQuote(list) + " " +
                                     shellQuote(mountPoint + "/" + directory),
                                 &output),
                      0);
            oracle[directory] = lines(output);
        }
    }
    // Checks the fill itself: 2000 less 500 deleted, 700 untouched and none left. Otherwise two
    // equally wrong listings could agree.
    ASSERT_EQ(oracle["run"].size(), 1500u);
    ASSERT_EQ(oracle["whole"].size(), 700u);
    ASSERT_TRUE(oracle["emptied"].empty());

    MountedNtfs mounted(image, true);
    ASSERT_EQ(mounted.result, 0);
    // Captures from here on, so the last check can demand that listing and opening the files
    // logged nothing to stderr.
    StderrCapture log;
    for (const std::string& directory : directories) {
        // A copy, because the root's set is trimmed below while the oracle is needed again for the
        // final count.
        std::set<std::string> expected = oracle[directory];
        if (directory.empty()) {
            // The root's metadata files are not entries here.
            for (auto it = expected.begin(); it != expected.end();) it = it->front() == '$' ? expected.erase(it) : ++it;
        }
        EXPECT_EQ(listNames(mounted.fs, directory), expected) << "directory '" << directory << "'";
    }
    // Every listed name opens.
    iDirectoryObject* search = mounted.fs.findOpenTracked("ends", "*");
    ASSERT_NE(search, nullptr);
    size_t opened = 0;
    while (mounted.fs.findNextFile(search)) {
        iFileObject* file = mounted.fs.openFoundFileTracked(search, kOpenRead);
        EXPECT_NE(file, nullptr) << search->getFileName();
        if (file) {
            mounted.fs.closeFileTracked(file);
            ++opened;
        }
    }
    mounted.fs.findCloseTracked(search);
    // Compares with the number of names the mount showed, so a search that ended early cannot
    // pass.
    EXPECT_EQ(opened, oracle["ends"].size());
    EXPECT_EQ(log.text(), "");
}

TEST(NtfsAdapter, PatternMatching) {
    // "*" takes a run of any length, including none, and "%" takes exactly one character, so "a%c"
    // rejects "ac". "?" is an ordinary character, case matters, and an empty pattern does not
    // match "abc". For "abcbc" against "a*bc" the first "bc" is too early, and the star has to be
    // widened to reach the second. The long row of a's offers very many ways to place the stars
    // before failing at the missing "c".
    const struct {
        const char* name;
        const char* pattern;
        bool matches;
    } cases[] = {
        {"abc", "a%c", true},     {"ac", "a%c", false},      {".txt", "*.txt", true},
        {"a.txt", "*.txt", true}, {"a.TXT", "*.txt", false}, {"abc", "*", true},
        {"", "*", true},          {"abc", "", false},        {"abc", "a*", true},
        {"abc", "*c", true},      {"abcbc", "a*bc", true},   {"abcbd", "a*bc", false},
        {"a?c", "a?c", true},     {"abc", "a?c", false},     {"aaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*c", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fs_pattern_match(c.name, c.pattern), c.matches) << c.name << " ~ " << c.pattern;
}

}  // namespace
