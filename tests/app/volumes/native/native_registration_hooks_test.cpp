// The registration steps of a native close, in a session driven by the
// recording owner: retirement against a claimant that is alive and then gone,
// the write-failure notice through the volume manager, finalisation refused
// while the credential is still in the hand-over store, and the recovery of a
// registration from its intent record.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>

#include "app/volumes/native/native_registration_hooks.h"
#include "platform/random/random_uuid.h"
#include "registry/hand_over_services.h"
#include "tests/app/records/records_test_support.h"
#include "tests/app/volumes/native/fake_native_owner.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/native_disk_fixtures.h"
#include "tests/support/thrown_error_code.h"

namespace tessarine::testing {
namespace {

// The close steps take the storage's name from this path: "/srv/Work.tvc" becomes "Work", the text
// expected in the recorded report and in the user's notice.
const StorageURL kWorkContainer = StorageURL::fileURL("/srv/Work.tvc");

// A registration the registry's checks accept for this user now.
NativeRegistration currentRegistration(const Uuid& requestID) {
    // The registration starts one second in the past, so it is already valid when checked, and
    // ends 300 seconds after that start, which leaves a test about 299 seconds. The owner must be
    // the user running the test.
    NativeRegistration registration = nativeRegistrationFor(requestID);
    registration.owner = uint32_t(::getuid());
    registration.createdAt = ReferenceDate::now().adding(-1);
    registration.expiresAt = registration.createdAt.adding(300);
    return registration;
}

// The registration steps over closures a bench sets; one left empty is the
// live registry's (no notice, no checkpoint).
struct RegistrationScripts {
    std::function<QCoro::Task<void>(NativeRegistration, std::string)> reportWriteFailure;
    std::function<QCoro::Task<void>(std::string, Uuid)> checkpoint;
    std::function<bool(NativeRegistration)> retireExitedClaimant;
    std::function<void(NativeRegistration)> rearm;
    std::function<void(NativeRegistration)> close;
};

class ScriptedRegistration final : public RegistryNativeRegistration {
public:
    // Keeps a reference and no copy, so a closure replaced after construction takes effect at the
    // next call. The scripts must outlive this object.
    explicit ScriptedRegistration(RegistrationScripts& scripts) : s_(scripts) {}

    Task<void> reportWriteFailure(NativeRegistration registration, std::string name) override {
        if (!s_.reportWriteFailure) return RegistryNativeRegistration::reportWriteFailure(registration, name);
        return s_.reportWriteFailure(std::move(registration), std::move(name));
    }
    Task<void> checkpoint(std::string stage, Uuid requestID) override {
        if (!s_.checkpoint) return RegistryNativeRegistration::checkpoint(stage, requestID);
        return s_.checkpoint(std::move(stage), requestID);
    }
    // True means the claimant is gone and retirement may go on; false makes retirement fail with
    // EBUSY.
    bool retireExitedClaimant(NativeRegistration registration) override {
        if (!s_.retireExitedClaimant) return RegistryNativeRegistration::retireExitedClaimant(registration);
        return s_.retireExitedClaimant(std::move(registration));
    }
    void rearm(NativeRegistration registration) override {
        if (!s_.rearm) return RegistryNativeRegistration::rearm(registration);
        s_.rearm(std::move(registration));
    }
    void close(NativeRegistration registration) override {
        if (!s_.close) return RegistryNativeRegistration::close(registration);
        s_.close(std::move(registration));
    }

private:
    RegistrationScripts& s_;
};

// The recording owner, with the registration steps bound to the code under
// test; what the registry is asked is recorded in `owner.calls` too.
struct RegistrationBench {
    FakeNativeOwner owner{{.finalize = true}};
    // Declared before `operations`, which refers to it, and so destroyed after it.
    RegistrationScripts scripts;
    ScriptedRegistration operations{scripts};
    NativeRegistration registration = currentRegistration(randomUuid());
    bool claimantAlive = false;
    std::vector<std::string> stages;

    // These closures hold `this`, so a bench must stay where it was built: a copy or a moved one
    // would still act on the old object. They read claimantAlive when called, which lets a test
    // change it between two closes.
    RegistrationBench() {
        scripts.retireExitedClaimant = [this](NativeRegistration) { return !claimantAlive; };
        scripts.rearm = [this](NativeRegistration) { owner.calls.push_back("rearm"); };
        scripts.close = [this](NativeRegistration) { owner.calls.push_back("close"); };
        scripts.reportWriteFailure = [this](NativeRegistration, std::string name) -> QCoro::Task<void> {
            owner.calls.push_back("report " + name);
            co_return;
        };
        scripts.checkpoint = [this](std::string stage, Uuid) -> QCoro::Task<void> {
            stages.push_back(stage);
            co_return;
        };
    }

