/*
 * Checks the text, severity and number of the log lines written when a storage container is
 * opened, or fails to open. The golden tests hand errors or raw numbers to the static
 * StorageOpenDiagnostics functions and compare the result, with a UnifiedLogCapture alive around
 * the call so that its lines can be read back. Later tests depend on state outside the call: an
 * NTFS failure record left on the thread for the next take, and the engine-wide lock needed by a
 * traced open. One container, opened with the password traced, is shared by the fixture tests,
 * which also check that an exception gives back lock and scope.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/errors/platform_error.h"
#include "engine/container/api/storage_api.h"
#include "engine/fsdrivers/ntfs/ntfs_failure_recorder.h"
#include "engine/interface/c/engine_lock.h"
#include "engine/interface/diagnostics/storage_open_diagnostics.h"
#include "engine/interface/errors/interface_result_failure.h"
#include "engine/interface/errors/storage_error.h"
#include "engine/interface/sources/storage_stream_backing.h"
#include "platform/log/unified_log.h"
#include "tests/engine/interface/support/container_fixture.h"
#include "tests/support/unified_log_capture.h"

namespace tessarine {
namespace {

using Diagnostics = StorageOpenDiagnostics;
using Stage = StorageOpenDiagnostics::Stage;
using Presentation = StorageOpenDiagnostics::Presentation;

// A failure of one C-interface result, as the sector layer throws it.
class ResultFailure final : public ErrorOf<ResultFailure>, public InterfaceResultFailure {
public:
    // The result pair and the identifier supply the logged fields: {2, 14} with an identifier
    // gives request=..., result_domain=2 and result_code=14. The domain, code and description
    // overridden below do not show up in the expected line.
    ResultFailure(TVMTVCResult result, std::optional<Uuid> id) : result_(result), id_(id) {}
    TVMTVCResult interfaceResult() const noexcept override { return result_; }
    std::optional<Uuid> openDiagnosticID() const override { return id_; }
    std::string errorDomain() const override { return "Test.ResultFailure"; }
    int errorCode() const override { return 1; }
    std::string description() const override { return "result failure"; }

private:
    TVMTVCResult result_;
    std::optional<Uuid> id_;
};

// Fields left at zero by the value initialisation matter here: the golden line prints the NTFS
// errno, the MFT record and both journal versions as unavailable, while detail=4 and
// observed_kinds=2 come from the values set below.
TVMNTFSOpenDiagnostic readFailureRecord() {
    TVMNTFSOpenDiagnostic record{};
    record.present = 1;
    record.kind = 1;
    record.detail = 4;
    record.observedKinds = 2;
    return record;
}

TEST(FailureRecord, GoldenOriginParts) {
    const Uuid id = *Uuid::parse("0A1B2C3D-4E5F-6789-ABCD-EF0123456789");
    // The second argument is the engine's return value. Left empty it is printed as
    // sdk_return=not_called; the tests that pass -5 stand for an engine call that did return.
    auto ntfs = NTFSOpenFailure::from(readFailureRecord(), std::nullopt, std::nullopt);
    ASSERT_TRUE(ntfs);
    // Each row pairs an error with its complete expected line, so a changed field name, order or
    // spacing fails the test. The rows also pin what stays out of the log: the paths /a and
    // /secret, the operation name rename and the runtime_error text are absent from the expected
    // lines, and an unfamiliar error domain is reduced to domain=other. An empty presentation
    // drops that field altogether.
    struct Case {
        Stage stage;
        std::optional<Presentation> presentation;
        // Held by pointer to the base class so that the dynamic type survives. failureLine
        // receives a plain std::exception reference and still has to tell StorageError,
        // PlatformError, NTFSOpenFailure and ResultFailure apart; storing the base by value would
        // slice them.
        std::shared_ptr<const std::exception> error;
        std::string line;
    } cases[] = {
        {Stage::nativeOpen, Presentation::invalidPassword,
         std::make_shared<StorageError>(StorageError::invalidPassword()),
         "stage=nativeOpen presentation=invalidPassword origin=StorageError kind=invalidPassword "
         "failure_class=authentication_unconfirmed reason=credential_or_protected_header_unresolved "
         "wrong_password=not_proven_wrong missing_factor=not_proven original_sdk_cause=not_exposed"},
        {Stage::uiFailure, std::nullopt,
         std::make_shared<StorageError>(StorageError::operationFailed("rename", "/a", -7)),
         "stage=uiFailure origin=StorageError kind=operationFailed sdk_return=-7"},
        {Stage::uiFailure, Presentation::other, std::make_shared<StorageError>(StorageError::notFound("/secret")),
         "stage=uiFailure presentation=other origin=StorageError kind=other"},
        {Stage::filePreflight, std::nullopt, std::make_shared<StorageError>(StorageError::fileSystemOpenFailed(-3)),
         "stage=filePreflight origin=StorageError kind=fileSystemOpenFailed sdk_return=-3 failure_class=filesystem "
         "original_sdk_cause=not_exposed"},
        {Stage::busyMarkRead, std::nullopt, std::make_shared<PlatformError>("NSCocoaErrorDomain", 4),
         "stage=busyMarkRead origin=NSError domain=Cocoa code=4"},
        {Stage::busyMarkRead, std::nullopt, std::make_shared<PlatformError>(PlatformError::posix(ENOENT)),
         "stage=busyMarkRead origin=NSError domain=POSIX code=" + std::to_string(ENOENT)},
        {Stage::busyMarkWrite, std::nullopt, std::make_shared<PlatformError>("com.example.private", 9),
         "stage=busyMarkWrite origin=NSError domain=other code=9"},
        {Stage::nativeOpen, std::nullopt, std::make_shared<std::runtime_error>("free text /path"),
         "stage=nativeOpen origin=ProgramError original_code=unavailable"},
        {Stage::nativeOpen, std::nullopt, std::make_shared<NTFSOpenFailure>(*ntfs),
         "stage=nativeOpen origin=NTFSOpenFailure sdk_return=not_called reason=ntfs_read_failed_cause_unknown "
         "ntfs_errno=unavailable detail=4 mft_record=unavailable observed_kinds=2 journal_major=unavailable "
         "journal_minor=unavailable"},
        {Stage::nativeOpen, std::nullopt, std::make_shared<ResultFailure>(TVMTVCResult{2, 14}, id),
         "stage=nativeOpen request=0A1B2C3D-4E5F-6789-ABCD-EF0123456789 origin=TVCSectorFailure result_domain=2 "
         "result_code=14 failure_class=authentication_unconfirmed"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Diagnostics::failureLine(c.stage, *c.error, c.presentation), c.line);
        // Created anew in each round, so the count below covers the record call of this row and
        // nothing from earlier rows.
        UnifiedLogCapture capture;
        Diagnostics::record(c.stage, *c.error, c.presentation);
        // A fatal assertion, because the next checks index element 0 and would read past the end
        // of an empty list.
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.lines()[0].level, LogLevel::error);
        EXPECT_EQ(capture.lines()[0].category, "tvc-open");
        EXPECT_EQ(capture.lines()[0].subsystem, "com.ombrix.tessarinemount.engine");
    }
    EXPECT_EQ(Diagnostics::stageFromRawValue("busyMarkWrite"), Stage::busyMarkWrite);
    // The lookup is case-sensitive, and a name that does not match yields an empty optional
    // instead of a default stage.
    EXPECT_FALSE(Diagnostics::stageFromRawValue("BusyMarkWrite"));
    EXPECT_EQ(Diagnostics::presentationFromRawValue("other"), Presentation::other);
}

// The answer can come from two kinds of error: an NTFS record of kind 3 with journal major version
// 2, or a bare result pair {6, 2}. The neighbouring pair {6, 3}, a read failure and an unrelated
// StorageError must all answer false, although the read failure carries the same return value -5
// as the journal record.
TEST(FailureRecord, WriteRecoveryOnlyForVersionTwoJournals) {
    TVMNTFSOpenDiagnostic journal{};
    journal.present = 1;
    journal.kind = 3;
    journal.detail = 6;
    journal.journalMajor = 2;
    EXPECT_TRUE(Diagnostics::needsNTFSWriteRecovery(*NTFSOpenFailure::from(journal, -5, std::nullopt)));
    EXPECT_FALSE(Diagnostics::needsNTFSWriteRecovery(*NTFSOpenFailure::from(readFailureRecord(), -5, std::nullopt)));
    EXPECT_TRUE(Diagnostics::needsNTFSWriteRecovery(ResultFailure({6, 2}, std::nullopt)));
    EXPECT_FALSE(Diagnostics::needsNTFSWriteRecovery(ResultFailure({6, 3}, std::nullopt)));
    EXPECT_FALSE(Diagnostics::needsNTFSWriteRecovery(StorageError::invalidPassword()));
}

// The call is stored as a closure so that the loop can run it while its own capture is alive.
// Calling it while the table is being built would log before anything is listening.
struct LineCase {
    std::function<void()> write;
    std::string line;
    LogLevel level;
};

// The identifier is parsed from lower case but expected in upper case, so the lines print it in
// one normal form whatever the input looked like.
TEST(CatalogueLines, GoldenLinesAndLevels) {
    const Uuid id = *Uuid::parse("0a1b2c3d-4e5f-6789-abcd-ef0123456789");
    // The level does not follow from the exit code alone: an attachment with tool_exit=0 but two
    // matching images is an error, while an unknown image count stays at info. The third argument
    // of imageAttachment is inverted in the output, true giving writable=0. For the probe, 0 is a
    // container, 65535 is still a protected or unrecognized header, 65536 is the first tested
    // value reported as an archive, and the negative value is logged as an error.
    std::vector<LineCase> cases = {
        {[&] { Diagnostics::imageAttachment(id, 0, true, std::nullopt); },
         "schema=2 request=0A1B2C3D-4E5F-6789-ABCD-EF0123456789 stage=disk_image_attach tool_exit=0 "
         "matching_images=unavailable writable=0",
         LogLevel::info},
        {[&] { Diagnostics::imageAttachment(id, 0, false, 2); },
         "schema=2 request=0A1B2C3D-4E5F-6789-ABCD-EF0123456789 stage=disk_image_attach tool_exit=0 "
         "matching_images=2 writable=1",
         LogLevel::error},
        {[&] {
             // Fields not set here stay zero and are printed as 0, as limited and write_attempts
             // show; this line does not turn zeros into unavailable as the open failure line does.
             TVMNTFSInspection inspection{};
             inspection.failure.kind = 1;
             inspection.failure.detail = 5;
             inspection.bytesRead = 8192;
             inspection.readCount = 3;
             inspection.mountStatus = -1;
             inspection.inspectErrno = 5;
             Diagnostics::recordNTFSInspection(inspection, id);
         },
         "schema=3 request=0A1B2C3D-4E5F-6789-ABCD-EF0123456789 stage=ntfs_ro_inspection status=-1 ntfs_errno=5 "
         "limited=0 bytes_read=8192 read_calls=3 write_attempts=0 ntfs_kind=1 detail=5",
         LogLevel::error},
        {[&] { Diagnostics::recordNTFSInspection(TVMNTFSInspection{}, id); },
         "schema=3 request=0A1B2C3D-4E5F-6789-ABCD-EF0123456789 stage=ntfs_ro_inspection status=0 ntfs_errno=0 "
         "limited=0 bytes_read=0 read_calls=0 write_attempts=0 ntfs_kind=0 detail=0",
         LogLevel::info},
        {[] { Diagnostics::recordProbe(0x10000); }, "schema=2 stage=storage_probe sdk_return=65536 detected=archive",
         LogLevel::info},
        {[] { Diagnostics::recordProbe(0xFFFF); },
         "schema=2 stage=storage_probe sdk_return=65535 detected=protected_or_unrecognized_header", LogLevel::info},
        {[] { Diagnostics::recordProbe(-1); }, "schema=2 stage=storage_probe sdk_return=-1 detected=unrecognized",
         LogLevel::error},
        {[] { Diagnostics::recordProbe(0); }, "schema=2 stage=storage_probe sdk_return=0 detected=container",
         LogLevel::info},
        {[] {
             // True selects the write stage. The pair {1, 30} comes from the bridge, which is why
             // the line says that the engine was not called instead of giving an engine return
             // value.
             Diagnostics::recordBusyMarkBridgeFailure(true, {1, 30});
         },
         "schema=2 stage=busyMarkWrite original_sdk_return=not_called result_domain=1 result_code=30", LogLevel::error},
        {[] { Diagnostics::recordBusyMarkEngineFailure(-1, false); },
         "schema=2 stage=busyMarkRead sdk_return=-1 failure_class=busy_metadata_unavailable "
         "original_sdk_cause=not_exposed",
         LogLevel::error},
    };
    for (const LineCase& c : cases) {
        UnifiedLogCapture capture;
        c.write();
        ASSERT_EQ(capture.lines().size(), 1u) << c.line;
        EXPECT_EQ(capture.lines()[0].message, c.line);
        EXPECT_EQ(capture.lines()[0].level, c.level) << c.line;
    }
    // A return value of 0 is no failure, so the recorder must stay silent; the fresh capture
    // proves that nothing was written.
    UnifiedLogCapture capture;
    Diagnostics::recordBusyMarkEngineFailure(0, true);
    EXPECT_TRUE(capture.lines().empty());
    // An operation name is printed as given only if it is a known word: read passes through,
    // truncate becomes other. An errno of 0 is printed as 0.
    EXPECT_EQ(Diagnostics::transferFailureLine("truncate", -1, 5),
              "stage=fileSDKTransfer operation=other sdk_return=-1 io_errno=5");
    EXPECT_EQ(Diagnostics::transferFailureLine("read", -1, 0),
              "stage=fileSDKTransfer operation=read sdk_return=-1 io_errno=0");
}

// What an NTFS open that failed to read leaves on this thread.
void recordReadFailure() {
    uint64_t scope = ntfs_failure_scope_begin();
    ntfs_failure_record(1, 4, 5, 0, 0, 0, 0);
    // Closing the scope does not discard the record. It stays on the thread, where
    // takeNTFSOpenFailure picks it up afterwards.
    ntfs_failure_scope_end(scope, nullptr);
}

TEST(NTFSCapture, TakenOnlyAfterASuccessfulBridgeCall) {
    UnifiedLogCapture capture;
    // With the failed bridge result {1, EIO} the record must not be reported. It is laid down
    // again before the next take, so that the second half does not depend on whether the refused
    // take consumed it.
    recordReadFailure();
    EXPECT_FALSE(Diagnostics::takeNTFSOpenFailure(-5, {1, EIO}));
    recordReadFailure();
    // An arbitrary marker value. Taking the failure also writes a log line, and neither step may
    // disturb the errno that the caller still has to read.
    errno = 42;
    auto failure = Diagnostics::takeNTFSOpenFailure(-5, {0, 0});
    EXPECT_EQ(errno, 42);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->reason, NTFSOpenFailure::Reason::readFailure);
    EXPECT_FALSE(Diagnostics::takeNTFSOpenFailure(-5, {0, 0}));  // taken once
    // The capture has been alive since the start of the test, so a single line shows that the
    // refused take and the repeated take wrote nothing.
    auto lines = capture.messages();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 is a prefix test: it matches at the very start or not at all.
    EXPECT_EQ(lines[0].rfind("stage=filePreflight origin=NTFSOpenFailure sdk_return=-5 ", 0), 0u) << lines[0];
}

// The container is built once for the suite and shared through a static pointer, so a test must
// leave it usable for the next one. Its password is traced.
class TracedOpenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { container = new interface_test::FixtureContainer("traced", false, true); }
    static void TearDownTestSuite() { delete container; }
    static interface_test::FixtureContainer* container;
};
interface_test::FixtureContainer* TracedOpenTest::container = nullptr;

// Covers a successful open, a wrong password and a password that is refused. In the first part the
// identifiers are compared through the first 54 characters: schema=N request= takes 17, the
// identifier 36 and the following space 1. Index 7 is the schema digit, which is overwritten with
// 2 in the end line because the two lines may differ there.
TEST_F(TracedOpenTest, HandleAndWrongPasswordLines) {
    {
        UnifiedLogCapture capture;
        interface_test::Descriptor fd(container->path());
        int32_t handle = Diagnostics::tracedDescriptorOpen(true, fd.get(), "traced", true);
        ASSERT_GE(handle, 0);
        // A non-negative handle is owned by the caller and has to be closed here.
        EXPECT_EQ(storage_apple_close(handle), 0);
        auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[0].message.find(" stage=fileSDKOpen event=begin source=descriptor writable=0"),
                  std::string::npos);
        EXPECT_NE(lines[1].message.find(" stage=fileSDKOpen event=end sdk_return=0 failure_class=none reason=none "
                                        "original_sdk_cause=not_exposed elapsed_ms="),
                  std::string::npos)
            << lines[1].message;
        EXPECT_EQ(lines[1].level, LogLevel::info);
        // Both lines carry the same request identifier.
        EXPECT_EQ(lines[0].message.substr(0, 54), lines[1].message.substr(0, 54).replace(7, 1, "2"));
    }
    {
        UnifiedLogCapture capture;
        auto box = std::make_shared<StreamBackingBox>(FileDescriptorStreamBacking::opening(container->path(), false));
        // A wrong password comes back as the return value -2, not as an exception, and still
        // produces both the begin and the end line.
        EXPECT_EQ(Diagnostics::tracedCallbackOpen(true, *box, "bad", true), -2);
        auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[0].message.find("source=callbacks"), std::string::npos);
        EXPECT_NE(
            lines[1].message.find("sdk_return=-2 failure_class=authentication_unconfirmed "
                                  "reason=credential_or_protected_header_unresolved original_sdk_cause=not_exposed"),
            std::string::npos)
            << lines[1].message;
        EXPECT_EQ(lines[1].level, LogLevel::error);
    }
    UnifiedLogCapture capture;
    interface_test::Descriptor fd(container->path());
    // The explicit length 7 keeps the embedded NUL; built from the bare literal the string would
    // end after tra. Such a password is rejected by an exception before the begin line, hence the
    // empty capture.
    EXPECT_THROW(Diagnostics::tracedDescriptorOpen(true, fd.get(), std::string("tra\0ced", 7), true), PlatformError);
    EXPECT_TRUE(capture.lines().empty());
}

// A backing whose size query throws, as a host callback may.
class ThrowingSizeBacking final : public StorageStreamBacking {
public:
    int64_t read(void*, int64_t, uint64_t) override { return 0; }
    int64_t write(const void*, int64_t, uint64_t) override { return 0; }
    // Throws from inside the open, at a point where the lock and the recording scope have to be
    // unwound.
    uint64_t size() override { throw std::runtime_error("host size failed"); }
    void synchronize() override {}
    bool truncate(uint64_t) override { return false; }
};

// The exception must reach the caller with its own type, and leave nothing behind that would block
// or confuse the next open on this thread.
TEST_F(TracedOpenTest, EngineExceptionReleasesLockAndRecordingScope) {
    StreamBackingBox box(std::make_shared<ThrowingSizeBacking>());
    EXPECT_THROW(Diagnostics::tracedCallbackOpen(true, box, "traced", true), std::runtime_error);
    {
        // The engine-wide lock is free again (an error-checking mutex refuses a
        // second lock by its holder) ...
        bridge::EngineLockGuard lock;
        EXPECT_TRUE(lock.held());
    }
    // ... the NTFS recording scope was closed, and the next open still works.
    uint64_t scope = ntfs_failure_scope_begin();
    EXPECT_NE(scope, 0u);
    ntfs_failure_scope_end(scope, nullptr);
    // The guard above has to be gone by now: the open takes the same lock itself, and a second
    // lock by one thread stops the process.
    interface_test::Descriptor fd(container->path());
    int32_t handle = Diagnostics::tracedDescriptorOpen(true, fd.get(), "traced", true);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(storage_apple_close(handle), 0);
}

// Outside the container fixture: the re-executed child dies before any
// teardown, so it must make nothing. The lock is taken before the descriptor
// is used, which therefore need not be open.
TEST(TracedOpenLock, LockFailureStopsTheProcess) {
    // In this style the child runs the test binary again from the start instead of continuing from
    // a fork, so it does not inherit locks or threads in an unknown state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            bridge::EngineLockGuard held;  // a second lock by this thread is refused
            Diagnostics::tracedDescriptorOpen(true, -1, "traced", true);
        },
        "engine-wide lock could not be taken");
}

}  // namespace
}  // namespace tessarine
