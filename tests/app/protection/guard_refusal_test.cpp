// Why the client will not reach a protection service, in the words the
// command line and the setup checklist show.

#include <gtest/gtest.h>

#include "app/protection/storage_guard_client.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

TEST(StorageGuardRefusal, NamesTheTrustedServiceOrTheSilentSocket) {
    testing::TemporaryFolder folder;
    StorageGuardClientEndpoint endpoint;
    endpoint.socketPath = folder.file("control.sock");
    const struct {
        std::string executable;
        bool refused;
        std::string text;
    } rows[] = {
        // Not beside this program, not installed: the client trusts none.
        {folder.file("tessarine-guard"), true,
         "This tessarine-mount trusts only the protection service " + folder.file("tessarine-guard") +
             ", which is missing or not root\u2019s own: install Tessarine Mount (cmake --install), start the "
             "build\u2019s "
             "application with scripts/run --app, or name the service with TESSARINE_GUARD_EXE."},
        // A binary only root can change, and nothing at the socket.
        {"/usr/bin/true", false,
         "No protection service answers at " + endpoint.socketPath +
             ". An administrator starts /usr/bin/true (systemctl enable --now tessarine-guard.service, or sudo "
             "scripts/run --app in a build tree)."},
    };
    for (const auto& row : rows) {
        endpoint.serviceExecutable = row.executable;
        EXPECT_EQ(storageGuardRefusal(endpoint).has_value(), row.refused) << row.executable;
        EXPECT_EQ(storageGuardUnreachableText(endpoint), row.text);
    }
}

}  // namespace
}  // namespace tessarine
