/*
 * Drives the model behind the sheet that changes or adds a storage password, with recording hooks
 * in place of the real password work. A test fills the fields, submits, waits until the model is
 * idle and then looks at the recorded call, the notifications and what is left in the fields. The
 * tests cover input rules, the choice of hook, success, failure and cancellation, and the list of
 * hidden passwords to protect. Holding the hooks back lets a test look at the model while an
 * operation is still running. Confirmation of the hidden passwords is withdrawn by later edits to
 * them, so tests give it after those edits.
 */
#include "app/ui/storagekeys/change_storage_password_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/volumes/container_password_change_error.h"
#include "base/errors/platform_error.h"
#include "engine/interface/errors/storage_error.h"
#include "tests/app/ui/storagekeys/storage_password_test_support.h"

namespace tessarine {
namespace {

using testing::passwordSheetItem;
using testing::RecordingPasswordHooks;
using Operation = StoragePasswordOperation;

// A model together with everything it reports to. Its callbacks capture this, so an instance must
// stay where it was built.
struct ModelUnderTest {
    explicit ModelUnderTest(Operation operation, StorageCreationType type = StorageCreationType::container)
        : model(passwordSheetItem("/tmp/storage.tvc", type), operation, recording.hooks(),
                [this](const ImportantNotificationEvent& event) { events.push_back(event); }) {
        model.onFinish = [this] { ++finished; };
    }
    // Fills the three main fields. This leaves an earlier confirmation of the hidden passwords
    // standing, which the submit test relies on.
    void type(const std::string& current, const std::string& added, const std::string& verify) {
        model.setCurrentPassword(current);
        model.setNewPassword(added);
        model.setVerifyPassword(verify);
    }

