// The registration steps of a native close with the application's own
// operations: the registry's claimant check, re-arm and close over a
// hand-over store of the test's own, and the volume manager's write-failure
// notice and checkpoint.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <future>

#include "app/volumes/system/live_native_registration.h"
#include "app/volumes/volume_manager.h"
#include "platform/random/random_uuid.h"
#include "registry/hand_over_services.h"
#include "tests/app/records/records_test_support.h"
#include "tests/app/volumes/native/fake_native_owner.h"
#include "tests/support/fake_system.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/thrown_error_code.h"

namespace tessarine::testing {
namespace {

// Walks one registration through retirement, repeated once, and then finalisation, looking at the
// store, the notices and the checkpoints after the steps. Retirement has to be repeatable without
// telling the user twice.
TEST(LiveNativeRegistration, RetiresAClosedHandOverAnnouncesItsWriteFailureOnceAndFinalisesIt) {
    recordstest::ScopedRecordsStore store(recordstest::StoreKind::memory);
    FakeSystem fake;
    // The failure is reported on every request, so a single notice shows that the repeat was
    // suppressed and not that the failure had gone away.
    fake.nativeWriteFailure.setDefaultValue(std::optional<int32_t>(EIO));
    fake.nativeCheckpoint.setDefault([](std::string, Uuid) {});
    TemporaryFolder folder;
    VolumeManager::Environment environment;
    environment.clock = &fake.clock;
    environment.neighbours = fake.neighbours();
    environment.defaults.emplace(std::filesystem::path(folder.file("defaults.json")));
    std::vector<ImportantNotificationEvent> notices;
    VolumeManager manager(
        fake.system(), [&](const ImportantNotificationEvent& event) { notices.push_back(event); },
        std::move(environment));

    SectorProbeRegistration registration = nativeRegistrationFor(randomUuid());
    registration.owner = uint32_t(::getuid());
    // Created a second ago and valid for 300 seconds from then, so it has begun and does not run
    // out during the test.
    registration.createdAt = ReferenceDate::now().adding(-1);
    registration.expiresAt = registration.createdAt.adding(300);
    const std::string request = registration.requestID.text();
    // The store is read on a thread of its own while this one waits, as with the writes below.
    auto stored = [&](std::string_view service) {
        return std::async(std::launch::async, [&] { return store.items().exists(service, request).value(); }).get();
    };
    // The extension closed its claim; the application still holds the intent.
    std::async(std::launch::async, [&] {
        store.items().add(handover::kClosedService, request, recordstest::bytesOf(registration.encode()));
        store.items().add(handover::kIntentService, request, recordstest::bytesOf(registration.encode()));
    }).get();

    LiveNativeRegistrationOperations operations(manager);
    const StorageURL container = StorageURL::fileURL("/srv/Work.tvc");
    // The second pass finds the intent already gone and must still succeed.
    for (int retirement = 0; retirement < 2; ++retirement)
        EXPECT_EQ(testing::errorCodeOf(outcomeOf(retireNativeRegistration(operations, container, registration))), 0);
    ASSERT_EQ(notices.size(), 1u);
    // The name shown is the container's file name without folder or extension: /srv/Work.tvc gives
    // Work.
    EXPECT_EQ(notices[0].storageName, "Work");
    // Retirement removes the application's intent but leaves the closed claim, which stays until
    // finalisation removes it below.
    EXPECT_FALSE(stored(handover::kIntentService));
    EXPECT_TRUE(stored(handover::kClosedService));

    EXPECT_EQ(testing::errorCodeOf(outcomeOf(finalizeNativeRegistration(operations, registration))), 0);
    EXPECT_FALSE(stored(handover::kClosedService));
    std::vector<std::string> stages;
    for (const FakeCall& call : fake.calls())
        if (call.member == "nativeCheckpoint") stages.push_back(call.arguments.at(0));
    // Unlike the notice, the checkpoint is reached on both retirements, so its stage appears twice
    // before the single finalisation.
    EXPECT_EQ(stages,
              (std::vector<std::string>{"registration-retired", "registration-retired", "registration-finalized"}));
}

}  // namespace
}  // namespace tessarine::testing
