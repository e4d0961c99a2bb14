// The read-only NTFS inspection of a container after a failed native open, on
// containers holding an NTFS volume made by mkntfs: what it finds and logs,
// and what it refuses before unlocking anything.

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "app/volumes/native/native_ntfs_inspection.h"
#include "base/errors/cancellation_error.h"
#include "platform/log/unified_log.h"
#include "platform/random/random_uuid.h"
#include "tests/app/volumes/native/fake_native_owner.h"
#include "tests/app/volumes/native/ntfs_inspection_container.h"
#include "tests/support/native_disk_fixtures.h"
#include "tests/support/unified_log_capture.h"

namespace tessarine::testing {
namespace {

// Keeps the ways an inspection can end apart: a finding is returned in `failure`, a refusal is
// thrown and lands in `error`, and a healthy volume leaves both empty. The tests check `error`
// first, since an empty `failure` means nothing if the inspection threw.
struct NTFSInspectionResult {
    std::optional<NTFSOpenFailure> failure;
    std::exception_ptr error;
    std::vector<std::string> lines;  // the inspection lines logged
};

// Runs one inspection off the main thread and turns whatever comes out, value or exception, into a
// result the tests can compare.
NTFSInspectionResult inspectNTFSContainer(const StorageURL& url, const StorageSourceAccess& expected,
                                          const TVCSectorOpenCancellation& cancellation,
                                          const char* password = kInspectionPassword) {
    NTFSInspectionResult result;
    // The capture has to exist before the inspection starts, or its lines would be lost.
    UnifiedLogCapture capture;
    try {
        std::optional<NTFSOpenFailure> found =
            offMainThread([&] { return inspectNativeNTFS(url, expected, password, {}, cancellation); });
        if (found) result.failure.emplace(*found);
    } catch (...) {
        result.error = std::current_exception();
    }
    // Other code may log during the run too; filtering by stage lets the tests count inspections
    // exactly.
    for (const std::string& line : capture.messages())
        if (line.find("stage=ntfs_ro_inspection") != std::string::npos) result.lines.push_back(line);
    return result;
}

// The type of an exception_ptr can be learned only by rethrowing it. No exception at all, or one
// of another type, answers false, so a run that was not refused fails the expectation as well.
bool inspectionCancelled(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
    }
    return false;
}

// The type alone is not enough here: a source access error of another kind than `changed` also
// answers false.
bool inspectionSourceChanged(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const StorageSourceAccessError& failure) {
        return failure.kind() == StorageSourceAccessError::Kind::changed;
    } catch (...) {
    }
    return false;
}

TEST(NativeNTFSInspection, AHealthyVolumeIsNoFailureAndLogsOneInspection) {
    TemporaryFolder folder;
    NTFSInspectionContainer container(folder, false);
    const TVCSectorOpenCancellation token(randomUuid(), false, std::nullopt);
    const NTFSInspectionResult result = inspectNTFSContainer(container.url(), container.vetted(), token);
    ASSERT_FALSE(result.error);
    EXPECT_FALSE(result.failure);
    ASSERT_EQ(result.lines.size(), 1u);
    // The request in the log is the token's diagnostic ID, which ties the line to the open that
    // asked for it.
    EXPECT_NE(result.lines[0].find("request=" + token.diagnosticID().text()), std::string::npos);
    // The blanks on both sides keep a longer number or a field whose name merely ends in "status"
    // from matching.
    EXPECT_NE(result.lines[0].find(" status=0 "), std::string::npos);
}

TEST(NativeNTFSInspection, ADamagedMFTRecordIsTheEnginesFailure) {
    TemporaryFolder folder;
    NTFSInspectionContainer container(folder, true);
    const TVCSectorOpenCancellation token(randomUuid(), false, std::nullopt);
    const NTFSInspectionResult result = inspectNTFSContainer(container.url(), container.vetted(), token);
    // Damage on the volume is a finding, not an error: it comes back as a value, and the
    // inspection still logs its one line.
    ASSERT_FALSE(result.error);
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(result.failure->reason, NTFSOpenFailure::Reason::mftIntegrity);
    // The failure carries the same diagnostic ID as the token, so it can be matched with the log;
    // no SDK return value comes with it.
    EXPECT_EQ(result.failure->diagnosticID, token.diagnosticID());
    EXPECT_FALSE(result.failure->sdkReturn);
    EXPECT_EQ(result.lines.size(), 1u);
}

// Each refusal comes before the unlock: the password is a wrong one, which an
// unlock would have reported instead, and no descriptor stays open.
TEST(NativeNTFSInspection, RefusalsComeBeforeTheUnlock) {
    TemporaryFolder folder;
    NTFSInspectionContainer container(folder, false);
    struct Case {
        const char* name;
        // A function and not a value, so that a case's preparation runs in its own turn. Built at
        // once, the replacement of the file would already have happened for the cases before it.
        std::function<StorageSourceAccess()> expected;
        bool cancelled;
        std::function<bool(const std::exception_ptr&)> refusal;
    };
    const std::vector<Case> cases = {
        {"writable expected source",
         [&] {
             // Not even the path is opened.
             StorageSourceAccess writable = container.vetted();
             writable.readOnly = false;
             writable.path = folder.file("missing.tvc");
             return writable;
         },
         false, inspectionCancelled},
        {"cancelled before it began", [&] { return container.vetted(); }, true, inspectionCancelled},
        {"file replaced since it was vetted",
         [&] {
             // The copy has the same bytes but is another file, and the rename puts it in the
             // container's place. Equal contents therefore do not satisfy the check against the
             // vetted source.
             const std::string path = container.url().path();
             std::filesystem::copy_file(path, path + ".copy");
             std::filesystem::rename(path + ".copy", path);
             return container.vetted();
         },
         false, inspectionSourceChanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The preparation runs before the descriptors are listed, so nothing it opens can blur the
        // comparison after the inspection.
        const StorageSourceAccess expected = c.expected();
        TVCSectorOpenCancellation token(randomUuid(), false, std::nullopt);
        if (c.cancelled) token.cancel();
        const std::set<std::string> before = inspectionDescriptors();
        const NTFSInspectionResult result = inspectNTFSContainer(container.url(), expected, token, "not the password");
        // The log must stay empty too: a refused request does not count as an inspection.
        EXPECT_TRUE(c.refusal(result.error));
        EXPECT_TRUE(result.lines.empty());
        EXPECT_EQ(inspectionDescriptors(), before);
    }
}

// The damaged container is used on purpose: its finding has to travel back through the task,
// whereas a healthy one would give an empty result that looks the same as a lost one.
TEST(NativeNTFSInspection, RunsOnThePoolForTheMainActor) {
    TemporaryFolder folder;
    NTFSInspectionContainer container(folder, true);
    auto token = std::make_shared<TVCSectorOpenCancellation>(randomUuid(), false, std::nullopt);
    std::optional<NTFSOpenFailure> failure;
    // The coroutine uses the lambda's captured references after it suspends, so the lambda is kept
    // in a named variable until outcomeOf has run it to its end.
    auto inspecting = [&]() -> QCoro::Task<void> {
        QCoro::Task<std::optional<NTFSOpenFailure>> task = runNativeNTFSInspection(
            container.url(), container.vetted(), SecretString(std::string(kInspectionPassword)), {}, token);
        std::optional<NTFSOpenFailure> found = co_await std::move(task);
        if (found) failure.emplace(*found);
    };
    ASSERT_FALSE(outcomeOf(inspecting()));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->reason, NTFSOpenFailure::Reason::mftIntegrity);
}

}  // namespace
}  // namespace tessarine::testing
