// The shipped executable in lifecycle owner mode, started by this test as
// the application would start it: the identity it is given must be its live
// parent's, and with no session record left it answers READY and leaves as
// soon as its input ends, without taking the session's lock.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/values/base64.h"
#include "platform/random/random_uuid.h"
#include "registry/hand_over_records.h"
#include "tests/app/shell/child_process.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

std::string identityArgument(const SectorProbeWorkerIdentity& identity) {
    const std::string json = identity.encode();
    return base64Encode(std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
}

}  // namespace

TEST(ShippedNativeLifecycleOwner, AnswersItsParentAndLeavesAtOnceWithoutARecord) {
    testing::TemporaryFolder data;
    const Uuid request = randomUuid();
    testing::ChildOptions options;
    options.environment["XDG_DATA_HOME"] = data.path();

    const SectorProbeWorkerIdentity parent = SectorProbeWorkerIdentity::forCurrentProcess();
    SectorProbeWorkerIdentity stranger = parent;
    stranger.startedMicroseconds += 1;
    struct Row {
        const char* name;
        SectorProbeWorkerIdentity identity;
        std::string standardOutput;
        std::string standardError;
        int status;
    } rows[] = {
        {"its parent, input at its end", parent, "READY\n", "", 0},
        {"an identity its parent does not have", stranger, "",
         "Native lifecycle owner stopped: domain=NSPOSIXErrorDomain code=" + std::to_string(ESTALE) + "; no force\n",
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const testing::ChildRun run = testing::runChild(
            TESSARINE_MOUNT_EXE, {"--retire-native-tvc", request.text(), identityArgument(row.identity)}, options);
        EXPECT_EQ(run.standardOutput, row.standardOutput);
        EXPECT_EQ(run.standardError, row.standardError);
        EXPECT_EQ(run.status, row.status);
    }
    // The lock is never taken for a session that needs nothing.
    const std::string sessions = data.path() + "/com.ombrix.tessarinemount/NativeTVCSessions";
    EXPECT_FALSE(std::filesystem::exists(sessions + "/" + request.text() + ".lock"));
}

}  // namespace tessarine
