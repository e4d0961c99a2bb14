// The sectors a read-only NTFS volume's file gives for a read without the
// locks hold exactly that read's bytes; a stream whose clusters are not its
// bytes (resident, compressed, a hole) gives none, and neither does a volume
// that may change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/fsdrivers/ntfs/intfs.h"
#include "engine/fsdrivers/ntfs/ntfs_file_object.h"
#include "tests/engine/fsdrivers/ntfs/mounted_ntfs.h"

namespace {

// Files written through an ntfs-3g mount; the folder asks for compression.
class NtfsDataRuns : public ntfs_test::NtfsScriptedImageSuite<NtfsDataRuns> {
public:
    static constexpr const char* kScript =
        "import os,sys,struct\n"
        "r=sys.argv[1]\n"
        "data=bytes((i*7+3)%251 for i in range(200000))\n"
        "open(r+'/plain.bin','wb').write(data)\n"
        "open(r+'/resident.txt','wb').write(b'in the record')\n"
        "f=open(r+'/sparse.bin','wb')\n"
        "f.seek(262144)\n"
        "f.write(data[:5000])\n"
        "f.close()\n"
        "os.makedirs(r+'/packed')\n"
        "os.setxattr(r+'/packed','system.ntfs_attrib',struct.pack('<I',0x810))\n"
        "open(r+'/packed/z.bin','wb').write(b'z'*100000)\n";

    static std::string data(size_t at, size_t length) {
        std::string bytes(length, '\0');
        for (size_t i = 0; i < length; ++i) bytes[i] = char(((at + i) * 7 + 3) % 251);
        return bytes;
    }
};

TEST_F(NtfsDataRuns, RunsHoldTheReadsBytesAndOnlyPlainStreamsGiveThem) {
    ntfs_test::MountedNtfs mounted(image_, true);
    ASSERT_EQ(mounted.result, 0);
    struct Row {
        const char* path;
        uint64_t offset;
        uint32_t length;
        uint64_t dataAt;  // where the bytes start in the data pattern
        bool run;
    };
    const Row rows[] = {
        {"plain.bin", 0, 200000, 0, true},           {"plain.bin", 70001, 30000, 70001, true},
        {"plain.bin", 199999, 1, 199999, true},      {"plain.bin", 199990, 11, 0, false},  // past the end
        {"sparse.bin", 262144 + 10, 4000, 10, true}, {"sparse.bin", 100, 4000, 0, false},  // in the hole
        {"resident.txt", 0, 13, 0, false},           {"packed/z.bin", 0, 4096, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.path) + " @" + std::to_string(row.offset) + "+" + std::to_string(row.length));
        iFileObject* file = mounted.fs.openFileTracked(row.path, kOpenRead);
        ASSERT_NE(file, nullptr);
        if (std::string(row.path) == "packed/z.bin") {
            ASSERT_TRUE(NAttrCompressed(static_cast<cNtfsFileObject*>(file)->data));
        }
        ASSERT_EQ(file->seek(int64_t(row.offset), kSeekSet), int64_t(row.offset));
        const std::optional<iFileObject::DataRun> run = file->dataRun(row.length);
        mounted.fs.closeFileTracked(file);
        ASSERT_EQ(run.has_value(), row.run);
        if (!run) continue;
        EXPECT_EQ(run->volume, &mounted.volume);
        std::string sectors(run->sectors * ntfs_test::ImageVolume::kSectorSize, '\0');
        ASSERT_EQ(mounted.volume.readSectors(run->sector, sectors.data(), run->sectors), 0);
        EXPECT_EQ(sectors.substr(run->offset, row.length), data(row.dataAt, row.length));
    }
}

TEST_F(NtfsDataRuns, AWritableVolumeGivesNone) {
    ntfs_test::MountedNtfs mounted(image_, false);
    ASSERT_EQ(mounted.result, 0);
    iFileObject* file = mounted.fs.openFileTracked("plain.bin", kOpenRead);
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(file->dataRun(4096));
    mounted.fs.closeFileTracked(file);
}

}  // namespace
