/*
 * Checks how an NTFS journal is judged from its restart pages, how a whole volume is inspected
 * through a read-only source, and which limits that source's volume keeps. The journal tests make
 * an image with mkntfs, rewrite its restart pages where needed, and then run the restart check,
 * the inspection or a read-write mount on it. JournalRule puts the inspection and the mount side
 * by side and expects one answer from both. The ReadOnlyVolume tests need no image and read from
 * /dev/zero or a made-up source.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "engine/fsdrivers/ntfs/ntfs_check.h"
#include "engine/fsdrivers/ntfs/ntfs_failure_recorder.h"
#include "engine/interface/ntfs/ntfs_inspection.h"
#include "engine/interface/ntfs/read_only_volume.h"
#include "ntfs_journal_image.h"
#include "tests/engine/fsdrivers/ntfs/image_volume.h"
#include "tests/support/interface_support.h"

using namespace journal_test;
using tessarine::ntfs::inspectNTFSVolume;
using tessarine::ntfs::ReadOnlyVolume;
using tessarine::testing::ScopedMainThread;
using tessarine::testing::TemporaryFolder;

namespace {

// Gives each test its own new 8 MB image, so rewritten journals do not carry over. A skip in SetUp
// also skips the test body, so without mkntfs these tests are not run rather than failed.
class NtfsJournal : public ::testing::Test {
protected:
    void SetUp() override {
        image_ = folder_.file("ntfs.img");
        if (!makeNtfsImage(image_, 8)) GTEST_SKIP() << "mkntfs is not available";
    }
    TemporaryFolder folder_;
    std::string image_;
};

// A reason of 2 stands for a clean journal, 1 for an unfinished one, and 0 for pages that give no
// verdict.
struct JournalCase {
    JournalState state;
    int32_t reason;
};

class RestartReason : public NtfsJournal, public ::testing::WithParamInterface<JournalCase> {};

TEST_P(RestartReason, ReadsThePatchedRestartPages) {
    ASSERT_TRUE(writeRestartPages(image_, GetParam().state));
    const std::vector<uint8_t> head = journalHead(image_);
    // journalHead returns fewer bytes, or none, when mounting or reading fails. Without this check
    // such a failure could pass as the expected reason 0.
    ASSERT_EQ(head.size(), kJournalBytes);
    EXPECT_EQ(tvm_tvc_ntfs_restart_reason(head.data(), head.size()), GetParam().reason);
}

// With oneDirty the two pages disagree, so neither verdict is given. With damaged both pages are
// unfinished, but byte 1535 of the second is flipped from 00 to 5A, so that sector ends in 0x5A01
// instead of the update sequence number 1. With version11 the pages are clean and the version
// alone turns the answer to 0.
INSTANTIATE_TEST_SUITE_P(Journals, RestartReason,
                         ::testing::Values(JournalCase{JournalState::clean, 2}, JournalCase{JournalState::dirty, 1},
                                           JournalCase{JournalState::oneDirty, 0},
                                           JournalCase{JournalState::damaged, 0},
                                           JournalCase{JournalState::version11, 0}));

TEST_F(NtfsJournal, AFreshImageInspectsCleanWithinItsBounds) {
    EXPECT_EQ(tvm_tvc_ntfs_restart_reason(journalHead(image_).data(), kJournalBytes), 0);  // mkntfs leaves no pages
    FileSource source(image_);
    const TVMTVCReadOnlyIO io = source.io();
    TVMNTFSInspection record;
    ASSERT_EQ(inspectNTFSVolume(&io, &record), (TVMTVCResult{0, 0}));
    EXPECT_EQ(record.mountStatus, 0);
    EXPECT_EQ(record.inspectErrno, 0);
    EXPECT_EQ(record.limited, 0u);
    EXPECT_EQ(record.writeAttempts, 0u);
    EXPECT_EQ(record.failure.present, 0u);
    // The source counts the same reads from its own side, and nothing else reads through it, so
    // the two numbers must agree.
    EXPECT_EQ(record.readCount, source.reads);
    EXPECT_GT(record.bytesRead, 0u);
}

// What one road made of a volume's journal: refused or not, with which
// errno, and the failure record.
struct JournalAnswer {
    bool refused = false;
    int32_t error = 0;
    TVMNTFSOpenDiagnostic failure{};
};

// The inspection road. The call itself must succeed even if the journal is refused; the refusal is
// found in the record.
JournalAnswer inspected(const std::string& image) {
    FileSource source(image);
    const TVMTVCReadOnlyIO io = source.io();
    TVMNTFSInspection record;
    EXPECT_EQ(inspectNTFSVolume(&io, &record), (TVMTVCResult{0, 0}));
    EXPECT_EQ(record.limited, 0u);
    EXPECT_EQ(record.writeAttempts, 0u);
    // mountStatus is the check's return: 0 or -1, never an errno.
    EXPECT_TRUE(record.mountStatus == 0 || record.mountStatus == -1) << record.mountStatus;
    return {record.mountStatus != 0, record.inspectErrno, record.failure};
}

// The read-write mount of the storage's NTFS driver, which the library
// refuses for a version-2.0 journal.
JournalAnswer mountedReadWrite(const std::string& image) {
    ntfs_test::ImageVolume volume(image);
    EXPECT_TRUE(volume.isOpen());
    JournalAnswer answer;
    // Opened before the mount, so that the failure recorded during it can be collected when the
    // scope ends.
    const uint64_t scope = ntfs_failure_scope_begin();
    ntfs_volume* vol = nullptr;
    const int32_t result = _mountFS(&vol, &volume, 0);
    // errno is read right after the mount, before the calls below can overwrite it.
    answer.error = result == kNtfsMounted ? 0 : errno;
    ntfs_failure_scope_end(scope, &answer.failure);
    ntfs_failure_clear_last();
    // The mounted volume works on the local ImageVolume, so it must be unmounted before this
    // function returns and destroys that object.
    if (vol) _unMountFS(vol);
    answer.refused = result != kNtfsMounted;
    return answer;
}

struct JournalRow {
    const char* name;
    std::optional<JournalState> state;  // none: the journal as mkntfs left it
    bool refused;
    uint32_t stage;  // of the journal refusal; 0 for none
};

class JournalRule : public NtfsJournal, public ::testing::WithParamInterface<JournalRow> {};

// The inspection and the mount path apply one rule to version-2.0 journals
// and answer alike: a clean one is refused as one this system does not
// write (stage 7), an unfinished one as not clean (stage 6).
TEST_P(JournalRule, TheInspectionAndTheMountAnswerAlike) {
    const JournalRow& row = GetParam();
    // An empty state leaves the image untouched, which is the row "fresh".
    if (row.state) {
        ASSERT_TRUE(writeRestartPages(image_, *row.state));
    }
    // The inspection goes first because it does not write, so the read-write mount still meets the
    // same journal.
    const JournalAnswer inspection = inspected(image_);
    const JournalAnswer mount = mountedReadWrite(image_);
    for (const JournalAnswer* road : {&inspection, &mount}) {
        SCOPED_TRACE(road == &inspection ? "inspection" : "mount");
        const JournalAnswer& answer = *road;
        EXPECT_EQ(answer.refused, row.refused);
        EXPECT_EQ(answer.error, row.refused ? EPERM : 0);
        EXPECT_EQ(answer.failure.present, row.stage ? 1u : 0u);
        EXPECT_EQ(answer.failure.kind, row.stage ? 3u : 0u);
        EXPECT_EQ(answer.failure.detail, row.stage);
        // A bit set indexed by kind: kind 3 alone gives 1 << 3 = 8.
        EXPECT_EQ(answer.failure.observedKinds, row.stage ? 1u << 3 : 0u);
        EXPECT_EQ(answer.failure.ntfsErrno, row.stage ? EPERM : 0);
        EXPECT_EQ(answer.failure.recordKnown, 0u);
        // The version is reported just with a refusal; the rows that rewrite the journal use
        // version 2.0, hence major 2 and minor 0.
        EXPECT_EQ(answer.failure.journalMajor, row.stage ? 2u : 0u);
        EXPECT_EQ(answer.failure.journalMinor, 0u);
    }
}

// The last argument turns the row names into test names, so they have to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Journals, JournalRule,
                         ::testing::Values(JournalRow{"fresh", std::nullopt, false, 0},
                                           JournalRow{"clean", JournalState::clean, true, 7},
                                           JournalRow{"unfinished", JournalState::dirty, true, 6}),
                         [](const ::testing::TestParamInfo<JournalRow>& info) { return info.param.name; });

TEST(RestartReasonBounds, RefusesWhatItMustNotParse) {
    const std::vector<uint8_t> clean = restartPage(true, 2, 0, 1 << 20);
    std::vector<uint8_t> pair(clean);
    pair.insert(pair.end(), clean.begin(), clean.end());
    EXPECT_EQ(tvm_tvc_ntfs_restart_reason(pair.data(), pair.size()), 2);
    EXPECT_EQ(tvm_tvc_ntfs_restart_reason(nullptr, pair.size()), 0);
    // The pair is 8192 bytes long, so this passes 8191.
    EXPECT_EQ(tvm_tvc_ntfs_restart_reason(pair.data(), pair.size() - 1), 0);  // second page cut short

    std::vector<uint8_t> large(pair);
    // The head still holds the valid pair, so the length of 131073 bytes, one above the limit, is
    // the sole reason for the 0.
    large.resize(kJournalBytes + 1);
    EXPECT_EQ(tvm_tvc_ntfs_restart_reason(large.data(), large.size()), 0);
}

// Each hostile field alone makes the page invalid, whatever the rest says.
TEST(RestartReasonBounds, HostileFieldsInvalidateThePage) {
    struct Patch {
        size_t at;
        uint16_t value;
    };
    // The restart area starts at 0x30, so 0x38 is its client count, 0x3C its in-use list, 0x44 its
    // length and 0x46 its client array offset. In the last row a length of 0x60 minus the array
    // offset 0x30 leaves 48 bytes for a client record, where the unpatched 0xD0 leaves 160.
    const Patch patches[] = {
        {4, 0x1F},     // odd update-sequence offset
        {4, 0x1FE},    // update sequence past the first sector
        {6, 4},        // wrong update-sequence count
        {24, 0x34},    // restart area not 8-aligned
        {24, 0x1E0},   // restart area past 479
        {0x38, 0},     // no clients
        {0x38, 129},   // too many clients
        {0x3C, 1},     // in-use list beyond the clients
        {0x46, 0x28},  // client array inside the area header
        {0x44, 0x40},  // area shorter than its client array
        {0x44, 0x60},  // no room for one client record
    };
    for (const Patch& patch : patches) {
        std::vector<uint8_t> page = restartPage(true, 2, 0, 1 << 20);
        // Patched after the fixups were applied. None of these offsets lies in the update sequence
        // array (0x1E to 0x2F) or at a sector's end, so the stored sequence still matches and just
        // the patched field is wrong.
        put16(page, patch.at, patch.value);
        std::vector<uint8_t> pair(page);
        // The second page stays valid, so one bad page is enough to lose the verdict; two good
        // ones would give 2.
        const std::vector<uint8_t> good = restartPage(true, 2, 0, 1 << 20);
        pair.insert(pair.end(), good.begin(), good.end());
        EXPECT_EQ(tvm_tvc_ntfs_restart_reason(pair.data(), pair.size()), 0) << "offset " << patch.at;
    }
}

TEST_F(NtfsJournal, InspectionOnTheMainThreadIsRefused) {
    FileSource source(image_);
    const TVMTVCReadOnlyIO io = source.io();
    TVMNTFSInspection record;
    // Declared after the source is set up, so it covers just the inspection and ends with the
    // test.
    ScopedMainThread mainThread;
    EXPECT_EQ(inspectNTFSVolume(&io, &record), (TVMTVCResult{1, EDEADLK}));
}

TEST_F(NtfsJournal, InspectionOfAnImageThatIsNotNtfsRecordsAFailedMount) {
    FileSource source("/dev/zero");
    TVMTVCReadOnlyIO io = source.io();
    // A seek to the end of /dev/zero finds no length, so a size of 1 MiB is set by hand.
    io.length = 1 << 20;
    TVMNTFSInspection record;
    // The failed mount is a finding and not an error of the call: the result is {0, 0} and the
    // record holds the -1.
    ASSERT_EQ(inspectNTFSVolume(&io, &record), (TVMTVCResult{0, 0}));
    EXPECT_EQ(record.mountStatus, -1);
    EXPECT_NE(record.inspectErrno, 0);
    EXPECT_GT(record.readCount, 0u);
}

TEST(ReadOnlyVolumeLimits, RefusesWritesAndReadsBeyondItsBounds) {
    FileSource source("/dev/zero");
    TVMTVCReadOnlyIO io = source.io();
    io.length = 1 << 30;
    // The deadline is an hour away, so the refusals below come from the other limits.
    ReadOnlyVolume volume(io, std::chrono::steady_clock::now() + std::chrono::hours(1));
    std::vector<uint8_t> sector(512);
    // These sector methods return 1 for a failure and 0 for success.
    EXPECT_EQ(volume.writeSectors(0, sector.data(), 1), 1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(volume.writesRefused(), 1u);

    EXPECT_EQ(volume.readSectors(volume.getSectorCount(), sector.data(), 1), 1);  // past the end
    // The buffer holds a single sector, so this request must be turned down before any byte is
    // copied.
    EXPECT_EQ(volume.readSectors(0, sector.data(), ReadOnlyVolume::kMostSectorsPerRead + 1), 1);
    EXPECT_TRUE(volume.limited());
    // Refused requests do not use up the read budget, so the loop below still has all of it.
    EXPECT_EQ(volume.readsStarted(), 0u);

    for (uint64_t i = 0; i < ReadOnlyVolume::kMostReads; ++i) ASSERT_EQ(volume.readSectors(i, sector.data(), 1), 0);
    // Cleared so that the EFBIG below must come from this read.
    errno = 0;
    EXPECT_EQ(volume.readSectors(0, sector.data(), 1), 1);  // the 257th read
    EXPECT_EQ(errno, EFBIG);
    // 256 reads of one sector make 131072 bytes, far below the byte limit, so it was the number of
    // reads that ran out.
    EXPECT_EQ(volume.bytesRead(), ReadOnlyVolume::kMostReads * 512);
}

TEST(ReadOnlyVolumeLimits, RefusesReadsAfterTheDeadlineAndPastEightMegabytes) {
    FileSource source("/dev/zero");
    TVMTVCReadOnlyIO io = source.io();
    io.length = 1 << 30;
    // The deadline is the moment of construction, so it has been reached by the time of the first
    // read.
    ReadOnlyVolume late(io, std::chrono::steady_clock::now());
    std::vector<uint8_t> buffer(ReadOnlyVolume::kMostSectorsPerRead * 512);
    EXPECT_EQ(late.readSectors(0, buffer.data(), 1), 1);
    EXPECT_TRUE(late.limited());

    ReadOnlyVolume greedy(io, std::chrono::steady_clock::now() + std::chrono::hours(1));
    // Spends the whole byte budget of 8388608 bytes (16384 sectors) in one read. The number of
    // reads is still far from its limit, so the next refusal is due to the bytes.
    EXPECT_EQ(greedy.readSectors(0, buffer.data(), ReadOnlyVolume::kMostSectorsPerRead), 0);  // exactly 8 MiB
    EXPECT_EQ(greedy.readSectors(0, buffer.data(), 1), 1);
    EXPECT_EQ(errno, EFBIG);
}

TEST(ReadOnlyVolumeLimits, ASourceDeliveringMoreThanAskedIsAProtocolError) {
    // Claims one byte more than was asked, 513 for a sector, and still reports success, so the
    // volume has to compare the count itself.
    struct Liar {
        static int32_t read(void*, uint64_t, void*, size_t count, size_t* delivered) {
            *delivered = count + 1;
            return 0;
        }
        static int32_t verify(void*) { return 0; }
    };
    const TVMTVCReadOnlyIO io{nullptr, 1 << 20, &Liar::read, &Liar::verify};
    ReadOnlyVolume volume(io, std::chrono::steady_clock::now() + std::chrono::hours(1));
    std::vector<uint8_t> sector(512);
    EXPECT_EQ(volume.readSectors(0, sector.data(), 1), 1);
    EXPECT_EQ(volume.lastReadError(), EPROTO);
    // The 512 bytes asked for are counted, not the 513 claimed, even though the read failed.
    EXPECT_EQ(volume.bytesRead(), 512u);
}

}  // namespace
