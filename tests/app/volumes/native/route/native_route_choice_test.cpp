#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/volumes/native/native_route_texts.h"
#include "engine/interface/errors/storage_error.h"
#include "engine/interface/errors/tvc_sector_failure.h"
#include "engine/session/storage_session.h"
#include "tests/app/shell/child_process.h"
#include "tests/app/volumes/local_mount_route_fixture.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using namespace testing;

constexpr const char* kChoicePassword = "choice pw";

// The engine's own password check: the kind of StorageError it throws, none
// when the file route can serve the container.
std::optional<StorageError::Kind> fileRouteRefusal(const std::string& container) {
    try {
        StorageSession session(container, kChoicePassword, true);
        session.close();
    } catch (const StorageError& error) {
        return error.kind();
    }
    return std::nullopt;
}

// A container of `fileSystem` holding `tree`, made by the fixture tool.
::testing::AssertionResult makeChoiceContainer(const std::string& fileSystem, const std::string& tree,
                                               const std::string& container) {
    ChildOptions options;
    options.environment["TVM_PASSWORD"] = kChoicePassword;
    const ChildRun made =
        runChild(TESSARINE_FIXTURE_EXE, {"container", "--fs", fileSystem, "--from", tree, container}, options);
    if (made.status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << made.standardError;
}

// Only a container whose inner file system the file route cannot serve is
// handed to the native open; the check is the real engine's on containers
// that the fixture tool makes.
TEST(NativeRouteChoice, OnlyWhatTheFileRouteCannotServeReachesTheNativeOpen) {
    for (const char* tool : {"/usr/sbin/mkfs.ext4", "/usr/bin/mcopy", "/usr/sbin/mkfs.fat"}) {
        if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
    }
    TemporaryFolder folder("/tmp/tessarine-route-choice-XXXXXX");
    ASSERT_FALSE(folder.path().empty());
    std::filesystem::create_directories(folder.file("tree"));
    std::ofstream(folder.file("tree/note.txt")) << "native or not\n";

    struct Row {
        const char* fileSystem;
        bool native;
    };
    for (const Row& row : {Row{"ext4", true}, Row{"fat32", false}}) {
        SCOPED_TRACE(row.fileSystem);
        const std::string container = folder.file(std::string(row.fileSystem) + ".tvc");
        ASSERT_TRUE(makeChoiceContainer(row.fileSystem, folder.file("tree"), container));
        EXPECT_EQ(fileRouteRefusal(container),
                  row.native ? std::optional(StorageError::Kind::fileSystemOpenFailed) : std::nullopt);

        std::vector<std::string> nativeOpens;
        auto native = [&nativeOpens](VolumeManager&,
                                     LocalMountAttempt& attempt) -> QCoro::Task<std::optional<MountedVolume>> {
            nativeOpens.push_back(attempt.containerPath);
            co_return std::nullopt;
        };
        RouteFixture route({.path = container, .openNativeSession = native});
        // The engine checks the password; the source stays the vetted one.
        route.fake().bindEngine();
        route.fake().sourceAccess.setDefaultValue(vettedSource(container));
        route.attempt.request.password = kChoicePassword;
        route.attempt.request.readOnly = true;
        route.attempt.effectiveReadOnly = true;
        route.attempt.routeReadOnly = true;
        const auto outcome = route.run();

        EXPECT_EQ(route.fake().count("verifyPassword"), 1u);
        EXPECT_EQ(nativeOpens, row.native ? std::vector<std::string>{container} : std::vector<std::string>{});
        // Declined by the native route, the file route's refusal is reported;
        // the file route mounts the other.
        EXPECT_EQ(outcome.volume.has_value(), !row.native) << routeErrorText(outcome.error);
    }
}

// A container the file route unlocks but cannot serve, whose layout the
// native route refuses as well, is damaged: the file route's reason, which
// names the storage, is reported. Any other native failure is reported as
// it is.
TEST(NativeRouteChoice, ANativeLayoutRefusalReportsTheFileRoutesReason) {
    if (::access("/usr/sbin/mkfs.ext4", X_OK) != 0) GTEST_SKIP() << "mkfs.ext4 is missing";
    TemporaryFolder folder("/tmp/tessarine-route-layout-XXXXXX");
    ASSERT_FALSE(folder.path().empty());
    std::filesystem::create_directories(folder.file("tree"));
    const std::string container = folder.file("Layout.tvc");
    ASSERT_TRUE(makeChoiceContainer("ext4", folder.file("tree"), container));

    struct Row {
        const char* name;
        std::exception_ptr nativeFailure;
        std::string reported;
    };
    const Row rows[] = {
        {"layout refused", std::make_exception_ptr(TVCSectorFailure({4, 1})), "its file system could not be opened"},
        {"main volume expected", std::make_exception_ptr(TVCSectorFailure({4, 3})), "domain=4 code=3"},
        // A system error of the native route in words, never the code's name.
        {"transport failed", std::make_exception_ptr(PlatformError::posix(EIO)), nativeMountFailureReason(EIO)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto native = [&row](VolumeManager&, LocalMountAttempt&) -> QCoro::Task<std::optional<MountedVolume>> {
            std::rethrow_exception(row.nativeFailure);
            co_return std::nullopt;
        };
        RouteFixture route({.path = container, .openNativeSession = native});
        route.fake().bindEngine();
        route.fake().sourceAccess.setDefaultValue(vettedSource(container));
        route.attempt.request.password = kChoicePassword;
        route.attempt.routeReadOnly = route.attempt.effectiveReadOnly = route.attempt.request.readOnly = true;
        const auto outcome = route.run();
        ASSERT_FALSE(outcome.volume.has_value());
        EXPECT_NE(routeErrorText(outcome.error).find(row.reported), std::string::npos) << routeErrorText(outcome.error);
    }
}

}  // namespace
}  // namespace tessarine
