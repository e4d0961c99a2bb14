// The saved-password model: removal only after the user is verified, over
// fake hooks and over the live store of a test Secret Service.

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include <optional>
#include <string>
#include <vector>

#include "app/settings/device_owner_authentication.h"
#include "app/settings/live_saved_password_settings_hooks.h"
#include "app/settings/saved_password_settings_model.h"
#include "base/errors/cancellation_error.h"
#include "base/errors/platform_error.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/scripted_settings_hooks.h"
#include "tests/support/secret_service_keychain.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

// Drives the saved-password model through scripted hooks that record each authentication reason
// and removal, then through live hooks over a test Secret Service. A removal request goes to
// authentication first; the entry is removed and the list reloaded once that task ends without an
// exception. The recorded removals, the model's entries and its error message together show the
// outcome. Each test reloads the model before it asks for a removal, because the model works on
// the list it has loaded.
const Uuid kVaultID = *Uuid::parse("0F2E4C1A-5B6D-4E7F-8A9B-0C1D2E3F4A5B");
const Uuid kPhotosID = *Uuid::parse("1A2B3C4D-5E6F-4A8B-9C0D-1E2F3A4B5C6D");

// The keychain as a list; authentication answers as told and is recorded.
struct PasswordHooks {
    std::vector<SavedPasswordEntry> stored;
    std::vector<std::string> reasons;
    // Holds the id text for a single removal and the word all for a bulk one, so a test can tell
    // which hook ran.
    std::vector<std::string> removals;
    // Null lets authentication pass; anything else is thrown by the authenticate hook, which is
    // how a test switches between rejected, dismissed and verified.
    std::exception_ptr authenticationFailure;

    void forgetStored(const Uuid& id) {
        // Recorded whether or not an entry matches, so a request for an unknown id still shows.
        removals.push_back(id.text());
        std::erase_if(stored, [&id](const SavedPasswordEntry& entry) { return entry.id == id; });
    }

    // The lambdas keep a pointer to this object, so it must outlive the model. The tests declare
    // the fake before the model, which destroys it after the model.
    std::unique_ptr<SavedPasswordSettingsHooks> hooks() {
        testing::SavedPasswordScripts made;
        // A copy: QCoro's co_return moves from an lvalue it is given.
        made.loadEntries = [this]() -> QCoro::Task<std::vector<SavedPasswordEntry>> {
            co_return std::vector<SavedPasswordEntry>(stored);
        };
        made.authenticate = [this](std::string reason) -> QCoro::Task<void> {
            // Stored before the possible throw, so a refused attempt leaves its reason too.
            reasons.push_back(reason);
            if (authenticationFailure) std::rethrow_exception(authenticationFailure);
            // Without a co_return the lambda would be an ordinary function that returns no task.
            co_return;
        };
        made.forget = [this](Uuid id) -> QCoro::Task<void> {
            forgetStored(id);
            co_return;
        };
        made.forgetAll = [this]() -> QCoro::Task<void> {
            removals.push_back("all");
            stored.clear();
            co_return;
        };
        return std::make_unique<testing::ScriptedSavedPasswordHooks>(std::move(made));
    }
};

TEST(SavedPasswordSettingsModelTest, ForgetAllOfAnEmptyListAsksNothing) {
    PasswordHooks fake;
    SavedPasswordSettingsModel model(fake.hooks());
    QCoro::waitFor(model.reload());
    QCoro::waitFor(model.forgetAll());
    // No recorded reason means the user was not asked to verify a removal that has nothing to
    // remove.
    EXPECT_TRUE(fake.reasons.empty());
    EXPECT_TRUE(fake.removals.empty());
    EXPECT_FALSE(model.isWorking());
}

TEST(SavedPasswordSettingsModelTest, RemovalFollowsTheAuthentication) {
    PasswordHooks fake;
    fake.stored = {{kPhotosID, "Photos", "here"}, {kVaultID, "Vault", "there"}};
    SavedPasswordSettingsModel model(fake.hooks());
    QCoro::waitFor(model.reload());
    ASSERT_EQ(model.entries().size(), 2u);

    // Rejected: its text is shown and nothing is removed.
    fake.authenticationFailure = std::make_exception_ptr(DeviceOwnerAuthenticationError::rejected());
    QCoro::waitFor(model.forget(model.entries()[1]));
    EXPECT_EQ(fake.reasons, std::vector<std::string>{"Remove the saved password for Vault."});
    EXPECT_TRUE(fake.removals.empty());
    EXPECT_EQ(model.errorMessage(), QStringLiteral("The system could not verify the current user."));
    EXPECT_EQ(model.entries().size(), 2u);

    // Dismissed, by the user or by a stop: the earlier text stays.
    for (const std::exception_ptr& cancellation :
         {std::make_exception_ptr(PlatformError(kLocalAuthenticationErrorDomain, kAuthenticationUserCancel)),
          std::make_exception_ptr(CancellationError())}) {
        fake.authenticationFailure = cancellation;
        QCoro::waitFor(model.forgetAll());
        EXPECT_TRUE(fake.removals.empty());
        // This text was set by the rejected attempt above, so the loop depends on that step having
        // run first.
        EXPECT_EQ(model.errorMessage(), QStringLiteral("The system could not verify the current user."));
        EXPECT_FALSE(model.isWorking());
    }
    // The rejected attempt used the Vault wording, so this reason must come from the forgetAll
    // calls in the loop.
    EXPECT_EQ(fake.reasons.back(), "Remove all saved Tessarine storage passwords.");

    // Verified: removed, reloaded, the text cleared.
    fake.authenticationFailure = nullptr;
    QCoro::waitFor(model.forget(model.entries()[1]));
    // The record is not reset between steps, so a single id also shows that the failed attempts
    // added nothing.
    EXPECT_EQ(fake.removals, std::vector<std::string>{kVaultID.text()});
    EXPECT_EQ(model.entries(), (std::vector<SavedPasswordEntry>{{kPhotosID, "Photos", "here"}}));
    EXPECT_EQ(model.errorMessage(), std::nullopt);
}

