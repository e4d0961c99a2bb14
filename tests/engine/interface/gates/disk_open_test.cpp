/*
 * Opens container files as read-only disks through the C interface and checks the result pair, the
 * disk pointer, the probe info and the log lines of the "tvc-open" category. The DiskOpenTest
 * cases share one container that needs both the password "pw" and its key file, and none of them
 * changes it. The cases that truncate or mark a container build their own. Tests mostly go through
 * DiskOpen, which makes the call while it is constructed, so a log capture has to exist before it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "engine/crypto/container/cipher_types.h"
#include "engine/interface/c/tvm_tvc.h"
#include "engine/interface/disk/tvmtvc_disk.h"
#include "platform/log/unified_log.h"
#include "platform/thread/main_thread.h"
#include "tests/engine/interface/support/container_fixture.h"
#include "tests/support/unified_log_capture.h"

namespace {

using namespace interface_test;
using tessarine::MainThread;
using tessarine::UnifiedLogCapture;

const uint8_t* bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// Matches a fragment of a line, so a test quotes just the fields it cares about and the rest of
// the line may vary.
bool anyLineHas(const UnifiedLogCapture& capture, const std::string& text) {
    for (const auto& line : capture.messages("tvc-open"))
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// One open attempt held for a scope: the constructor makes the call, the test reads disk, info and
// result, and the destructor closes the disk.
struct DiskOpen {
    TVMTVCDisk* disk = nullptr;
    TVMTVCProbeInfo info{};
    TVMTVCResult result{};
    DiskOpen(const FixtureContainer& container, const char* password, bool withKey,
             const TVMTVCOpenControl* control = nullptr, int32_t readOnly = 1) {
        // The descriptor objects end with the constructor, so the disk that a test looks at
        // afterwards must not depend on them.
        Descriptor fd(container.path());
        if (withKey) {
            // The key descriptor lives just in this block, which is why the call is made inside it
            // and not once after the if.
            Descriptor key(container.keyPath());
            int32_t keys[] = {key.get()};
            result = tvm_tvc_disk_open_key_files(fd.get(), readOnly, bytes(password), strlen(password), keys, 1,
                                                 control, &disk, &info);
        } else {
            // No key file means a null array together with count 0; a null array with count 1 is
            // refused with EINVAL, as a test below checks.
            result = tvm_tvc_disk_open_key_files(fd.get(), readOnly, bytes(password), strlen(password), nullptr, 0,
                                                 control, &disk, &info);
        }
    }
    // Also runs after a refused open, with disk still null.
    ~DiskOpen() { tvm_tvc_probe_close(&disk); }
};

class DiskOpenTest : public ::testing::Test {
protected:
    // Built once for the whole suite, so a test that altered this container would change what the
    // later ones see.
    static void SetUpTestSuite() { container = new FixtureContainer("pw", true, false); }
    static void TearDownTestSuite() { delete container; }
    static FixtureContainer* container;
};
FixtureContainer* DiskOpenTest::container = nullptr;

TEST_F(DiskOpenTest, PasswordAndKeyFileOpenTheDiskWithItsGeometry) {
    UnifiedLogCapture capture;
    DiskOpen open(*container, "pw", true);
    ASSERT_EQ(open.result, (TVMTVCResult{0, 0}));
    // Fatal, because the disk is dereferenced further down.
    ASSERT_NE(open.disk, nullptr);
    EXPECT_EQ(open.info.size, container->dataSize());
    EXPECT_EQ(open.info.offset, container->dataOffset());
    EXPECT_EQ(open.info.mode, kSectorModeXts);
    EXPECT_EQ(open.info.sectorSize, 512u);
    EXPECT_EQ(open.info.algorithm, 0xF0u);
    EXPECT_EQ(open.info.busyMarkAvailable, 1u);
    EXPECT_EQ(open.disk->readableSize, container->dataSize());
    EXPECT_TRUE(anyLineHas(capture, "stage=context_ready event=end step=openDiskWithFactors result_domain=0"));
    EXPECT_TRUE(anyLineHas(capture, "stage=authentication_evidence observed=accepted"));
    // 2097152 is 2 * 1024 * 1024, written out here, while the expected size and offset above come
    // from the fixture.
    EXPECT_TRUE(anyLineHas(capture, "stage=decoded_geometry source_bytes=2097152"));
    EXPECT_TRUE(anyLineHas(capture, "key_files_selected=1 backup_selected=0"));
}

TEST_F(DiskOpenTest, WrongPasswordOrMissingKeyFileIsTheEnginesWrongPassword) {
    // A wrong password with the right key file and the right password without it must give the
    // same answer, since the open cannot tell which factor failed.
    for (auto [password, withKey] : {std::pair{"bad", true}, std::pair{"pw", false}}) {
        UnifiedLogCapture capture;
        DiskOpen open(*container, password, withKey);
        EXPECT_EQ(open.result, (TVMTVCResult{2, 14})) << password;
        EXPECT_TRUE(tvm_tvc_probe_invalid_password(open.result));
        EXPECT_EQ(open.disk, nullptr);
        EXPECT_EQ(open.info.size, 0u);
        EXPECT_TRUE(anyLineHas(capture,
                               "stage=rejection_evidence reason=credential_or_protected_header_unresolved "
                               "wrong_password=not_proven_wrong missing_factor=not_proven"));
        EXPECT_TRUE(anyLineHas(capture, "stage=credential_verification event=end"));
        // Takes the lines from messages() without naming a category. The password is searched as a
        // plain substring, so a log text that merely contained the letters "pw" or "bad" would
        // fail here too.
        for (const auto& line : capture.messages()) EXPECT_EQ(line.find(password), std::string::npos) << line;
    }
}

TEST_F(DiskOpenTest, ArgumentsAreCheckedBeforeTheFile) {
    DiskOpen refused(*container, "pw", true, nullptr, 0);
    EXPECT_EQ(refused.result, (TVMTVCResult{1, EROFS}));
    // The flag is not a plain boolean: 0 is answered with EROFS, but 2 with EINVAL.
    EXPECT_EQ(DiskOpen(*container, "pw", true, nullptr, 2).result, (TVMTVCResult{1, EINVAL}));
    Descriptor fd(container->path());
    TVMTVCDisk* disk = nullptr;
    TVMTVCProbeInfo info{};
    // Preset to a nonzero value so that the 0 expected below proves that a refused call clears the
    // info.
    info.size = 99;
    // The read-only flag decides here although the password is null and empty as well.
    EXPECT_EQ(tvm_tvc_disk_open_key_files(fd.get(), 0, nullptr, 0, nullptr, 0, nullptr, &disk, &info),
              (TVMTVCResult{1, EROFS}));
    EXPECT_EQ(info.size, 0u);
    // The length 3 is passed by hand, because strlen would stop at the zero byte and give 1.
    const uint8_t withZero[] = {'p', 0, 'w'};
    EXPECT_EQ(tvm_tvc_disk_open_key_files(fd.get(), 1, withZero, 3, nullptr, 0, nullptr, &disk, &info),
              (TVMTVCResult{1, EINVAL}));
    EXPECT_EQ(tvm_tvc_disk_open_key_files(fd.get(), 1, bytes("pw"), 2, nullptr, 1, nullptr, &disk, &info),
              (TVMTVCResult{1, EINVAL}));
    EXPECT_EQ(tvm_tvc_probe_open_backup(fd.get(), bytes("pw"), 2, nullptr, 0, -1, nullptr, &disk, &info),
              (TVMTVCResult{1, EINVAL}));
    // From here this test thread counts as the main thread, where a blocking open is refused with
    // EDEADLK. The check in between is not fatal, so unregister is reached even if it fails;
    // otherwise later opens on this thread would be refused too.
    MainThread::registerCurrent();
    EXPECT_EQ(DiskOpen(*container, "pw", true).result, (TVMTVCResult{1, EDEADLK}));
    MainThread::unregister();
}

TEST_F(DiskOpenTest, CancelledOpenCreatesNoDisk) {
    // By position the fields are the callback context, the poll callback, the request text, the
    // require-unmarked flag and the caller's own mark. A nonzero answer from the poll cancels the
    // open.
    TVMTVCOpenControl control{nullptr, [](void*) { return int32_t(1); }, nullptr, 0, nullptr};
    DiskOpen open(*container, "pw", true, &control);
    EXPECT_EQ(open.result, (TVMTVCResult{1, ECANCELED}));
    EXPECT_EQ(open.disk, nullptr);
}

TEST_F(DiskOpenTest, BackupOpenTakesTheKeyBlockFromTheBackupAndReportsNoMark) {
    Descriptor fd(container->path()), key(container->keyPath()), backup(container->backupPath());
    int32_t keys[] = {key.get()};
    TVMTVCDisk* disk = nullptr;
    TVMTVCProbeInfo info{};
    ASSERT_EQ(tvm_tvc_probe_open_backup(fd.get(), bytes("pw"), 2, keys, 1, backup.get(), nullptr, &disk, &info),
              (TVMTVCResult{0, 0}));
    EXPECT_EQ(info.size, container->dataSize());
    // The normal open of the same container reports 1 here.
    EXPECT_EQ(info.busyMarkAvailable, 0u);
    // No DiskOpen owns this disk, so the test closes it itself and can check the result of the
    // close.
    EXPECT_EQ(tvm_tvc_probe_close(&disk), (TVMTVCResult{0, 0}));
}

TEST(DiskOpenGeometry, DataBeyondTheFileIsRejected) {
    FixtureContainer cut("pw", false, false);
    // Leaves the file 4096 bytes (8 sectors of 512) shorter than the end of the data area. The
    // password still opens the header, so the answer is the geometry error {4, 1} and not the
    // credential error {2, 14}.
    ASSERT_EQ(truncate(cut.path().c_str(), off_t(cut.dataOffset() + cut.dataSize() - 4096)), 0);
    UnifiedLogCapture capture;
    DiskOpen open(cut, "pw", false);
    EXPECT_EQ(open.result, (TVMTVCResult{4, 1}));
    EXPECT_EQ(open.disk, nullptr);
    EXPECT_TRUE(anyLineHas(capture, "stage=geometry_validation reason=invalid_decoded_layout"));
    EXPECT_TRUE(anyLineHas(capture, "stage=geometry_layout_rejected event=end"));
}

TEST(DiskOpenMark, ForeignMarkRefusedOnlyWhenAnUnmarkedSourceIsRequired) {
    FixtureContainer marked("pw", false, false);
    marked.mark("M:otherhost");
    // The container carries "M:otherhost" for all four rows. With the flag at 1 the open passes
    // just when the owned mark equals it: null and "M:thishost" give EBUSY. With the flag at 0 the
    // mark does not matter.
    struct Case {
        uint32_t requireUnmarked;
        const char* owned;
        TVMTVCResult expected;
    } cases[] = {
        {1, nullptr, {1, EBUSY}},
        {0, nullptr, {0, 0}},
        {1, "M:otherhost", {0, 0}},
        {1, "M:thishost", {1, EBUSY}},
    };
    for (const Case& c : cases) {
        TVMTVCOpenControl control{nullptr, nullptr, nullptr, c.requireUnmarked, c.owned};
        DiskOpen open(marked, "pw", false, &control);
        EXPECT_EQ(open.result, c.expected) << c.requireUnmarked << " " << (c.owned ? c.owned : "-");
        // A disk must exist exactly when the result domain is 0.
        EXPECT_EQ(open.disk != nullptr, c.expected.domain == 0);
    }
    // A mark without the "M:" prefix is never the caller's own.
    marked.mark("otherhost");
    TVMTVCOpenControl control{nullptr, nullptr, nullptr, 1, "otherhost"};
    EXPECT_EQ(DiskOpen(marked, "pw", false, &control).result, (TVMTVCResult{1, EBUSY}));
}

}  // namespace
