/*
 * Starts a control server on scripted preferences and checks the status it reports and its refusal
 * of a second start. ServerRun joins the server to a preference store, a preparation callback with
 * a fixed answer and a mount handler that replies at once, and keeps the socket and state paths
 * inside a temporary folder. The test takes each table row through a fresh server: start, read the
 * status, start again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "guard/control/control_server.h"
#include "guard/control/storage_guard_control_failure.h"
#include "tests/support/interface_support.h"

namespace tessarine {
namespace {

// A preference store that answers what the test says: a value, or the
// failure of a stored value that is not a flag.
class ScriptedPreferences final : public StorageGuardPreferenceStore {
public:
    explicit ScriptedPreferences(std::optional<bool> stored) : stored_(stored) {}
    bool read() override {
        if (!stored_) throw StorageGuardControlError(StorageGuardControlFailure::malformedPreference);
        return *stored_;
    }
    void write(bool enabled) override { stored_ = enabled; }

private:
    std::optional<bool> stored_;
};

struct ServerRun {
    explicit ServerRun(std::optional<bool> stored, bool preparation = true)
        : server(
              std::make_unique<ScriptedPreferences>(stored), [preparation](bool) { return preparation; },
              [](const auto&, uint32_t, int32_t, const Uuid& instance, auto, auto reply) {
                  reply(StorageGuardMountReply{instance, std::nullopt, false});
              }) {
        ::chmod(folder.path().c_str(), 0755);
        configuration.socketPath = folder.file("run/control.sock");
        configuration.stateDirectory = folder.file("state");
    }
    // Declared before the server, so it is destroyed after it and outlives everything the server
    // does with the paths inside.
    testing::TemporaryFolder folder;
    StorageGuardControlConfiguration configuration;
    StorageGuardControlServer server;
};

TEST(GuardControlServerStart, PreferenceOutcomesAndASecondStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "the control server starts as root only";
    struct Row {
        const char* name;
        std::optional<bool> stored;
        bool preparation;
        std::optional<bool> desired;
        StorageGuardReadiness readiness;
    };
    // Row two makes read() throw, so start still succeeds but the desired value stays empty. Row
    // three keeps its stored true as the desired value although the failed preparation leaves the
    // policy unapplied.
    for (const Row& row : {
             Row{"no preference reads off", false, true, false, StorageGuardReadiness::backendUnavailable},
             Row{"a stored number", std::nullopt, true, std::nullopt, StorageGuardReadiness::preferencesUnavailable},
             Row{"preparation fails", true, false, true, StorageGuardReadiness::policyNotApplied},
         }) {
        ServerRun run(row.stored, row.preparation);
        std::string reason;
        ASSERT_TRUE(run.server.start(run.configuration, reason)) << row.name << ": " << reason;
        const auto status = run.server.currentStatus();
        EXPECT_EQ(status.desiredEnabled, row.desired) << row.name;
        EXPECT_EQ(status.readiness, row.readiness) << row.name;
        EXPECT_FALSE(run.server.start(run.configuration, reason)) << row.name;
        EXPECT_EQ(reason, "already started");
    }
}

}  // namespace
}  // namespace tessarine