TEST(SavedPasswordSettingsModelTest, UnavailableAuthenticationShowsItsMessageOrTheFixedText) {
    EXPECT_EQ(DeviceOwnerAuthenticationError::unavailable("No agent.").description(), "No agent.");
    EXPECT_EQ(DeviceOwnerAuthenticationError::unavailable(std::nullopt).description(),
              "User authentication is unavailable.");
    // A rejection is a result to show, not a dismissal, so it must not be swallowed as a
    // cancellation.
    EXPECT_FALSE(isAuthenticationCancellation(std::make_exception_ptr(DeviceOwnerAuthenticationError::rejected())));
    for (const int code : {kAuthenticationUserCancel, kAuthenticationSystemCancel, kAuthenticationAppCancel})
        EXPECT_TRUE(isAuthenticationCancellation(
            std::make_exception_ptr(PlatformError(kLocalAuthenticationErrorDomain, code))));
    // Domain and code both count: this error has the right domain with a code outside the three
    // above, and the next one has a different domain.
    EXPECT_FALSE(
        isAuthenticationCancellation(std::make_exception_ptr(PlatformError(kLocalAuthenticationErrorDomain, -1))));
    EXPECT_FALSE(isAuthenticationCancellation(std::make_exception_ptr(PlatformError(kCocoaErrorDomain, -2))));
}

// The live hooks with a check that always passes.
class PassingCheckHooks : public LiveSavedPasswordSettingsHooks {
public:
    using LiveSavedPasswordSettingsHooks::LiveSavedPasswordSettingsHooks;
    // Replaces the check alone; loading, removal and the change signal remain those of the live
    // hooks.
    QCoro::Task<void> authenticate(std::string) override { co_return; }
};

// The live hooks over a Secret Service of the test's own: removal needs the
// check to pass, and a failed check (here: no pkcheck on PATH) removes nothing.
TEST(SavedPasswordSettingsModelTest, LiveStoreKeepsEverythingWhenTheCheckFails) {
    testing::TestSecretService secrets;
    // Asked before failure(), so that a machine which cannot run the service skips the test
    // instead of failing it.
    if (!secrets.skipReason().empty()) GTEST_SKIP() << secrets.skipReason();
    ASSERT_TRUE(secrets.failure().empty()) << secrets.failure();
    testing::SecretServiceKeychain keychain(secrets);
    SavedPasswordStore::save("first", kVaultID, "Vault", "here");
    SavedPasswordStore::save("second", kPhotosID, "Photos", "there");

    // Both hook sets count into this variable: it must still be 0 after the failed check and 1
    // after the removal that passes.
    int signals = 0;
    SavedPasswordSettingsModel model(
        std::make_unique<LiveSavedPasswordSettingsHooks>([&signals]() -> QCoro::Task<void> {
            ++signals;
            co_return;
        }));
    QCoro::waitFor(model.reload());
    ASSERT_EQ(model.entries().size(), 2u);
    {
        testing::TemporaryFolder empty;
        // The block confines the changed PATH to one forgetAll call. This object is declared after
        // the folder, so it is destroyed first.
        testing::ScopedEnvironment path("PATH", empty.path().c_str());
        QCoro::waitFor(model.forgetAll());
    }
    EXPECT_EQ(model.errorMessage(), QStringLiteral("User authentication is unavailable."));
    EXPECT_EQ(SavedPasswordStore::count(), 2);
    EXPECT_EQ(signals, 0);

    // The same hooks with a check that passes remove and signal.
    SavedPasswordSettingsModel verified(std::make_unique<PassingCheckHooks>([&signals]() -> QCoro::Task<void> {
        ++signals;
        co_return;
    }));
    QCoro::waitFor(verified.reload());
    // The first entry is Photos although Vault was saved first, as the remaining Vault entry below
    // shows; the list does not follow the order of saving.
    QCoro::waitFor(verified.forget(verified.entries().front()));
    EXPECT_EQ(signals, 1);
    EXPECT_EQ(verified.entries(), (std::vector<SavedPasswordEntry>{{kVaultID, "Vault", "here"}}));
    EXPECT_EQ(SavedPasswordStore::count(), 1);
}

}  // namespace
}  // namespace tessarine
