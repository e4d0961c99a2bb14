/*
 * Runs one keychain registry port against an in-memory item store that stands in for the keychain.
 * Items are written straight into the store under their service and account, read back through the
 * port, and the store is then checked for what is left. The steps share that store, so their order
 * matters: the mount token written first must outlive the refusals and be gone by the final sweep.
 */
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "fsextension/registry_port.h"
#include "platform/fskit/fs_log.h"
#include "platform/log/unified_log.h"
#include "platform/random/random_uuid.h"
#include "registry/credential_envelope.h"
#include "registry/hand_over_services.h"
#include "tests/support/fs_log_decisions.h"
#include "tests/support/memory_keychain_items.h"
#include "tests/support/scoped_keychain_value.h"
#include "tests/support/unified_log_capture.h"

namespace tessarine {
namespace {

std::vector<uint8_t> portBytes(std::string_view text) { return {text.begin(), text.end()}; }

// The full edition refuses a password in the mount options as the reader does,
// and the port hands the container's records over by value and spends them.
TEST(RegistryPort, ContainerCredentialsThroughThePort) {
    ::setenv("TESSARINEFS_FILE_LOG", "0", 1);
    fskit::forgetFsLogDecisions();
    auto items = std::make_shared<MemoryKeychainItems>();
    ScopedKeychainValue scope(items);
    const auto port = makeKeychainRegistryPort();

    items->storage[std::string(handover::kMountTokenService)]["t"] = portBytes("from token");
    {
        UnifiedLogCapture capture;
        EXPECT_FALSE(port->resolveMountPassword({{"password", "hunter2"}}));
        // A valid token beside the password does not rescue the request, and the refusal must not
        // spend it: the same token still resolves below.
        EXPECT_FALSE(port->resolveMountPassword({{"pass", "hunter2"}, {"token", "t"}}));
        const auto lines = capture.messages("fs");
        // One line for each refused call, and neither may repeat the password.
        ASSERT_EQ(lines.size(), 2u);
        for (const auto& line : lines) {
            EXPECT_NE(line.find("refused"), std::string::npos) << line;
            EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(port->resolveMountPassword({{"token", "t"}}), "from token");
    // The first call used the token up.
    EXPECT_FALSE(port->resolveMountPassword({{"token", "t"}}));

    const Uuid storage = randomUuid();
    // Two keys are in play: the registration lies under the storage's id, the credentials under
    // the token written inside that registration.
    const std::string token = randomUuid().text();
    const ContainerRegistration registration{"Vault", "", token, 1};
    const std::vector<std::vector<uint8_t>> keyFiles{std::vector<uint8_t>(20, 7)};
    const auto envelope = SectorProbeCredentialEnvelope::encodeCredentials(portBytes("pw"), keyFiles, std::nullopt);
    items->storage[std::string(handover::kContainerService)][storage.text()] = portBytes(registration.encode());
    items->storage[std::string(handover::kFileCredentialService)][token] = envelope;
    items->storage[std::string(handover::kReaderFileSourceService)][storage.text()] = portBytes("capability");

    const auto found = port->loadContainerRegistration(storage);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, registration);
    EXPECT_EQ(port->loadContainerFileCredentials(storage, *found), envelope);
    port->removeContainerRegistration(storage);
    // Covers the mount token's service too, emptied by the resolve above.
    for (const auto& [service, accounts] : items->storage) EXPECT_TRUE(accounts.empty()) << service;
}

}  // namespace
}  // namespace tessarine