    // Opens a session on the recording owner's hooks, with three of them replaced: registration
    // hands out the bench's own record, while retirement and finalisation run the real functions
    // over `operations`. The hooks point into the bench, so it must outlive the session.
    std::unique_ptr<NativeSession> mounted() {
        NativeSessionHookScripts hooks = owner.scripts();
        hooks.registerSource = [this](std::string, Uuid) -> QCoro::Task<NativeRegistration> {
            // A copy: co_return may move from what it names.
            NativeRegistration published = registration;
            co_return published;
        };
        hooks.retireRegistration = [this](NativeRegistration r) {
            return retireNativeRegistration(operations, kWorkContainer, std::move(r));
        };
        hooks.finalizeRegistration = [this](NativeRegistration r) {
            return finalizeNativeRegistration(operations, std::move(r));
        };
        // The session gets the registration's own request ID, so the record and the session name
        // the same request.
        auto session = std::make_unique<NativeSession>(
            kWorkContainer, registration.requestID,
            std::make_unique<ScriptedNativeSessionHooks<NativeRegistration>>(std::move(hooks)));
        // The open is waited for to its end, so the caller gets a session that is ready to close.
        QCoro::waitFor(session->open("secret", false));
        return session;
    }
};

TEST(NativeRegistrationHooks, ALiveClaimantFailsRetirementUntilItHasExited) {
    RegistrationBench bench;
    auto session = bench.mounted();
    bench.claimantAlive = true;
    // Marks where the log of records stands, so that the phases compared below are those of this
    // close and not of the open.
    const size_t records = bench.owner.persisted.size();
    // The image and the service are already closed when retirement fails, and the session ends in
    // cleanupPending. The registration stays in the snapshot, since the next close needs it to try
    // again, and no checkpoint is reached.
    EXPECT_EQ(testing::errorCodeOf(outcomeOf(session->close(false))), EBUSY);
    EXPECT_EQ(bench.owner.persistedPhasesSince(records),
              (std::vector<std::string>{"closingImage", "closingService", "retiringContext", "cleanupPending"}));
    EXPECT_EQ(session->snapshot().registration, bench.registration);
    EXPECT_TRUE(bench.stages.empty());

    bench.claimantAlive = false;
    const size_t calls = bench.owner.calls.size();
    EXPECT_EQ(testing::errorCodeOf(outcomeOf(session->close(false))), 0);
    const std::vector<std::string> operations = bench.owner.operationsSince(calls);
    // The last four steps show the order that matters: retirement reports and re-arms, then the
    // source is released, and the registration is closed after that. Taking `end() - 4` needs at
    // least four recorded operations.
    EXPECT_EQ(std::vector<std::string>(operations.end() - 4, operations.end()),
              (std::vector<std::string>{"report Work", "rearm", "releaseSource", "close"}));
    EXPECT_EQ(session->snapshot().phase, NativePhase::closed);
    // Retirement moves the registration to retiredRegistration and finalisation clears that, so
    // after a full close both are empty.
    EXPECT_FALSE(session->snapshot().registration);
    EXPECT_FALSE(session->snapshot().retiredRegistration);
    // Two closes ran, but each stage appears once, because the first one failed before its
    // checkpoint.
    EXPECT_EQ(bench.stages, (std::vector<std::string>{"registration-retired", "registration-finalized"}));
}

// Just the last extension goes, so "Work.backup.tvc" keeps ".backup". A leading dot belongs to the
// name and starts no extension, which leaves ".tvc" whole.
TEST(NativeRegistrationHooks, StorageNamesLoseOnlyTheExtension) {
    const struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"/srv/Work.tvc", "Work"},
        {"/srv/Work.backup.tvc", "Work.backup"},
        {"/srv/Work", "Work"},
        {"/srv/.tvc", ".tvc"},
    };
    for (const auto& c : cases) EXPECT_EQ(nativeStorageName(StorageURL::fileURL(c.path)), c.name) << c.path;
}

TEST(NativeRegistrationHooks, AWriteFailureIsAnnouncedOnceUnderTheContainersName) {
    FakeSystem fake;
    VolumeTestFolder folder;
    // The write failure is the standing answer and does not go away after one query. A single
    // notice at the end therefore comes from the code remembering that it announced it.
    fake.nativeWriteFailure.setDefaultValue(std::optional<int32_t>(EIO));
    std::vector<ImportantNotificationEvent> notices;
    VolumeManager::Environment environment;
    environment.clock = &fake.clock;
    environment.neighbours = fake.neighbours();
    // The defaults go to a file in the test's own folder, which keeps the announcement state apart
    // from the user's settings.
    environment.defaults.emplace(std::filesystem::path(folder.path()) / "defaults.json");
    VolumeManager manager(
        fake.system(), [&](const ImportantNotificationEvent& event) { notices.push_back(event); },
        std::move(environment));

    RegistrationBench bench;
    // Sends the report through a real volume manager in place of the recorded call, so the notice
    // itself can be checked.
    bench.scripts.reportWriteFailure = [&manager](NativeRegistration r, std::string name) {
        return manager.reportNativeWriteFailure(std::move(r), std::move(name));
    };
    // The first re-arm fails after the notice; the retried retirement
    // completes without a second one.
    int rearms = 0;
    bench.scripts.rearm = [&rearms](NativeRegistration) {
        if (++rearms == 1) throw PlatformError::posix(EBUSY);
    };
    // The same registration is retired twice: the first run ends with the re-arm's EBUSY, the
    // second with 0.
    for (int expected : {EBUSY, 0})
        EXPECT_EQ(testing::errorCodeOf(
                      outcomeOf(retireNativeRegistration(bench.operations, kWorkContainer, bench.registration))),
                  expected);
    EXPECT_EQ(rearms, 2);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].storageName, "Work");
    EXPECT_EQ(notices[0].requestID, bench.registration.requestID);
    // The checkpoint follows the re-arm, so the failed first run left no stage behind and the list
    // holds one entry.
    EXPECT_EQ(bench.stages, std::vector<std::string>{"registration-retired"});
}

