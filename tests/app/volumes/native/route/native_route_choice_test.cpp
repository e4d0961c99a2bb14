#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/interface/errors/storage_error.h"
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
        ChildOptions options;
        options.environment["TVM_PASSWORD"] = kChoicePassword;
        const ChildRun made =
            runChild(TESSARINE_FIXTURE_EXE,
                     {"container", "--fs", row.fileSystem, "--from", folder.file("tree"), container}, options);
        ASSERT_EQ(made.status, 0) << made.standardError;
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

}  // namespace
}  // namespace tessarine
