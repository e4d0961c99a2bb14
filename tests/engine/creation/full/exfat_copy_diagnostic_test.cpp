/*
 * Runs the exFAT copy diagnostic for real and checks the report it returns. The injected-failure
 * tests mount an exFAT image through exfat-fuse, hand the diagnostic a root folder on it together
 * with an ownership object, and compare the report with what is left on the volume. One owner
 * records its calls and the other refuses removal, so a cleaned-up run and a run whose cleanup
 * fails are both covered. The refusal test works on a tmpfs folder instead and expects a thrown
 * failure kind rather than a report. The last test pins the generated test data and needs no
 * volume.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/errors/platform_error.h"
#include "engine/creation/exfat_copy_diagnostic.h"
#include "engine/session/storage_session.h"
#include "tests/engine/creation/full/creation_fixture.h"
#include "tests/support/interface_support.h"

namespace tessarine {
namespace {

using creation_test::ImageMount;
using creation_test::namesIn;
using creation_test::RecordingOwnership;
using Diagnostic = ExFATCopyDiagnostic;

// Parsing into ordered_json keeps the members in the order of the text, where nlohmann's plain
// json would sort them by name. The comparison with an expected list therefore checks the order of
// the keys as well as their presence.
std::vector<std::string> keysOf(const std::string& json) {
    std::vector<std::string> keys;
    const nlohmann::ordered_json object = nlohmann::ordered_json::parse(json);
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// An exFAT volume mounted through exfat-fuse at <mount root>/mnt, with the
// diagnostic's root folder made inside it.
class DiagnosticVolume {
public:
    DiagnosticVolume() : mount_(ImageMount::Kind::exfatFuse, "128M") {
        // The diagnostic is told which folder volumes are mounted under, so this is the parent of
        // the mount point and not the mount point itself.
        mountRoot_ = std::filesystem::path(mount_.mountPoint()).parent_path().string();
        root_ = mount_.file("TVM-ExFAT-Diagnostic.test");
        // Without a mounted volume the folder is not made; tests must assert ready() before they
        // use root().
        if (mount_.ready()) ::mkdir(root_.c_str(), 0700);
    }
    bool ready() const { return mount_.ready(); }
    const std::string& root() const { return root_; }
    const std::string& mountRoot() const { return mountRoot_; }

private:
    ImageMount mount_;
    std::string mountRoot_, root_;
};

// Runs the body and gives back the kind of the failure it throws. Only Diagnostic::Failure is
// caught, so another exception type leaves the helper and fails the test by itself. When the body
// returns normally the test is marked failed here, and the returned kind is a filler that none of
// the callers expects.
Diagnostic::Failure::Kind failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const Diagnostic::Failure& failure) {
        return failure.kind;
    }
    ADD_FAILURE() << "no failure";
    return Diagnostic::Failure::Kind::changed;
}

TEST(ExFATCopyDiagnostic, InjectedFailuresAreCleanedUpCompletely) {
    if (auto reason = ImageMount::skipReason(ImageMount::Kind::exfatFuse); !reason.empty()) GTEST_SKIP() << reason;
    DiagnosticVolume volume;
    ASSERT_TRUE(volume.ready());
    struct Case {
        Diagnostic::Mode mode;
        Diagnostic::Format format;
    };
    // The two modes are paired with different formats, so two runs reach both modes and both
    // formats, though not all four combinations.
    for (const Case& c : {Case{Diagnostic::Mode::error, Diagnostic::Format::tvc},
                          Case{Diagnostic::Mode::cancel, Diagnostic::Format::tva}}) {
        SCOPED_TRACE(std::string(Diagnostic::rawValue(c.mode)));
        // A new owner for each case, so that a removeCreated recorded in the first run cannot
        // satisfy the check in the second.
        auto owner = std::make_shared<RecordingOwnership>();
        const Diagnostic::Report report = Diagnostic::run(volume.root(), volume.mountRoot(), c.mode, c.format, owner);
        EXPECT_TRUE(report.passed) << report.json();
        EXPECT_TRUE(report.injected);
        // Both modes stop after exactly 1 MiB. With the next check, that there was more to copy,
        // it shows the failure struck in the middle of the copy and not after its end.
        EXPECT_EQ(report.bytesCopied, 1048576u);
        EXPECT_GT(report.totalBytes, report.bytesCopied);
        EXPECT_EQ(report.finalEntryPresent, false);
        EXPECT_EQ(report.remainingEntries, 0);
        EXPECT_TRUE(report.cleanupAttempted && report.cleanupSucceeded);
        EXPECT_FALSE(report.unexpectedSuccess);
        // The half-made copy has to go through the owner's removal call; an empty folder alone
        // would not show who removed it.
        EXPECT_NE(std::find(owner->calls.begin(), owner->calls.end(), "removeCreated"), owner->calls.end());
        // rfind with start position 0 can only match at the beginning, so this is a prefix test.
        // The rest of the directory name is left open.
        EXPECT_EQ(report.runDirectory.rfind("CopyDiagnostic-", 0), 0u);
        // The report's own count of remaining entries is checked above; this looks at the folder
        // on the volume independently of the report.
        EXPECT_EQ(namesIn(volume.root() + "/" + report.runDirectory).size(), 0u);
        if (c.mode == Diagnostic::Mode::error) {
            EXPECT_EQ(report.origin, "posix");
            // The injected error arrives as EIO, with its own code field. A cancellation has an
            // origin but no code, which is why the second key list below lacks originPOSIXCode.
            EXPECT_EQ(report.originPOSIXCode, EIO);
            EXPECT_FALSE(report.cancellationRequested);
        } else {
            EXPECT_EQ(report.origin, "cancelled");
            EXPECT_TRUE(report.cancellationRequested);
        }
        // The JSON is compared key by key in order, so adding, renaming or moving a report member
        // needs a change here. cleanupPOSIXCode is in neither list because the cleanup succeeds in
        // both cases.
        const std::vector<std::string> expectedKeys = c.mode == Diagnostic::Mode::error
                                                          ? std::vector<std::string>{"mode",
                                                                                     "format",
                                                                                     "runDirectory",
                                                                                     "injected",
                                                                                     "bytesCopied",
                                                                                     "totalBytes",
                                                                                     "cancellationRequested",
                                                                                     "origin",
                                                                                     "originPOSIXCode",
                                                                                     "cleanupAttempted",
                                                                                     "cleanupSucceeded",
                                                                                     "finalEntryPresent",
                                                                                     "remainingEntries",
                                                                                     "unexpectedSuccess",
                                                                                     "passed"}
                                                          : std::vector<std::string>{"mode",
                                                                                     "format",
                                                                                     "runDirectory",
                                                                                     "injected",
                                                                                     "bytesCopied",
                                                                                     "totalBytes",
                                                                                     "cancellationRequested",
                                                                                     "origin",
                                                                                     "cleanupAttempted",
                                                                                     "cleanupSucceeded",
                                                                                     "finalEntryPresent",
                                                                                     "remainingEntries",
                                                                                     "unexpectedSuccess",
                                                                                     "passed"};
        EXPECT_EQ(keysOf(report.json()), expectedKeys);
    }
}

// An owner that cannot remove the half-made copy.
class RefusingRemovalOwnership final : public StorageCreationOwnership {
public:
    // The other three calls succeed silently, so the removal is the one step of the owner that can
    // fail the run.
    void begin() override {}
    void claim(int, const std::string&) override {}
    // EPERM differs from the injected EIO, which lets the test tell the cleanup's code from the
    // origin's code.
    void removeCreated(int, int, const std::string&) override { throw PlatformError::posix(EPERM); }
    void release() override {}
};

TEST(ExFATCopyDiagnostic, AFailedRemovalFailsTheRun) {
    if (auto reason = ImageMount::skipReason(ImageMount::Kind::exfatFuse); !reason.empty()) GTEST_SKIP() << reason;
    DiagnosticVolume volume;
    ASSERT_TRUE(volume.ready());
    // The failed cleanup is expected inside the returned report; an exception escaping from run
    // would fail the test.
    const Diagnostic::Report report =
        Diagnostic::run(volume.root(), volume.mountRoot(), Diagnostic::Mode::error, Diagnostic::Format::tva,
                        std::make_shared<RefusingRemovalOwnership>());
    EXPECT_FALSE(report.passed);
    EXPECT_TRUE(report.cleanupAttempted);
    EXPECT_FALSE(report.cleanupSucceeded);
    EXPECT_EQ(report.cleanupPOSIXCode, EPERM);
    // The origin stays the creation's own failure.
    EXPECT_EQ(report.origin, "posix");
    // Two failures happened, EIO in the copy and then EPERM in the cleanup. The later one must not
    // overwrite the earlier one.
    EXPECT_EQ(report.originPOSIXCode, EIO);
    // The removal threw before deleting anything, so the partial copy is still in its place and
    // the report has to say so.
    EXPECT_EQ(report.finalEntryPresent, true);
    // EPERM is 1 on Linux. The search is for a substring and would also accept a code such as 13;
    // the exact value is pinned by the cleanupPOSIXCode check above.
    EXPECT_NE(report.json().find("\"cleanupPOSIXCode\":1"), std::string::npos) << report.json();
}

TEST(ExFATCopyDiagnostic, RootsThatAreRefused) {
    // Folders under /dev/shm are on tmpfs, so these cases need no exFAT mount and no skip.
    testing::TemporaryFolder shm("/dev/shm/tessarine-diagnostic-XXXXXX");
    const std::string root = shm.file("TVM-ExFAT-Diagnostic.tmpfs");
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    auto owner = std::make_shared<RecordingOwnership>();
    // For a folder /dev/shm/tessarine-diagnostic-ab this gives /dev/shm, and volumeRoot below
    // spells the same folder again from that parent and the folder's name.
    const std::string mountRoot = std::filesystem::path(shm.path()).parent_path().string();
    const std::string volumeRoot = "/dev/shm/" + std::filesystem::path(shm.path()).filename().string();
    // Looked at from its parent as the mount root, the tmpfs folder is a volume.
    EXPECT_EQ(
        failureOf([&] { Diagnostic::run(root, mountRoot, Diagnostic::Mode::error, Diagnostic::Format::tva, owner); }),
        Diagnostic::Failure::Kind::notExFAT);
    // The name has the right form but no such folder exists.
    EXPECT_EQ(failureOf([&] {
                  Diagnostic::run(volumeRoot + "/TVM-ExFAT-Diagnostic.none", mountRoot, Diagnostic::Mode::error,
                                  Diagnostic::Format::tva, owner);
              }),
              Diagnostic::Failure::Kind::invalidRoot);
    // The link leads to the very folder that gave notExFAT above. Getting invalidRoot here shows
    // that a link is turned down as a root before the file system behind it counts.
    ASSERT_EQ(::symlink(root.c_str(), shm.file("TVM-ExFAT-Diagnostic.link").c_str()), 0);
    EXPECT_EQ(failureOf([&] {
                  Diagnostic::run(shm.file("TVM-ExFAT-Diagnostic.link"), mountRoot, Diagnostic::Mode::error,
                                  Diagnostic::Format::tva, owner);
              }),
              Diagnostic::Failure::Kind::invalidRoot);
    // The bare prefix with nothing after its last dot, a path that is not created here.
    EXPECT_EQ(failureOf([&] {
                  Diagnostic::run(shm.file("TVM-ExFAT-Diagnostic."), mountRoot, Diagnostic::Mode::error,
                                  Diagnostic::Format::tva, owner);
              }),
              Diagnostic::Failure::Kind::invalidRoot);
    // The refusals must come before the diagnostic writes into the root or calls its owner.
    EXPECT_TRUE(namesIn(root).empty());
    EXPECT_TRUE(owner->calls.empty());
    // This has to stay last. The call below repeats the first one with the same arguments and gets
    // backgroundRequired instead of notExFAT, so earlier cases placed after this line would lose
    // their own answers.
    testing::ScopedMainThread mainThread;
    EXPECT_EQ(
        failureOf([&] { Diagnostic::run(root, mountRoot, Diagnostic::Mode::error, Diagnostic::Format::tva, owner); }),
        Diagnostic::Failure::Kind::backgroundRequired);
}

TEST(ExFATCopyDiagnostic, TheTestFileIsTheGeneratorsStream) {
    const std::vector<uint8_t> bytes = Diagnostic::testFileContents();
    // 2200000 bytes are 1048576 plus 1151424, so the contents are longer than the 1 MiB at which
    // the injected failures stop.
    ASSERT_EQ(bytes.size(), 2200000u);
    // Only the first eight bytes are pinned, which is enough to notice a generator that starts
    // differently. The extra parentheses around the expected vector keep the commas in its braces
    // from splitting the macro's arguments.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8),
              (std::vector<uint8_t>{0x3d, 0x8e, 0x9f, 0x3d, 0x79, 0x04, 0x76, 0xbc}));
}

}  // namespace
}  // namespace tessarine
