/*
 * Pins down the wording, buttons and paths of the alerts around storage file operations and
 * storage protection. An error is first reduced to a small number by storageGuardExitCode, and
 * that number picks the text of the failure alert, so the two tests for these steps share one
 * numbering. The later tests cover the confirmation of an operation, the notice that one was
 * blocked, and the way a button's response becomes the next choice. The alerts are examined as
 * plain content, without opening a dialog.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "app/protection/storage_guard_failure_codes.h"
#include "app/ui/shell/storage_file_operation_alerts.h"
#include "app/ui/shell/storage_file_operation_ui.h"
#include "app/ui/shell/storage_protection_alerts.h"
#include "base/errors/platform_error.h"
#include "guard/protocol/operation_failure.h"

namespace tessarine {
namespace {

using Reason = StorageGuardDenialNotice::Reason;
using Choice = StorageProtectionNoticeChoice;

// A well-formed absolute path, which the alerts are expected to show when the reason allows it.
const StorageGuardDeniedSource kLedgerSource{"/home/ada/Ledger.tvc", StorageGuardNodeID{64769, 91, 1700000000, 250}};
// The path contains a parent step, and the tests expect the alerts to leave it out as if no source
// had been given.
const StorageGuardDeniedSource kMalformedSource{"/home/ada/../Ledger.tvc", StorageGuardNodeID{64769, 91, 0, 0}};

// Expected as a second paragraph after a failure's own text, for a failure where the file may
// already have been altered.
constexpr const char* kMayHaveChanged =
    "The action may already have changed the file. Check the source, destination, or Trash before trying again. No "
    "automatic retry was made.";

// Collects the titles in the order the alert lists them, which need not be the order a platform
// shows them in.
std::vector<std::string> titles(const AlertContent& alert) {
    std::vector<std::string> result;
    for (const AlertButton& button : alert.buttons) result.push_back(button.title.toStdString());
    return result;
}

// A kind is an index into the list of texts: kind 4 is the item that already exists at the
// destination. The last text also serves as the answer for numbers beyond the list.
TEST(StorageFileOperationFailureAlert, EveryKindWithAndWithoutTheMayHaveChangedParagraph) {
    const char* const texts[] = {
        "Safely eject the storages affected by this operation before deleting, moving or renaming their files or "
        "parent folders.",
        "Moving between volumes is not performed automatically. Copy separately, then confirm deletion of the "
        "source.",
        "Linux denied access. Check the file and folder permissions, locked state, and security policies. "
        "Administrator approval does not give this app extra filesystem access.",
        "The volume is read-only. Choose a writable location or check the server's access settings.",
        "An item already exists at the destination. Choose another name or explicitly use Replace Storage File.",
        "This filesystem or SMB server does not support the required safe operation. No less-safe fallback was used.",
        "Storage File Operations does not support cloud File Provider items. Manage this item through its provider "
        "instead.",
        "Choose one closed, regular storage file and a different destination. Folders and symbolic links are not "
        "supported.",
        "The selection or protection state changed. Check the source and destination, then select the files again.",
        "Administrator authorization was not granted.",
        "The protection service could not authorize or confirm this action. Check Storage File Protection in "
        "Settings; an updated, ready guard is required.",
        "The result could not be confirmed. Check the source and destination before trying again. No automatic "
        "retry was made.",
    };
    // Runs one past the last text on purpose, to cover a number with no text of its own.
    for (uint8_t kind = 0; kind <= 12; ++kind) {
        for (bool changed : {false, true}) {
            // The cast makes the trace print a number; a uint8_t would be streamed as a character.
            SCOPED_TRACE(::testing::Message() << "kind " << int(kind) << (changed ? " may have changed" : ""));
            const AlertContent alert = makeStorageFileOperationFailureAlert(kind, changed);
            // Kinds 0 to 11 pick their own text, and 12 is held to 11, the result that could not
            // be confirmed.
            const std::string text = texts[std::min<int>(kind, 11)];
            EXPECT_EQ(alert.message.toStdString(),
                      kind == 0 ? "An open storage is protected" : "Storage file operation could not be verified");
            // The extra paragraph is expected for every kind, kind 0 included, separated by one
            // blank line.
            EXPECT_EQ(alert.informativeText.toStdString(), changed ? text + "\n\n" + kMayHaveChanged : text);
            EXPECT_EQ(titles(alert), std::vector<std::string>{"OK"});
            EXPECT_FALSE(alert.accessory);
        }
    }
}

// Checks which link of a nested error decides the kind. The kinds are the indexes used by the
// failure alert, so EACCES must give 2, the text about denied access, and EXDEV must give 1, the
// text about moving between volumes.
TEST(StorageFileOperationFailureAlert, KindOfAnErrorChain) {
    // Builds the nesting from the inside out. For Cocoa 512 followed by ENOENT, the ENOENT error
    // is made first with nothing under it, then the Cocoa error is made on top, so the first link
    // listed ends up outermost. The list must have at least one link, because the outermost error
    // is dereferenced at the end.
    const auto chain = [](std::vector<std::pair<std::string, int>> links) {
        std::shared_ptr<const Error> under;
        for (auto link = links.rbegin(); link != links.rend(); ++link) {
            under = std::make_shared<PlatformError>(link->first, link->second, std::nullopt, under);
        }
        // The cast matters: make_exception_ptr copies the static type it is given, so passing the
        // base Error would lose the domain and code of the PlatformError.
        return std::make_exception_ptr(*std::static_pointer_cast<const PlatformError>(under));
    };
    // The rows set the limits of the search. EACCES as the fourth link gives 2, but as the fifth
    // it is out of reach and gives 11, the fallback. Cocoa 512 does not settle the matter by
    // itself, so the ENOENT beneath it gives 8. A thrown int also falls back to 11, while an
    // operation failure thrown directly gives its own kind.
    const struct {
        const char* name;
        std::exception_ptr error;
        uint8_t kind;
    } rows[] = {
        {"Cocoa 640 over POSIX read-only", chain({{kCocoaErrorDomain, 640}, {kPOSIXErrorDomain, EROFS}}), 3},
        {"POSIX no such file under Cocoa 512", chain({{kCocoaErrorDomain, 512}, {kPOSIXErrorDomain, ENOENT}}), 8},
        {"the mapped code fifth in a chain",
         chain({{"Other", 1}, {"Other", 2}, {"Other", 3}, {"Other", 4}, {kPOSIXErrorDomain, EACCES}}), 11},
        {"the mapped code fourth in a chain",
         chain({{"Other", 1}, {"Other", 2}, {"Other", 3}, {kPOSIXErrorDomain, EACCES}}), 2},
        {"an unrelated domain alone", chain({{"Other", 7}}), 11},
        {"a cross-volume move", chain({{kPOSIXErrorDomain, EXDEV}}), 1},
        {"Cocoa file exists", chain({{kCocoaErrorDomain, 516}}), 4},
        {"not an error object", std::make_exception_ptr(42), 11},
        {"an operation failure", std::make_exception_ptr(StorageGuardOperationFailure::unmountRequired), 0},
    };
    for (const auto& row : rows) EXPECT_EQ(storageGuardExitCode(row.error), row.kind) << row.name;
}

TEST(StorageFileOperationConfirmation, TextButtonsAndPathsFollowTheOperation) {
    using Action = StorageGuardOperationSpec::Action;
    // Makes a spec with a fixed source, so the rows differ in action, destination and replacement
    // alone.
    const auto operation = [](Action action, std::optional<std::string> destination, bool replacement) {
        StorageGuardOperationSpec spec;
        spec.action = action;
        spec.sourcePath = "/home/ada/Ledger.tvc";
        spec.destinationPath = std::move(destination);
        // The identity's numbers do not appear in the expected texts; having a replacement at all
        // is what turns a rename into a replacement.
        if (replacement) spec.replacement = StorageGuardNodeID{1, 2, 0, 0};
        return spec;
    };
    // Rename and replace use the same action and differ in the replacement, yet expect another
    // text, another button title and the destructive mark. Delete has no destination, so its paths
    // end after the source.
    const struct {
        const char* name;
        StorageGuardOperationSpec spec;
        const char* text;
        const char* first;
        bool destructive;
        const char* paths;
    } rows[] = {
        {"rename", operation(Action::rename, "/home/ada/Old Ledger.tvc", false),
         "Only the selected closed storage will be moved or renamed. An administrator must authorize this exact "
         "action; protection settings stay unchanged.",
         "Continue", false, "Source:\n/home/ada/Ledger.tvc\n\nDestination:\n/home/ada/Old Ledger.tvc"},
        {"replace", operation(Action::rename, "/home/ada/Old.tvc", true),
         "This replaces the destination storage and permanently loses its previous contents. An administrator must "
         "authorize this exact action; protection settings stay unchanged.",
         "Replace", true, "Source:\n/home/ada/Ledger.tvc\n\nDestination:\n/home/ada/Old.tvc"},
        {"delete", operation(Action::delete_, std::nullopt, false),
         "This permanently deletes the selected storage. This cannot be undone. An administrator must authorize this "
         "exact action; protection settings stay unchanged.",
         "Delete Permanently", true, "Source:\n/home/ada/Ledger.tvc"},
        {"trash", operation(Action::trash, "/home/ada/.local/share/Trash/files", false),
         "The selected closed storage will be moved to Trash. An administrator must authorize this exact action; "
         "protection settings stay unchanged.",
         "Move to Trash", false, "Source:\n/home/ada/Ledger.tvc\n\nDestination:\n/home/ada/.local/share/Trash/files"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const AlertContent alert = makeStorageFileOperationConfirmation(row.spec);
        EXPECT_EQ(alert.message.toStdString(), "Confirm storage file operation");
        EXPECT_EQ(alert.informativeText.toStdString(), row.text);
        // The confirming button comes first and keeps the same flags in all rows but for the last
        // one, which marks replace and delete as destructive. Cancel is the same throughout.
        EXPECT_EQ(alert.buttons, (std::vector<AlertButton>{{row.first, true, false, row.destructive},
                                                           {"Cancel", false, true, false}}));
        // Stops here if the accessory is missing, since the next checks read through the optional.
        ASSERT_TRUE(alert.accessory);
        EXPECT_EQ(alert.accessory->kind, AlertAccessory::Kind::paths);
        EXPECT_EQ(alert.accessory->text.toStdString(), row.paths);
    }
}

// The reason picks the message, the text and the third button, and a usable source changes the
// text and adds the paths. For a change, trashMove selects between the Trash wording and the
// rename wording.
TEST(StorageProtectionBlockedAlert, TextsButtonsAndSourceByReason) {
    // The same sentence is expected for failure kind 0, so a change of wording has to be made in
    // both tests. The change rows with a source likewise repeat the confirmation texts for rename
    // and Trash.
    const std::string openText =
        "Safely eject the storages affected by this operation before deleting, moving or renaming their files or "
        "parent folders.";
    // An empty paths field means that no accessory is expected. That holds for an open storage
    // even when a source is given, and for a change whose source is malformed: it gets the longer
    // text that asks for the file to be selected again.
    const struct {
        const char* name;
        Reason reason;
        bool trashMove;
        std::optional<StorageGuardDeniedSource> source;
        const char* message;
        std::string text;
        std::vector<std::string> buttons;
        std::optional<std::string> paths;
    } rows[] = {
        {"open storage",
         Reason::openStorage,
         false,
         std::nullopt,
         "An open storage is protected",
         openText,
         {"OK", "Settings…"},
         std::nullopt},
        {"open storage with a source",
         Reason::openStorage,
         false,
         kLedgerSource,
         "An open storage is protected",
         openText,
         {"OK", "Settings…"},
         std::nullopt},
        {"deletion without a source",
         Reason::deletion,
         false,
         std::nullopt,
         "A storage operation was blocked",
         "An existing storage was protected: its file is immutable, so Linux refused to remove it. A refused removal "
         "can be part of deletion or replacement. Choose a new operation with Tessarine; the refused action is not "
         "retried automatically.",
         {"OK", "Settings…", "Delete or Replace with Tessarine…"},
         std::nullopt},
        {"deletion with a source",
         Reason::deletion,
         false,
         kLedgerSource,
         "A storage operation was blocked",
         "This existing storage was protected: its file is immutable, so Linux refused to remove it. You can "
         "explicitly replace it with another storage or permanently delete it. You will confirm the exact operation "
         "and authorize it as an administrator; protection stays on.",
         {"OK", "Settings…", "Delete or Replace with Tessarine…"},
         "Protected storage:\n/home/ada/Ledger.tvc"},
        {"change with a malformed source",
         Reason::change,
         false,
         kMalformedSource,
         "A storage operation was blocked",
         "Linux refused the change because storage protection keeps the storage's file immutable. To rename a closed "
         "storage, choose Rename with Tessarine and select the file again. You will confirm a new name and authorize a "
         "separate operation as an administrator. The refused action is not retried automatically.",
         {"OK", "Settings…", "Rename with Tessarine…"},
         std::nullopt},
        {"change with a source",
         Reason::change,
         false,
         kLedgerSource,
         "A storage operation was blocked",
         "Only the selected closed storage will be moved or renamed. An administrator must authorize this exact "
         "action; protection settings stay unchanged.",
         {"OK", "Settings…", "Rename with Tessarine…"},
         "Source:\n/home/ada/Ledger.tvc"},
        {"move to Trash without a source",
         Reason::change,
         true,
         std::nullopt,
         "A storage operation was blocked",
         "Linux refused to move the storage to Trash because storage protection keeps its file immutable. Choose Move "
         "to Trash with Tessarine and select a closed storage again. You will confirm the move and authorize a "
         "separate operation as an administrator. The refused action is not retried automatically.",
         {"OK", "Settings…", "Move to Trash with Tessarine…"},
         std::nullopt},
        {"move to Trash with a source",
         Reason::change,
         true,
         kLedgerSource,
         "A storage operation was blocked",
         "The selected closed storage will be moved to Trash. An administrator must authorize this exact action; "
         "protection settings stay unchanged.",
         {"OK", "Settings…", "Move to Trash with Tessarine…"},
         "Source:\n/home/ada/Ledger.tvc"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const AlertContent alert = makeStorageProtectionBlockedAlert(row.reason, row.trashMove, row.source);
        EXPECT_EQ(alert.style, AlertContent::Style::warning);
        EXPECT_EQ(alert.message.toStdString(), row.message);
        EXPECT_EQ(alert.informativeText.toStdString(), row.text);
        EXPECT_EQ(titles(alert), row.buttons);
        EXPECT_TRUE(alert.buttons.front().isDefault);
        // Presence is compared first, so an accessory that is missing or unexpected is reported as
        // a failure, and the texts are compared only when both sides have one.
        EXPECT_EQ(alert.accessory.has_value(), row.paths.has_value());
        if (alert.accessory && row.paths) {
            EXPECT_EQ(alert.accessory->text.toStdString(), *row.paths);
        }
    }
}

// Responses count up from 1000 in the order of the buttons: 1000 is OK, 1001 is Settings, and 1002
// is the third button, whose meaning depends on the reason and on trashMove. An open storage has
// two buttons, so 1002 gives none there, as do 1003 and the abort response for the other reasons.
TEST(StorageProtectionBlockedAlert, ResponsesGiveChoices) {
    const struct {
        Reason reason;
        bool trashMove;
        int response;
        Choice choice;
    } rows[] = {
        {Reason::deletion, false, 1000, Choice::dismiss},
        {Reason::change, true, 1001, Choice::openSettings},
        {Reason::deletion, false, 1002, Choice::deleteOrReplace},
        {Reason::change, true, 1002, Choice::moveToTrash},
        {Reason::change, false, 1002, Choice::rename},
        {Reason::openStorage, false, 1002, Choice::none},
        {Reason::openStorage, false, 1000, Choice::dismiss},
        {Reason::deletion, false, kAlertAbortResponse, Choice::none},
        {Reason::change, false, 1003, Choice::none},
    };
    for (const auto& row : rows) {
        // The function takes the response before trashMove, while the rows list them the other way
        // round. Swapped arguments would still compile, because int and bool convert to each other
        // silently.
        EXPECT_EQ(storageProtectionNoticeChoice(row.reason, row.response, row.trashMove), row.choice)
            << int(row.reason) << " " << row.trashMove << " " << row.response;
    }
}

// The question keeps the same text and the same three buttons with a good source, a malformed one
// and none at all. Just the accessory varies.
TEST(StorageProtectionBlockedAlert, DeleteOrReplaceQuestion) {
    for (const auto& source :
         {std::optional(kLedgerSource), std::optional(kMalformedSource), std::optional<StorageGuardDeniedSource>()}) {
        const AlertContent alert = StorageFileOperationUI::presentProtectedStorageChoice(source);
        EXPECT_EQ(alert.message.toStdString(), "Delete or replace the protected storage?");
        EXPECT_EQ(alert.informativeText.toStdString(),
                  "To replace it, choose another closed storage as the source. The existing storage is the "
                  "destination. Permanent deletion is a different operation. Both require a separate confirmation "
                  "and administrator authorization.");
        EXPECT_EQ(alert.buttons, (std::vector<AlertButton>{{"Replace Storage File…", true, false, false},
                                                           {"Delete Permanently…", false, false, true},
                                                           {"Cancel", false, true, false}}));
        // Only the well-formed source is expected to show its path; the malformed one must look
        // the same as no source.
        const bool shown = source && source->path == kLedgerSource.path;
        EXPECT_EQ(alert.accessory.has_value(), shown);
        if (shown) {
            EXPECT_EQ(alert.accessory->text.toStdString(), "Protected storage:\n/home/ada/Ledger.tvc");
        }
    }
}

}  // namespace
}  // namespace tessarine