TEST(NativeRegistrationHooks, FinalisationWaitsForTheCredentialAndKeepsTheRetiredRegistration) {
    recordstest::ScopedRecordsStore store(recordstest::StoreKind::memory);
    RegistrationBench bench;
    // Emptying the closure lets the registry's own close run, which looks into the records store
    // set up here.
    bench.scripts.close = nullptr;
    const std::string request = bench.registration.requestID.text();
    // Both records are filed under the request ID. The credential is what holds finalisation back;
    // the closed record is what finalisation has to remove.
    offMainThread([&] {
        store.items().add(handover::kCredentialService, request, recordstest::bytesOf("envelope"));
        store.items().add(handover::kClosedService, request, recordstest::bytesOf(bench.registration.encode()));
    });
    auto session = bench.mounted();
    // The close reports EBUSY although the phase is already closed: what is left over is the
    // registration, not the volume. It is kept in the snapshot and in the last persisted record,
    // so a later close can find it.
    EXPECT_EQ(testing::errorCodeOf(outcomeOf(session->close(false))), EBUSY);
    EXPECT_EQ(session->snapshot().phase, NativePhase::closed);
    EXPECT_EQ(session->snapshot().retiredRegistration, bench.registration);
    EXPECT_EQ(bench.owner.persisted.back().retiredRegistration, bench.registration);
    EXPECT_EQ(bench.stages, std::vector<std::string>{"registration-retired"});

    // Once the extension took the credential, a later close finalises.
    offMainThread([&] { store.items().remove(handover::kCredentialService, request); });
    // Closing a closed session again takes up the finalisation that was left. Retirement is not
    // repeated, as its stage still appears once below.
    EXPECT_EQ(testing::errorCodeOf(outcomeOf(session->close(false))), 0);
    EXPECT_FALSE(session->snapshot().retiredRegistration);
    EXPECT_FALSE(bench.owner.persisted.back().retiredRegistration);
    // The closed record is gone from the store as well, so nothing of the request is left under
    // that service.
    EXPECT_FALSE(offMainThread([&] { return store.items().exists(handover::kClosedService, request).value(); }));
    EXPECT_EQ(bench.stages, (std::vector<std::string>{"registration-retired", "registration-finalized"}));
}

TEST(NativeRegistrationHooks, RecoveryReadsTheIntentRecordOfTheRequest) {
    recordstest::ScopedRecordsStore store(recordstest::StoreKind::memory);
    RegistryNativeRegistration operations;
    // The same registration is stored under two keys. Under its own it is valid; under `other` the
    // request ID inside does not match the key, which must give ESTALE and not somebody else's
    // registration.
    const NativeRegistration recorded = currentRegistration(randomUuid());
    const Uuid other = randomUuid();
    offMainThread([&] {
        store.items().add(handover::kIntentService, recorded.requestID.text(), recordstest::bytesOf(recorded.encode()));
        // An intent record filed under another request is not that request's.
        store.items().add(handover::kIntentService, other.text(), recordstest::bytesOf(recorded.encode()));
    });
    // An absent record is an ordinary answer, error 0 with no registration, and differs from a
    // record that is present but wrong.
    const struct {
        const char* name;
        Uuid request;
        int error;
        std::optional<NativeRegistration> registration;
    } cases[] = {
        {"recorded", recorded.requestID, 0, recorded},
        {"no intent", randomUuid(), 0, std::nullopt},
        {"another request's", other, ESTALE, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each case, so a registration found earlier cannot stand in for this one. When
        // recovery throws, the assignment is not reached and it stays empty.
        std::optional<NativeRegistration> found;
        auto recovering = [&]() -> QCoro::Task<void> {
            QCoro::Task<std::optional<NativeRegistration>> task = recoverNativeRegistration(operations, c.request);
            found = co_await std::move(task);
        };
        EXPECT_EQ(testing::errorCodeOf(outcomeOf(recovering())), c.error);
        EXPECT_EQ(found, c.registration);
    }
}

}  // namespace
}  // namespace tessarine::testing
