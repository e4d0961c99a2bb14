/*
 * Mounts real NTFS images through _mountFS and checks the result, the captured log, the failure
 * diagnostic and the check counters. A test makes or damages an image file, wraps it in an
 * ImageVolume and mounts it through mountWithScope; the volume has to be unmounted while that
 * ImageVolume still exists. Damage is written as raw bytes at offsets of the on-disk format, so
 * those tests depend on the layout that makeNtfs produces. Two tests need no image: one drives
 * cNtfsFileObject::seek, the other feeds messages straight to ntfs_recording_log_handler.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <vector>

#include "engine/fsdrivers/ntfs/ntfs_check.h"
#include "engine/fsdrivers/ntfs/ntfs_device.h"
#include "engine/fsdrivers/ntfs/ntfs_failure_recorder.h"
#include "engine/fsdrivers/ntfs/ntfs_file_object.h"
#include "engine/fsdrivers/ntfs/ntfs_log_hooks.h"
#include "tests/engine/fsdrivers/ntfs/image_volume.h"
#include "tests/engine/fsdrivers/ntfs/ntfs_test_tools.h"
#include "tests/support/scoped_environment.h"

namespace {

using ntfs_test::ImageVolume;
using ntfs_test::MftPlace;
using ntfs_test::mftPlace;
using ntfs_test::patch;
using ntfs_test::runCommand;
using ntfs_test::shellQuote;

// Runs _mountFS inside a failure scope and captures what the library logged.
struct MountRun {
    int32_t result = -1;
    // Owned by the test, which passes it to _unMountFS. Tests of refused mounts check it for null
    // first, since a refusal does not by itself say whether a volume was handed back.
    ntfs_volume* vol = nullptr;
    TVMNTFSOpenDiagnostic failure{};
    std::string log;
};

// The scope ends right after the mount, so failures of a later unmount cannot reach run.failure,
// and the last record is cleared so that it does not leak into the next mount. The log holds all
// of stdout followed by all of stderr, not the order in which lines were printed. GoogleTest
// allows one capture per stream at a time, so call this with no capture active.
MountRun mountWithScope(iVolume& volume, uint8_t readOnly) {
    MountRun run;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const uint64_t token = ntfs_failure_scope_begin();
    run.result = _mountFS(&run.vol, &volume, readOnly);
    ntfs_failure_scope_end(token, &run.failure);
    ntfs_failure_clear_last();
    fflush(stdout);
    run.log = testing::internal::GetCapturedStdout();
    run.log += testing::internal::GetCapturedStderr();
    return run;
}

// memcpy permits fields at unaligned offsets. The bytes go out in host order, which matches NTFS
// only on a little-endian machine, and the caller must keep the offset inside the page.
void put16(std::vector<uint8_t>& page, size_t at, uint16_t value) { memcpy(page.data() + at, &value, 2); }
void put32(std::vector<uint8_t>& page, size_t at, uint32_t value) { memcpy(page.data() + at, &value, 4); }
void put64(std::vector<uint8_t>& page, size_t at, uint64_t value) { memcpy(page.data() + at, &value, 8); }

// Writes a version 2.0 restart page (as Windows leaves with fast restart)
// at the start of the journal, clean or with a client still in use.
void writeCachedJournal(const std::string& image, bool clean) {
    ImageVolume volume(image);
    ntfs_device* dev = ntfs_device_alloc("0:", 0, &ntfs_volume_device_operations, &volume);
    ntfs_volume* vol = ntfs_device_mount(dev, NTFS_MNT_NONE);
    ASSERT_NE(vol, nullptr);
    ntfs_inode* inode = ntfs_inode_open(vol, FILE_LogFile);
    ntfs_attr* journal = ntfs_attr_open(inode, AT_DATA, AT_UNNAMED, 0);
    ASSERT_NE(journal, nullptr);
    int bits = 0;
    // Counts the bits needed to write the journal size: 4 MiB is 2^22 and needs 23.
    for (s64 size = journal->data_size; size; size >>= 1) ++bits;

    constexpr uint32_t kPage = 4096;
    constexpr uint16_t kNoClient = 0xFFFF;
    std::vector<uint8_t> page(kPage, 0);
    memcpy(page.data(), "RSTR", 4);
    // The update sequence array follows the 30-byte page header. Its 9 entries are the sequence
    // number and one saved word for each of the eight 512-byte blocks, 18 bytes in all, so it ends
    // at 48, where the restart area begins.
    const uint16_t usaOffset = 30;
    const uint16_t usaCount = kPage / 512 + 1;
    put16(page, 4, usaOffset);
    put16(page, 6, usaCount);
    put32(page, 16, kPage);  // system page size
    put32(page, 20, kPage);  // log page size
    const uint16_t area = 48;
    put16(page, 24, area);
    put16(page, 26, 0);                             // minor version
    put16(page, 28, 2);                             // major version
    put16(page, area + 8, 1);                       // one client
    // The single client, index 0, sits in exactly one of the two lists: the free list when the
    // journal is clean, otherwise the in-use list. The other list head holds kNoClient.
    put16(page, area + 10, clean ? 0 : kNoClient);  // free list
    put16(page, area + 12, clean ? kNoClient : 0);  // in-use list
    put16(page, area + 14, clean ? 0x0002 : 0);     // volume is clean
    // Bits of a log sequence number left for the sequence part. Offsets count 8-byte units and so
    // save three bits: with 23 size bits, 67 - 23 = 44 here and 20 for the offset make 64.
    put32(page, area + 16, 67 - bits);
    const uint16_t clientArray = 48;
    // Length of the restart area: its 48-byte header plus one client record of 160 bytes, 208 in
    // total.
    put16(page, area + 20, clientArray + 160);
    put16(page, area + 22, clientArray);
    put64(page, area + 24, static_cast<uint64_t>(journal->data_size));
    put16(page, area + 36, 48);                       // log record header length
    put16(page, area + 38, 64);                       // log page data offset
    put16(page, area + clientArray + 16, kNoClient);  // previous client
    put16(page, area + clientArray + 18, kNoClient);  // next client
    const uint16_t usn = 1;
    // The fixups come last because they save the final two bytes of each block as they stand and
    // put the sequence number in their place; a field written afterwards could undo that. Block 1
    // saves bytes 510 and 511 at offset 32, block 8 saves 4094 and 4095 at 46.
    put16(page, usaOffset, usn);
    for (uint16_t block = 1; block < usaCount; ++block) {
        memcpy(page.data() + usaOffset + 2 * block, page.data() + block * 512 - 2, 2);
        put16(page, block * 512 - 2, usn);
    }
    EXPECT_EQ(ntfs_attr_pwrite(journal, 0, kPage, page.data()), kPage);
    // The attribute and its inode must be closed before the volume they belong to is unmounted.
    ntfs_attr_close(journal);
    ntfs_inode_close(inode);
    EXPECT_EQ(ntfs_umount(vol, FALSE), 0);
}

class NtfsMount : public ::testing::Test {
protected:
    std::string image() const { return dir_.path("volume.img"); }
    // The library's progress and warnings are debug lines of the engine log.
    void SetUp() override {
        environment_.set("TESSARINE_ENGINE_DEBUG", "1");
        ASSERT_TRUE(ntfs_test::makeNtfs(image(), 4));
    }
    ntfs_test::TempDir dir_;
    tessarine::testing::ScopedEnvironment environment_;
};

TEST_F(NtfsMount, ReadOnlyMountChecksEveryRecordAndUnmounts) {
    ImageVolume volume(image(), true);
    // The counters run on across mounts in the same process, so tests compare differences rather
    // than absolute values.
    const NtfsCheckCounters before = ntfs_check_counters();
    MountRun run = mountWithScope(volume, volume.readOnly);
    ASSERT_EQ(run.result, kNtfsMounted) << run.log;
    ASSERT_NE(run.vol, nullptr);
    EXPECT_TRUE(NVolReadOnly(run.vol));
    EXPECT_NE(run.log.find("Volume is write protected."), std::string::npos);
    EXPECT_NE(run.log.find("MFT records. Begin"), std::string::npos);
    EXPECT_NE(run.log.find("Unsupported cases found."), std::string::npos);
    EXPECT_EQ(run.failure.present, 0u);
    const NtfsCheckCounters after = ntfs_check_counters();
    EXPECT_EQ(after.errors, before.errors) << run.log;
    EXPECT_EQ(after.unsupported, before.unsupported + 2);  // journal replay and the record check
    EXPECT_EQ(volume.readCachePriority, 0u);
    // The boot sector, cached while mounting, is still served without a volume read.
    const uint64_t reads = volume.sectorReads;
    uint8_t boot[512];
    EXPECT_EQ(ntfs_pread(run.vol->dev, 0, sizeof boot, boot), 512);
    EXPECT_EQ(volume.sectorReads, reads);
    EXPECT_EQ(_unMountFS(run.vol), 0);
    EXPECT_EQ(_unMountFS(nullptr), -1);
}

TEST_F(NtfsMount, ReadWriteMountLeavesAConsistentVolume) {
    {
        ImageVolume volume(image());
        MountRun run = mountWithScope(volume, 0);
        ASSERT_EQ(run.result, kNtfsMounted) << run.log;
        EXPECT_FALSE(NVolReadOnly(run.vol));
        EXPECT_EQ(run.log.find("Volume is write protected."), std::string::npos);
        EXPECT_EQ(_unMountFS(run.vol), 0);
    }
    std::string output;
    EXPECT_EQ(runCommand("ntfsfix -n " + shellQuote(image()), &output), 0) << output;
}

TEST_F(NtfsMount, BadJumpIsCountedButMounts) {
    // A short jump with displacement 0 and the usual NOP: the opcode is valid, but the target is
    // not past the boot parameters.
    const uint8_t jump[] = {0xEB, 0x00, 0x90};
    patch(image(), 0, jump, sizeof jump);
    ImageVolume volume(image(), true);
    const unsigned before = ntfs_check_counters().errors;
    MountRun run = mountWithScope(volume, 1);
    ASSERT_EQ(run.result, kNtfsMounted) << run.log;
    EXPECT_EQ(ntfs_check_counters().errors, before + 1);
    EXPECT_NE(run.log.find("Boot sector: Bad jump."), std::string::npos);
    EXPECT_NE(run.log.find("Errors found."), std::string::npos);
    _unMountFS(run.vol);
}

TEST_F(NtfsMount, RecordFindingsAreCountedAtMountAndUnmount) {
    const MftPlace place = mftPlace(image());
    const uint8_t flags[] = {0x11, 0x00};  // in use, plus an undefined bit
    // Records are 1024 bytes long and keep their flags at offset 22, so this hits record 8. The
    // value is 0x01 for in use plus 0x10.
    patch(image(), place.mft + 8 * 1024 + 22, flags, sizeof flags);
    ImageVolume volume(image(), true);
    const unsigned before = ntfs_check_counters().errors;
    MountRun run = mountWithScope(volume, 1);
    ASSERT_EQ(run.result, kNtfsMounted) << run.log;
    EXPECT_NE(run.log.find("Unknown MFT record flags (0x11)."), std::string::npos) << run.log;
    EXPECT_EQ(ntfs_check_counters().errors, before + 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(_unMountFS(run.vol), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Errors found."), std::string::npos);
    // The same bad record is found once by the mount check and once by the unmount check, hence
    // two more than at the start.
    EXPECT_EQ(ntfs_check_counters().errors, before + 2);
}

TEST_F(NtfsMount, DamagedMftRecordZeroFallsBackToTheMirrorAndIsRecorded) {
    const MftPlace place = mftPlace(image());
    // With both copies at one place the patch would damage the mirror as well, and the fallback
    // could not be tested.
    ASSERT_NE(place.mft, place.mirror);
    for (const char* magic : {"XILE", "BAAD"}) {
        // Each round needs a fresh image, because the patch of the round before is still in the
        // old one.
        ASSERT_TRUE(ntfs_test::makeNtfs(image(), 4));
        std::vector<uint8_t> record(1024, 0);  // only the magic is left
        memcpy(record.data(), magic, 4);
        patch(image(), place.mft, record.data(), record.size());
        ImageVolume volume(image(), true);
        MountRun run = mountWithScope(volume, 1);
        EXPECT_NE(run.log.find("Loading $MFT runlist failed. Trying $MFTMirr."), std::string::npos) << run.log;
        EXPECT_NE(run.log.find("Loading $MFT/Bitmap runlist failed. Trying $MFTMirr."), std::string::npos);
        // Absence of this text shows that the mirror did supply both runlists. The mount is
        // refused all the same, and the diagnostic keeps the damage seen in record 0.
        EXPECT_EQ(run.log.find("failed too"), std::string::npos);
        EXPECT_EQ(run.result, kNtfsMountRefused) << run.log;
        EXPECT_EQ(run.failure.present, 1u);
        EXPECT_EQ(run.failure.kind, 2u);
        // The stage tells the two magics apart: 2 for BAAD, which NTFS uses to mark a record found
        // corrupt, and 1 for another wrong magic.
        EXPECT_EQ(run.failure.detail, strcmp(magic, "BAAD") == 0 ? 2u : 1u);
        EXPECT_EQ(run.failure.ntfsErrno, EIO);
        EXPECT_EQ(run.failure.recordKnown, 1u);
        EXPECT_EQ(run.failure.mftRecord, 0u);
        if (run.vol) _unMountFS(run.vol);
    }
}

// A record allocated with another size than the volume's records fails the
// library's record check with a message the recorder knows (stage 3).
TEST_F(NtfsMount, MftRecordOfTheWrongSizeIsRecordedAsBadLayout) {
    const MftPlace place = mftPlace(image());
    const uint32_t allocated = 2048;
    // Offset 28 is the allocated size in the record header. It now says 2048 while the volume's
    // records have 1024 bytes; magic and fixups stay intact, so the earlier checks of the record
    // still pass.
    patch(image(), place.mft + 28, &allocated, sizeof allocated);
    ImageVolume volume(image(), true);
    MountRun run = mountWithScope(volume, 1);
    EXPECT_EQ(run.failure.present, 1u) << run.log;
    EXPECT_EQ(run.failure.kind, 2u);
    EXPECT_EQ(run.failure.detail, 3u) << "the library's message is no longer recognised:\n" << run.log;
    EXPECT_EQ(run.failure.ntfsErrno, EIO);
    EXPECT_EQ(run.failure.recordKnown, 1u);
    EXPECT_EQ(run.failure.mftRecord, 0u);
    if (run.vol) _unMountFS(run.vol);
}

TEST_F(NtfsMount, CachedJournalRefusesReadWriteMountsOnly) {
    for (const bool clean : {true, false}) {
        ASSERT_TRUE(ntfs_test::makeNtfs(image(), 4));
        // The helper mounts and unmounts the image itself, so the journal page is on disk before
        // the mount under test starts.
        ASSERT_NO_FATAL_FAILURE(writeCachedJournal(image(), clean));
        {
            ImageVolume volume(image());
            MountRun run = mountWithScope(volume, 0);
            EXPECT_EQ(run.result, kNtfsMountRefused) << run.log;
            EXPECT_NE(run.log.find("Metadata kept in Windows cache, refused to mount."), std::string::npos);
            EXPECT_EQ(run.failure.kind, 3u);
            // Both journals give the same result and errno. Only the stage separates them: 7 when
            // the journal is marked clean, 6 when a client is still in use.
            EXPECT_EQ(run.failure.detail, clean ? 7u : 6u);
            EXPECT_EQ(run.failure.ntfsErrno, EPERM);
            EXPECT_EQ(run.failure.recordKnown, 0u);
            EXPECT_EQ(run.failure.journalMajor, 2u);
            EXPECT_EQ(run.failure.journalMinor, 0u);
            if (run.vol) _unMountFS(run.vol);
        }
        // The same image is used again after the refused attempt, so this also shows that a
        // read-only mount gets past the journal that stopped the writable one.
        ImageVolume volume(image(), true);
        MountRun run = mountWithScope(volume, 1);
        EXPECT_EQ(run.result, kNtfsMounted) << run.log;
        EXPECT_EQ(run.failure.present, 0u);
        if (run.vol) _unMountFS(run.vol);
    }
}

TEST_F(NtfsMount, DirtyVolumeIsReportedAndStaysDirty) {
    {
        ImageVolume volume(image());
        ntfs_device* dev = ntfs_device_alloc("0:", 0, &ntfs_volume_device_operations, &volume);
        ntfs_volume* vol = ntfs_device_mount(dev, NTFS_MNT_NONE);
        ASSERT_NE(vol, nullptr);
        ASSERT_EQ(ntfs_volume_write_flags(vol, vol->flags | VOLUME_IS_DIRTY), 0);
        ASSERT_EQ(ntfs_umount(vol, FALSE), 0);
    }
    // The second round is the real proof of the flag staying set: had the first mount or unmount
    // cleared it, the message would be missing there.
    for (int round = 0; round < 2; ++round) {
        ImageVolume volume(image());
        MountRun run = mountWithScope(volume, 0);
        ASSERT_EQ(run.result, kNtfsMounted) << run.log;
        EXPECT_NE(run.log.find("Volume is dirty."), std::string::npos) << round;
        _unMountFS(run.vol);
    }
}

// recordKnown is left unchecked here, because reads fail before $MFT is loaded; the next test
// covers failures that name their record.
TEST_F(NtfsMount, FailingReadsAreRecordedAsReadFailures) {
    const MftPlace place = mftPlace(image());
    ImageVolume volume(image(), true);
    volume.failReadsFrom = static_cast<uint64_t>(place.mft / 512) + 1;  // the MFT and all behind it
    MountRun run = mountWithScope(volume, 1);
    EXPECT_EQ(run.result, kNtfsMountRefused) << run.log;
    EXPECT_EQ(run.failure.kind, 1u);
    EXPECT_EQ(run.failure.detail, 4u);
    EXPECT_EQ(run.failure.ntfsErrno, EIO);
    if (run.vol) _unMountFS(run.vol);
}

// Once $MFT is loaded, a record that cannot be read fails in the library's
// MFT read, whose message names the record (pinned against the library).
TEST_F(NtfsMount, FailingMftRecordReadsNameTheRecord) {
    const MftPlace place = mftPlace(image());
    ImageVolume volume(image(), true);
    // Record 5 starts 5120 bytes into the MFT, which is 10 sectors of 512 bytes, and covers two of
    // them. Limiting the failure to that range lets $MFT itself load first.
    volume.failReadsFrom = static_cast<uint64_t>((place.mft + 5 * 1024) / 512);  // the root directory's record
    volume.failReadsTo = volume.failReadsFrom + 2;
    MountRun run = mountWithScope(volume, 1);
    EXPECT_EQ(run.result, kNtfsMountRefused) << run.log;
    EXPECT_EQ(run.failure.kind, 1u);
    EXPECT_EQ(run.failure.detail, 4u) << run.log;
    EXPECT_EQ(run.failure.ntfsErrno, EIO);
    EXPECT_EQ(run.failure.recordKnown, 1u) << "the library's message is no longer recognised:\n" << run.log;
    EXPECT_EQ(run.failure.mftRecord, 5u);
    if (run.vol) _unMountFS(run.vol);
}

TEST_F(NtfsMount, VolumesWithoutNtfsAreRefusedAsUnavailable) {
    // Shrinking to zero first throws the NTFS content away, so growing to 1 MiB leaves nothing but
    // zero bytes.
    ASSERT_EQ(runCommand("truncate -s 0 " + shellQuote(image()) + " && truncate -s 1M " + shellQuote(image())), 0);
    ImageVolume volume(image(), true);
    MountRun run = mountWithScope(volume, 1);
    EXPECT_EQ(run.result, kNtfsDeviceUnavailable);
    EXPECT_EQ(run.vol, nullptr);
}

// Damage that hostile images carry must end in a result, never in a hang or crash.
TEST_F(NtfsMount, HostileMetadataGivesErrorsNotHangs) {
    const MftPlace place = mftPlace(image());
    struct Damage {
        const char* what;
        int64_t offset;
        std::vector<uint8_t> bytes;
    };
    const uint8_t zeroLength[4] = {0, 0, 0, 0};
    std::vector<uint8_t> noise(4096);
    // A fixed formula instead of random data gives the same noise in each run: 7, 138, 13 and so
    // on, modulo 256. The 4096 bytes span four records of 1024 bytes.
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 131 + 7);
    // Offsets count from the start of the MFT and of its mirror, and both copies get the same
    // damage so that the fallback cannot repair it. The pair of pointers in the first entry is an
    // iterator range, giving four zero bytes.
    const Damage damages[] = {
        {"zero attribute length in $MFT and mirror", 0, {zeroLength, zeroLength + 4}},
        {"noise over the first MFT records", 0, noise},
        {"attributes offset past the record", 20, {0xF0, 0x03}},
        {"huge bytes-in-use", 24, {0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const Damage& damage : damages) {
        ASSERT_TRUE(ntfs_test::makeNtfs(image(), 4));
        // Four bytes at offset 0 mark the zero length entry, whose real target is computed here:
        // 0x38 is where the first attribute starts and its length lies 4 bytes in. A new entry of
        // that size and offset would be redirected too.
        if (damage.bytes.size() == 4 && damage.offset == 0) {
            // The first attribute's length field, in both copies.
            patch(image(), place.mft + 0x38 + 4, damage.bytes.data(), 4);
            patch(image(), place.mirror + 0x38 + 4, damage.bytes.data(), 4);
        } else {
            patch(image(), place.mft + damage.offset, damage.bytes.data(), damage.bytes.size());
            patch(image(), place.mirror + damage.offset, damage.bytes.data(), damage.bytes.size());
        }
        ImageVolume volume(image(), true);
        MountRun run = mountWithScope(volume, 1);
        EXPECT_EQ(run.result, kNtfsMountRefused) << damage.what << "\n" << run.log;
        if (run.vol) _unMountFS(run.vol);
    }
}

// Offset in the image of the first attribute of `type` in the MFT record at `record`.
int64_t attributeOffset(const std::string& image, int64_t record, uint32_t type) {
    std::vector<uint8_t> bytes(1024);
    const int fd = open(image.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), record), 1024);
    close(fd);
    uint16_t at = 0;
    memcpy(&at, bytes.data() + 20, 2);
    // Type and length take 8 bytes, so both must fit before they are read.
    while (at + 8u <= bytes.size()) {
        uint32_t found = 0, length = 0;
        memcpy(&found, bytes.data() + at, 4);
        memcpy(&length, bytes.data() + at + 4, 4);
        if (found == type) return record + at;
        // 0xFFFFFFFF ends the attribute list. A zero length would keep the walk on the same
        // attribute for ever.
        if (found == 0xFFFFFFFF || length == 0) break;
        at = static_cast<uint16_t>(at + length);
    }
    ADD_FAILURE() << "no attribute " << type;
    return record;
}

// A $MFT bitmap whose runs start at a VCN so large that its size in bytes overflows (found by fuzzing).
// The unmount check reads the bitmap of its own volume, whatever was mounted
// (or refused) since: another volume's failed bitmap load leaves it alone.
TEST_F(NtfsMount, EachVolumeIsCheckedAgainstItsOwnMftBitmap) {
    const std::string other = dir_.path("other.img");
    ASSERT_TRUE(ntfs_test::makeNtfs(other, 4));
    const MftPlace place = mftPlace(other);
    // Little-endian 0x2400000000000001. Multiplied by a cluster size of 4096 it goes far beyond
    // 2^63.
    const uint8_t hugeVcn[8] = {0x01, 0, 0, 0, 0, 0, 0, 0x24};
    for (int64_t record : {place.mft, place.mirror})
        patch(other, attributeOffset(other, record, 0xB0) + 16, hugeVcn, sizeof hugeVcn);

    ImageVolume volume(image(), true);
    // This volume has to stay mounted while the other one is refused; only then could the failed
    // load disturb the bitmap that its unmount check uses.
    MountRun run = mountWithScope(volume, 1);
    ASSERT_EQ(run.result, kNtfsMounted) << run.log;
    ImageVolume otherVolume(other, true);
    MountRun refused = mountWithScope(otherVolume, 1);
    EXPECT_EQ(refused.result, kNtfsMountRefused) << refused.log;

    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(_unMountFS(run.vol), 0);
    fflush(stdout);
    std::string log = testing::internal::GetCapturedStdout();
    log += testing::internal::GetCapturedStderr();
    // Shows that the unmount check ran at all; without it, the missing error message below would
    // prove nothing.
    EXPECT_NE(log.find("Checking "), std::string::npos) << log;
    EXPECT_EQ(log.find("Error getting bit value"), std::string::npos) << log;
}

// Positions outside signed 64 bits are refused, not wrapped (no overflow).
TEST(NtfsFileObject, SeekRefusesTargetsBeyondSigned64Bits) {
    // No file is needed, since these seeks work on the position alone.
    cNtfsFileObject file(nullptr, kOpenRead);
    EXPECT_EQ(file.seek(10, kSeekSet), 10);
    EXPECT_EQ(file.seek(INT64_MAX, kSeekCurrent), -1);
    EXPECT_EQ(file.seek(0, kSeekCurrent), 10);  // unchanged
    // 10 + (INT64_MAX - 10) lands exactly on the largest position, which is still accepted; the
    // next step of 1 is the first to overflow.
    EXPECT_EQ(file.seek(INT64_MAX - 10, kSeekCurrent), INT64_MAX);
    EXPECT_EQ(file.seek(1, kSeekCurrent), -1);
    EXPECT_EQ(file.seek(-5, kSeekSet), -5);  // no bounds beyond overflow, as before
}

TEST_F(NtfsMount, MftBitmapAtAHugeVcnIsRefusedWithoutOverflow) {
    const MftPlace place = mftPlace(image());
    const uint8_t hugeVcn[8] = {0x01, 0, 0, 0, 0, 0, 0, 0x24};
    // 0xB0 is the $BITMAP attribute, and the mirror is patched as well so that falling back to it
    // meets the same value.
    for (int64_t record : {place.mft, place.mirror})
        patch(image(), attributeOffset(image(), record, 0xB0) + 16, hugeVcn, sizeof hugeVcn);  // lowest VCN
    ImageVolume volume(image(), true);
    MountRun run = mountWithScope(volume, 1);
    EXPECT_EQ(run.result, kNtfsMountRefused) << run.log;
    if (run.vol) _unMountFS(run.vol);
}

// A boot sector giving MFT records of zero bytes, which libntfs-3g would divide by (found by fuzzing).
TEST_F(NtfsMount, ZeroMftRecordSizeIsRefused) {
    const uint8_t zero = 0;
    // Byte 0x40 of the boot sector is signed: a positive value counts clusters per record, a
    // negative one gives a power of two, so 0xF6 is -10 and means 1024 bytes. Zero gives a record
    // size of zero.
    patch(image(), 0x40, &zero, 1);
    ImageVolume volume(image(), true);
    MountRun run = mountWithScope(volume, 1);
    EXPECT_EQ(run.result, kNtfsMountRefused) << run.log;
    EXPECT_NE(run.log.find("Clusters per MFT record is 0"), std::string::npos) << run.log;
    if (run.vol) _unMountFS(run.vol);
}

// A boot sector whose sector count makes the volume's byte size overflow (found by fuzzing).
TEST_F(NtfsMount, HugeSectorCountIsCheckedWithoutOverflow) {
    const uint8_t hugeCount[8] = {0x01, 0, 0, 0, 0, 0, 0, 0x03};
    // The sector count at 0x28 becomes 0x0300000000000001. Times 512 that is over 3 * 2^65, more
    // than 64 bits can hold.
    patch(image(), 0x28, hugeCount, sizeof hugeCount);
    ImageVolume volume(image(), true);
    MountRun run = mountWithScope(volume, 1);
    // Either outcome is accepted, because the test is about getting through the size arithmetic
    // and not about which check stops the mount.
    EXPECT_TRUE(run.result == kNtfsMounted || run.result == kNtfsMountRefused) << run.result << "\n" << run.log;
    if (run.vol) _unMountFS(run.vol);
}

// Scattered byte damage over the MFT: every mount ends, and what mounts can be listed and unmounted.
TEST_F(NtfsMount, ScatteredMftDamageNeverCrashes) {
    const MftPlace place = mftPlace(image());
    // The fixed seed makes the damage the same in each run, while the generator carries on between
    // rounds so that they differ. Unsigned overflow wraps by definition, and the shift drops the
    // low bits, which repeat soonest in such a generator.
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (int round = 0; round < 12; ++round) {
        ASSERT_TRUE(ntfs_test::makeNtfs(image(), 4));
        for (int hit = 0; hit < 24; ++hit) {
            const uint8_t byte = static_cast<uint8_t>(next());
            // Hits fall within the first 24 records of 1024 bytes. The byte value is drawn before
            // the position, and swapping the two calls would change the damage of all rounds.
            const int64_t where = place.mft + static_cast<int64_t>(next() % (24 * 1024));
            patch(image(), where, &byte, 1);
        }
        ImageVolume volume(image(), true);
        MountRun run = mountWithScope(volume, 1);
        if (run.result != kNtfsMounted) continue;
        ntfs_inode* root = ntfs_inode_open(run.vol, FILE_root);
        if (root) {
            s64 pos = 0;
            // The callback returns 0 so that the listing goes on to the end. The result is
            // ignored, because a damaged directory may well fail to list.
            ntfs_readdir(root, &pos, nullptr,
                         [](void*, const ntfschar*, const int, const int, const s64, const MFT_REF, const unsigned) {
                             return 0;
                         });
            ntfs_inode_close(root);
        }
        testing::internal::CaptureStdout();
        EXPECT_EQ(_unMountFS(run.vol), 0);
        testing::internal::GetCapturedStdout();
    }
}

TEST_F(NtfsMount, MbrAndGptVolumesMountReadOnly) {
    // Both tables describe a volume at sector 2048 with 8192 sectors, since 10239 - 2048 + 1 =
    // 8192. It is the first partition in the MBR case but the second in the GPT case, so the mount
    // must look beyond the first entry there.
    const std::string tables[] = {"echo 'start=2048, size=8192, type=7' | sfdisk -q ",
                                  "sgdisk -a 1 -n 1:34:2047 -n 2:2048:10239 "};
    for (const std::string& table : tables) {
        // Starting without the old file keeps the previous round's partition table out of the new
        // image.
        std::filesystem::remove(image());
        ASSERT_TRUE(ntfs_test::makeNtfs(image(), 16, 2048, 8192));
        std::string output;
        ASSERT_EQ(runCommand(table + shellQuote(image()), &output), 0) << output;
        ImageVolume volume(image(), true);
        MountRun run = mountWithScope(volume, 1);
        ASSERT_EQ(run.result, kNtfsMounted) << table << run.log;
        EXPECT_EQ(_unMountFS(run.vol), 0);
    }
}

// What the log handler records for one message of a library function, with
// errno as the library left it.
TVMNTFSOpenDiagnostic recordedFor(const char* function, int error, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Calls the handler inside a scope of its own and returns what was recorded, with present 0 if the
// message was passed over. The printf attribute on the declaration lets the compiler check the
// arguments.
TVMNTFSOpenDiagnostic recordedFor(const char* function, int error, const char* format, ...) {
    TVMNTFSOpenDiagnostic out{};
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const uint64_t token = ntfs_failure_scope_begin();
    va_list args;
    va_start(args, format);
    // Set right before the handler, because the calls above may change errno themselves; checking
    // it directly afterwards shows that the handler preserves it.
    errno = error;
    ntfs_recording_log_handler(function, "file.c", 1, NTFS_LOG_LEVEL_ERROR, nullptr, format, args);
    EXPECT_EQ(errno, error);
    va_end(args);
    ntfs_failure_scope_end(token, &out);
    ntfs_failure_clear_last();
    fflush(stdout);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return out;
}

// The handler classifies by the library function that failed and its errno,
// takes numbers from the printed message, and records a message it does not
// know as stage 0 (unknown) instead of guessing, whatever its arguments are.
TEST(NtfsLogHandler, ClassifiesByTheFailingCallAndFallsBackToUnknown) {
    // The magic is read as a little-endian number: 0x44414142 is the bytes of BAAD and gives stage
    // 2, while 0x454c4958 below is XILE and gives stage 1.
    TVMNTFSOpenDiagnostic d =
        recordedFor("ntfs_mft_record_check", 0, "Record %llu has no FILE magic (0x%x)\n", 7ull, 0x44414142u);
    EXPECT_EQ(d.kind, 2u);
    EXPECT_EQ(d.detail, 2u);
    EXPECT_EQ(d.recordKnown, 1u);
    EXPECT_EQ(d.mftRecord, 7u);
    d = recordedFor("ntfs_mft_record_check", 0, "Record %llu has no FILE magic (0x%x)\n", 9ull, 0x454c4958u);
    EXPECT_EQ(d.detail, 1u);
    d = recordedFor("ntfs_mft_record_check", 0, "Attributes badly aligned in record %llu\n", 3ull);
    EXPECT_EQ(d.detail, 3u);
    EXPECT_EQ(d.mftRecord, 3u);

    // A reworded message, or one whose arguments changed type.
    d = recordedFor("ntfs_mft_record_check", 0, "Record %s has no FILE magic\n", "twelve");
    EXPECT_EQ(d.kind, 2u);
    EXPECT_EQ(d.detail, 0u);
    EXPECT_EQ(d.recordKnown, 0u);
    // The library left errno at 0, so the record gets EIO as the default for this kind.
    EXPECT_EQ(d.ntfsErrno, EIO);
    d = recordedFor("ntfs_mft_record_check", 0, "%s: %d fixups out of place\n", "MFT", 4);
    EXPECT_EQ(d.kind, 2u);
    EXPECT_EQ(d.detail, 0u);

    // A byte count of -1 means the read failed outright: stage 4, with the library's errno kept.
    // The next call got 1 of 2 records, a short read, and becomes stage 5.
    d = recordedFor("ntfs_mft_records_read", ENXIO, "Failed to read of MFT, mft=%llu count=%lld br=%lld", 12ull, 1ll,
                    -1ll);
    EXPECT_EQ(d.kind, 1u);
    EXPECT_EQ(d.detail, 4u);
    EXPECT_EQ(d.ntfsErrno, ENXIO);
    EXPECT_EQ(d.mftRecord, 12u);
    d = recordedFor("ntfs_mft_records_read", EIO, "Failed to read of MFT, mft=%llu count=%lld br=%lld", 12ull, 2ll,
                    1ll);
    EXPECT_EQ(d.detail, 5u);
    EXPECT_EQ(d.ntfsErrno, EIO);
    // The function name alone settles the kind, so it survives even when the numbers cannot be
    // read from the text.
    d = recordedFor("ntfs_mft_records_read", EIO, "Failed to read of MFT, mft=%s", "some");
    EXPECT_EQ(d.kind, 1u);
    EXPECT_EQ(d.detail, 0u);
    EXPECT_EQ(d.recordKnown, 0u);

    d = recordedFor("ntfs_volume_check_logfile", 0, "Metadata kept in Windows cache, refused to mount.\n");
    EXPECT_EQ(d.kind, 3u);
    // The bare message gives stage 8, unlike the 6 and 7 that real journals give in the mount
    // test. With errno 0 the default for this kind is EPERM.
    EXPECT_EQ(d.detail, 8u);
    EXPECT_EQ(d.ntfsErrno, EPERM);
    // For this function the text matters as well: a message other than the cache refusal records
    // nothing.
    EXPECT_EQ(recordedFor("ntfs_volume_check_logfile", 0, "Failed to open inode FILE_LogFile\n").present, 0u);
    // The function is matched before the text, so even a familiar message is passed over when it
    // comes from a function that is not classified.
    EXPECT_EQ(recordedFor("ntfs_attr_pread", EIO, "Record %llu has no FILE magic (0x%x)\n", 1ull, 0u).present, 0u);
}

}  // namespace