    // Declared before the model because the model's initialiser takes its hooks. Members are
    // destroyed in reverse, so the model goes first and the objects its callbacks write to go
    // after it.
    RecordingPasswordHooks recording;
    std::vector<ImportantNotificationEvent> events;
    // Counts onFinish calls. These tests expect one after a cancelled add and none after success
    // or failure.
    int finished = 0;
    ChangeStoragePasswordModel model;
};

TEST(ChangeStoragePasswordModel, InputRulesDifferBetweenChangeAndAdd) {
    // The longest accepted new password for an add, and one byte too many.
    const std::string bytes511(511, 'x'), bytes512(512, 'x');
    const std::string addRule = "Use a new password of 8 to 511 UTF-8 bytes without a NUL character.";
    const std::string sameRule = "The new password must be different from the current password.";
    const std::string mismatch = "The new passwords do not match.";
    struct Case {
        Operation operation;
        StorageCreationType type;
        std::string current, added, verify;
        // Empty when the model shows no message, which does not imply that the input can be
        // submitted.
        std::optional<std::string> message;
        bool submittable;
    };
    const StorageCreationType tvc = StorageCreationType::container, tva = StorageCreationType::archive;
    // Adding demands 8 to 511 bytes, while a change accepts "abc". Only a change forbids reusing
    // the current password. The NUL case passes its length, 3 + 1 + 8 = 12, because a plain
    // literal would end after "new" and fail for being too short instead. An archive allows a
    // change but not an add.
    const std::vector<Case> cases = {
        {Operation::change, tvc, "old", "abc", "abc", std::nullopt, true},
        {Operation::add, tvc, "old", "abc", "abc", addRule, false},
        {Operation::change, tvc, "same-password", "same-password", "same-password", sameRule, false},
        {Operation::add, tvc, "same-password", "same-password", "same-password", std::nullopt, true},
        {Operation::add, tvc, "old", bytes511, bytes511, std::nullopt, true},
        {Operation::add, tvc, "old", bytes512, bytes512, addRule, false},
        {Operation::add, tvc, bytes512, "new-password", "new-password", std::nullopt, false},
        {Operation::change, tvc, bytes512, "new-password", "new-password", std::nullopt, true},
        {Operation::add, tvc, "old", std::string("new\0password", 12), std::string("new\0password", 12), addRule,
         false},
        // Two-byte letters count twice: four of them are 8 bytes.
        {Operation::add, tvc, "old", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
         std::nullopt, true},
        {Operation::add, tva, "old", "new-password", "new-password", std::nullopt, false},
        {Operation::change, tva, "old", "new-password", "new-password", std::nullopt, true},
        {Operation::change, tvc, "old", "new-password", "new-passwort", mismatch, false},
        {Operation::change, tvc, "old", "new-password", "", std::nullopt, false},
        {Operation::change, tvc, "", "new-password", "new-password", std::nullopt, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        ModelUnderTest under(c.operation, c.type);
        under.type(c.current, c.added, c.verify);
        EXPECT_EQ(under.model.validationMessage(), c.message) << "case " << i;
        // Checked apart from the message because four cases are refused silently: an overlong
        // current password for an add, an add to an archive, an empty verification and an empty
        // current password.
        EXPECT_EQ(under.model.canSubmit(), c.submittable) << "case " << i;
    }
}

TEST(ChangeStoragePasswordModel, SubmitChoosesTheHookAndOnlyAddsCarryAToken) {
    struct Case {
        Operation operation;
        // The loop reads protects only when hidden is false, since switching on the hidden volume
        // turns protection on as well.
        bool hidden, protects;
        int protectedEntries;
        std::string hook;
        size_t protectedPassed;
    };
    // The hidden volume decides first: its hook is used with or without protected entries.
    // Otherwise the number of entries decides: 2 entries select the protected hook, 0 the plain
    // one.
    const std::vector<Case> cases = {
        {Operation::change, false, false, 0, "changePassword", 0},
        {Operation::add, false, false, 0, "addPassword", 0},
        // Protection switched on without entries adds a plain main password.
        {Operation::add, false, true, 0, "addPassword", 0},
        {Operation::add, false, true, 2, "addProtectedMainPassword", 2},
        {Operation::add, true, true, 0, "addHiddenPassword", 0},
        {Operation::add, true, true, 3, "addHiddenPassword", 3},
    };
    for (const Case& c : cases) {
        ModelUnderTest under(c.operation);
        if (c.hidden) {
            under.model.setAddsToHiddenVolume(true);
            // The setter only goes with the switch itself; this call applies what follows from it,
            // so the two are made as a pair in this order.
            under.model.addsToHiddenVolumeChanged();
            under.model.setHiddenPassword("hidden-pass");
        } else if (c.protects) {
            under.model.setProtectsHiddenPasswords(true);
            under.model.protectsHiddenPasswordsChanged();
        }
        for (int i = 0; i < c.protectedEntries; ++i) {
            under.model.setProtectingPassword("protected-" + std::to_string(i));
            // Moves the typed password into the list and empties the field, so each round has to
            // type a new one.
            under.model.addProtectedHiddenPassword();
        }
        // Has to follow the entries and the hidden password, because changing either withdraws the
        // confirmation and canSubmit would then be false.
        under.model.setHasConfirmedHiddenPasswords(true);
        under.type("current-pass", "new-password", "new-password");
        ASSERT_TRUE(under.model.canSubmit()) << c.hook;
        under.model.submit();
        ASSERT_TRUE(testing::waitUntilIdle(under.model));
        ASSERT_EQ(under.recording.calls.size(), 1u) << c.hook;
        const testing::HookCall& call = under.recording.calls[0];
        EXPECT_EQ(call.hook, c.hook);
        EXPECT_EQ(call.current, "current-pass");
        EXPECT_EQ(call.added, "new-password");
        // A change gets no token, in line with cancel having no effect on it.
        EXPECT_EQ(call.token != nullptr, c.operation == Operation::add) << c.hook;
        EXPECT_EQ(call.protectedPasswords.size(), c.protectedPassed) << c.hook;
        // The hidden password reaches the hook only when the add targets the hidden volume;
        // otherwise it is absent rather than an empty string.
        EXPECT_EQ(call.hiddenPassword, c.hidden ? std::optional<std::string>("hidden-pass") : std::nullopt);
        EXPECT_TRUE(under.model.didSucceed());
        // The token is dropped once the work has ended, so a later cancel cannot act on a finished
        // operation.
        EXPECT_EQ(under.model.cancellation(), nullptr);
    }
}

TEST(ChangeStoragePasswordModel, SuccessEmptiesTheFieldsAndReportsTheOperation) {
    for (Operation operation : {Operation::change, Operation::add}) {
        ModelUnderTest under(operation);
        under.type("current-pass", "new-password", "new-password");
        under.model.submit();
        ASSERT_TRUE(testing::waitUntilIdle(under.model));
        EXPECT_TRUE(under.model.didSucceed());
        // No password stays in the model after success, whereas a failure keeps the input.
        EXPECT_EQ(under.model.currentPassword(), "");
        EXPECT_EQ(under.model.newPassword(), "");
        EXPECT_EQ(under.model.verifyPassword(), "");
        EXPECT_FALSE(under.model.errorMessage());
        ASSERT_EQ(under.events.size(), 1u);
        EXPECT_EQ(under.events[0].kind, ImportantNotificationEvent::Kind::longOperationFinished);
        if (operation == Operation::change) {
            EXPECT_EQ(under.events[0].title, "Storage password changed");
            EXPECT_EQ(under.events[0].body, "The encrypted storage now uses the new password.");
        } else {
            EXPECT_EQ(under.events[0].title, "Storage password added");
            EXPECT_EQ(under.events[0].body, "The existing and new passwords can both open the storage.");
        }
        // Success alone does not finish the sheet; didSucceed is what tells that the work is done.
        EXPECT_EQ(under.finished, 0);
    }
}

// Covers three kinds of error, each with its own text in the model. The notification gives only
// the operation and a general request to look at the error.
TEST(ChangeStoragePasswordModel, FailuresKeepTheInputAndShowTheirText) {
    struct Case {
        Operation operation;
        std::exception_ptr failure;
        std::string message;
        std::string title;
    };
    const std::vector<Case> cases = {
        {Operation::change, std::make_exception_ptr(StorageError::invalidPassword()),
         StorageError::invalidPassword().description(), "Storage password could not be changed"},
        {Operation::add, std::make_exception_ptr(ContainerPasswordChangeError::inUse("Desk")),
         "The storage is marked as in use by Desk. Close the storage in the application or on the computer that is "
         "using it, then try again.",
         "Storage password could not be added"},
        {Operation::change, std::make_exception_ptr(PlatformError::posix(EACCES)),
         PlatformError::posix(EACCES).description(), "Storage password could not be changed"},
    };
    for (const Case& c : cases) {
        ModelUnderTest under(c.operation);
        // Must be set before the submit whose hook is to fail.
        under.recording.failure = c.failure;
        under.type("current-pass", "new-password", "new-password");
        under.model.submit();
        ASSERT_TRUE(testing::waitUntilIdle(under.model));
        EXPECT_EQ(under.model.errorMessage(), c.message);
        EXPECT_FALSE(under.model.didSucceed());
        // Keeping the input is what lets the second submit below go ahead without typing anything
        // again.
        EXPECT_EQ(under.model.currentPassword(), "current-pass");
        EXPECT_EQ(under.model.verifyPassword(), "new-password");
        EXPECT_FALSE(under.model.isCancelling());
        EXPECT_EQ(under.model.cancellation(), nullptr);
        ASSERT_EQ(under.events.size(), 1u);
        EXPECT_EQ(under.events[0].title, c.title);
        EXPECT_EQ(under.events[0].body, "Open Tessarine Mount to review the error and try again.");
        EXPECT_EQ(under.finished, 0);
        // The next attempt clears the old message.
        under.recording.failure = nullptr;
        under.model.submit();
        ASSERT_TRUE(testing::waitUntilIdle(under.model));
        EXPECT_FALSE(under.model.errorMessage());
    }
}

TEST(ChangeStoragePasswordModel, ACancelledAddClearsTheFieldsAndFinishesQuietly) {
    ModelUnderTest under(Operation::add);
    // Makes the hook wait for the gate, so the model stays in its working state until the test
    // lets it go on.
    under.recording.holding = true;
    under.model.setProtectsHiddenPasswords(true);
    under.model.protectsHiddenPasswordsChanged();
    under.model.setProtectingPassword("protected-1");
    under.model.addProtectedHiddenPassword();
    under.model.setHasConfirmedHiddenPasswords(true);
    under.type("current-pass", "new-password", "new-password");
    under.model.submit();
    ASSERT_TRUE(under.model.isWorking());
    // The input is still valid, but a running operation blocks a second submit.
    EXPECT_FALSE(under.model.canSubmit());
    under.model.cancel();
    // Cancelling only marks the token. The model stays in this state until the hook returns, which
    // cannot happen before the gate opens.
    EXPECT_TRUE(under.model.isCancelling());
    ASSERT_NE(under.model.cancellation(), nullptr);
    EXPECT_TRUE(under.model.cancellation()->isCancelled());

    under.recording.gate.start(0);
    ASSERT_TRUE(testing::waitUntilIdle(under.model));
    // A cancelled add ends through onFinish, with neither a notification nor an error, unlike
    // success and failure.
    EXPECT_EQ(under.finished, 1);
    EXPECT_TRUE(under.events.empty());
    EXPECT_FALSE(under.model.errorMessage());
    EXPECT_FALSE(under.model.didSucceed());
    EXPECT_EQ(under.model.currentPassword(), "");
    // The protected entries hold passwords too, so they are wiped along with the main fields.
    EXPECT_EQ(under.model.protectedHiddenCount(), 0);
    EXPECT_TRUE(under.model.protectedHiddenCredentials().empty());
    EXPECT_FALSE(under.model.isCancelling());
}

TEST(ChangeStoragePasswordModel, AChangeCannotBeCancelledAndASubmitWithoutURLDoesNothing) {
    ModelUnderTest under(Operation::change);
    under.recording.holding = true;
    under.type("current-pass", "new-password", "new-password");
    under.model.submit();
    ASSERT_TRUE(under.model.isWorking());
    // Ignored for a change: the operation runs on once the gate opens and ends as a normal
    // success.
    under.model.cancel();
    EXPECT_FALSE(under.model.isCancelling());
    under.recording.gate.start(0);
    ASSERT_TRUE(testing::waitUntilIdle(under.model));
    EXPECT_TRUE(under.model.didSucceed());

    SavedStorageItem missing = passwordSheetItem("/tmp/gone.tvc");
    // An item without a location. canSubmit looks at the input and stays true, so submit itself
    // has to stop before it reaches a hook.
    missing.url.reset();
    RecordingPasswordHooks recording;
    ChangeStoragePasswordModel model(missing, Operation::change, recording.hooks(), [](const auto&) {});
    model.setCurrentPassword("a");
    // One byte is enough here because a change has no minimum length.
    model.setNewPassword("b");
    model.setVerifyPassword("b");
    ASSERT_TRUE(model.canSubmit());
    model.submit();
    EXPECT_FALSE(model.isWorking());
    EXPECT_TRUE(recording.calls.empty());
    EXPECT_FALSE(model.errorMessage());
}

TEST(ChangeStoragePasswordModel, HiddenSwitchesCoupleAndConfirmationsAreWithdrawn) {
    ModelUnderTest under(Operation::add);
    ChangeStoragePasswordModel& model = under.model;
    model.setAddsToHiddenVolume(true);
    model.addsToHiddenVolumeChanged();
    // Adding to the hidden volume switches protection on. The coupling runs one way: switching the
    // hidden volume off again, further down, leaves protection on.
    EXPECT_TRUE(model.protectsHiddenPasswords());
    model.setHiddenPassword("hidden-pass");
    model.setProtectingPassword("protected-1");
    model.addProtectedHiddenPassword();
    EXPECT_EQ(model.protectedHiddenCount(), 1);

    under.type("current-pass", "new-password", "new-password");
    EXPECT_FALSE(model.canSubmit());  // not confirmed
    model.setHasConfirmedHiddenPasswords(true);
    EXPECT_TRUE(model.canSubmit());
    model.setHiddenPassword("hidden-pass-2");
    EXPECT_FALSE(model.hasConfirmedHiddenPasswords());
    model.setHasConfirmedHiddenPasswords(true);
    // Setting the key files withdraws the confirmation even when the new list is empty.
    model.setHiddenKeyFiles({});
    EXPECT_FALSE(model.hasConfirmedHiddenPasswords());
    model.setHasConfirmedHiddenPasswords(true);
    model.setHiddenPassword("");
    // Confirmed again after the edit, so that the empty hidden password is the only reason left
    // for the refusal.
    model.setHasConfirmedHiddenPasswords(true);
    EXPECT_FALSE(model.canSubmit());  // no valid hidden password

    model.setHiddenPassword("hidden-pass");
    model.setAddsToHiddenVolume(false);
    // Leaving the hidden volume clears its password, key files, protected entries and
    // confirmation, so none of them can slip into a later add to the main volume.
    model.addsToHiddenVolumeChanged();
    EXPECT_EQ(model.hiddenPassword(), "");
    EXPECT_TRUE(model.hiddenKeyFiles().empty());
    EXPECT_EQ(model.protectedHiddenCount(), 0);
    EXPECT_TRUE(model.protectedHiddenCredentials().empty());
    EXPECT_TRUE(model.protectsHiddenPasswords());
    EXPECT_FALSE(model.hasConfirmedHiddenPasswords());

    model.setProtectingPassword("protected-2");
    model.addProtectedHiddenPassword();
    model.setProtectsHiddenPasswords(false);
    // Switching protection off empties the list, so switching it on again starts without old
    // entries.
    model.protectsHiddenPasswordsChanged();
    EXPECT_EQ(model.protectedHiddenCount(), 0);
}

TEST(ChangeStoragePasswordModel, TheProtectionListHoldsAtMost256Entries) {
    ModelUnderTest under(Operation::add);
    ChangeStoragePasswordModel& model = under.model;
    model.setShowingHiddenProtection(true);
    // An entry with neither a password nor anything else is refused, and so is one of 512 bytes.
    model.setProtectingPassword("");
    EXPECT_FALSE(model.canAddProtectedHiddenPassword());
    model.setProtectingPassword(std::string(512, 'p'));
    EXPECT_FALSE(model.canAddProtectedHiddenPassword());
    for (int i = 0; i < 256; ++i) {
        // The sheet is opened and the confirmation given anew in each round; otherwise the checks
        // after adding would pass without the model having reset anything.
        model.setShowingHiddenProtection(true);
        model.setProtectingPassword("entry-" + std::to_string(i));
        model.setHasConfirmedHiddenPasswords(true);
        ASSERT_TRUE(model.canAddProtectedHiddenPassword()) << i;
        model.addProtectedHiddenPassword();
        // The count is kept in step with the list after every entry, not just at the end.
        ASSERT_EQ(model.protectedHiddenCount(), int64_t(model.protectedHiddenCredentials().size()));
        // Each entry closes the entry sheet, empties it and asks for a new confirmation.
        EXPECT_FALSE(model.showingHiddenProtection());
        EXPECT_EQ(model.protectingPassword(), "");
        EXPECT_FALSE(model.hasConfirmedHiddenPasswords());
    }
    EXPECT_EQ(model.protectedHiddenCount(), 256);
    model.setProtectingPassword("entry-256");
    EXPECT_FALSE(model.canAddProtectedHiddenPassword());
    // Adding checks the limit itself and does nothing when the list is full, so a caller that
    // skips canAddProtectedHiddenPassword cannot exceed it. The last entry is still number 255.
    model.addProtectedHiddenPassword();
    EXPECT_EQ(model.protectedHiddenCount(), 256);
    EXPECT_EQ(model.protectedHiddenCredentials().back().password, "entry-255");

    model.setHasConfirmedHiddenPasswords(true);
    // Clearing the list keeps the confirmation, while adding an entry withdraws it.
    model.clearProtectedHiddenCredentials();
    EXPECT_EQ(model.protectedHiddenCount(), 0);
    EXPECT_TRUE(model.hasConfirmedHiddenPasswords());
}

TEST(ChangeStoragePasswordModel, ThePrivateKeyPanelAnswerIsTakenOnlyWhileTheEntryIsShown) {
    ModelUnderTest under(Operation::add);
    ChangeStoragePasswordModel& model = under.model;
    // Keeps the completions instead of calling them, so the test decides when each panel answers
    // and what happens before that.
    std::vector<std::function<void(ChangeStoragePasswordModel::PanelAnswer)>> pending;
    std::vector<std::string> extensions;
    model.openPanel = [&](std::string title, std::vector<std::string> allowed, auto completion) {
        EXPECT_EQ(title, "Select private key (PKCS#12)");
        extensions = allowed;
        pending.push_back(std::move(completion));
    };
    model.setShowingHiddenProtection(true);
    model.chooseProtectionPrivateKey();
    EXPECT_TRUE(model.isChoosingProtectionPrivateKey());
    // Ignored while the first panel is open, which is why only one completion is pending.
    model.chooseProtectionPrivateKey();  // one panel at a time
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(extensions, (std::vector<std::string>{"p12", "pfx"}));
    model.setProtectingPassword("pkcs12-password");
    // The password alone would do; the open panel blocks the entry until its answer arrives.
    EXPECT_FALSE(model.canAddProtectedHiddenPassword());
    pending[0]({std::make_exception_ptr(PlatformError::posix(ENOENT)), std::nullopt});
    EXPECT_FALSE(model.isChoosingProtectionPrivateKey());
    EXPECT_EQ(model.protectionFactorError(), PlatformError::posix(ENOENT).description());
    // A failed choice leaves its error text on show but does not stop the entry from being added
    // with the password alone.
    EXPECT_TRUE(model.canAddProtectedHiddenPassword());

    model.chooseProtectionPrivateKey();
    model.resetProtectionEntry();  // the entry sheet went away meanwhile
    ASSERT_EQ(pending.size(), 2u);
    // The answer arrives after the reset and is dropped: neither its error nor the earlier ENOENT
    // text is left in the entry.
    pending[1]({std::make_exception_ptr(PlatformError::posix(EIO)), std::nullopt});
    EXPECT_FALSE(model.protectionFactorError());
    EXPECT_FALSE(model.isChoosingProtectionPrivateKey());
}

}  // namespace
}  // namespace tessarine
