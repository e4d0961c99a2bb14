/*
 * Checks the two texts made from a caught exception, one for people in general and one for a
 * storage that fails to open. Each table row throws a real exception from a closure; caughtText
 * catches it as std::exception and passes it to the text function under test. The expected strings
 * come from the error's own description, from what() or from python3's strerror, with the domain
 * and code written out by hand. The last checks hand over an exception_ptr instead, which can also
 * hold something that is no std::exception.
 */
#include "app/runtime/error_texts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <system_error>

#include "app/runtime/localized_error.h"
#include "base/errors/platform_error.h"
#include "engine/interface/errors/storage_error.h"
#include "platform/keychain/keychain_error.h"
#include "tests/app/runtime/python_oracle.h"

namespace tessarine {
namespace {

// A person-facing error as the application's own errors are made.
class SampleLocalizedError final : public ErrorOf<SampleLocalizedError, LocalizedError> {
public:
    SampleLocalizedError(std::string description, std::optional<std::string> suggestion)
        : description_(std::move(description)), suggestion_(std::move(suggestion)) {}
    std::string errorDomain() const override { return "Sample.Domain"; }
    int errorCode() const override { return 7; }
    std::string description() const override { return description_; }
    std::optional<std::string> recoverySuggestion() const override { return suggestion_; }

private:
    std::string description_;
    // nullopt and an empty string differ: after "It failed." the first adds nothing, while the
    // second still adds the joining space.
    std::optional<std::string> suggestion_;
};

struct ErrorTextRow {
    const char* name;
    // Runs twice in each row, once for each text, so it has to throw the same error every time.
    std::function<void()> raise;
    std::string userFacing;
    // Same as userFacing where the error describes itself; otherwise the domain and code follow in
    // parentheses, or the fixed unknown text replaces it.
    std::string storageOpen;
};

// Catching by reference keeps the thrown object's dynamic type, which a text function needs to
// tell one kind of error from another.
std::string caughtText(const std::function<void()>& raise, std::string (*text)(const std::exception&)) {
    try {
        raise();
    } catch (const std::exception& error) {
        return text(error);
    }
    // Matches no row's expected text, so a closure that forgets to throw fails its row.
    return "nothing thrown";
}

TEST(ErrorTexts, UserFacingAndStorageOpenTexts) {
    const std::string noEntry = testing::python("import os; print(os.strerror(2))");
    const std::string unknown = "Unknown error while opening the storage. The original error code is unavailable.";
    // The first row's closure captures this by reference, so it has to outlive the loop over the
    // rows.
    const StorageError wrongPassword = StorageError::invalidPassword();
    const std::string keychainText = KeychainError(KeychainError::itemNotFound).description();
    const std::vector<ErrorTextRow> rows = {
        {"engine error", [&] { throw wrongPassword; }, wrongPassword.description(), wrongPassword.description()},
        {"suggestion", [] { throw SampleLocalizedError("It failed.", "Try again."); }, "It failed. Try again.",
         "It failed. Try again."},
        {"empty suggestion adds a space", [] { throw SampleLocalizedError("It failed.", ""); }, "It failed. ",
         "It failed. "},
        {"no suggestion", [] { throw SampleLocalizedError("It failed.", std::nullopt); }, "It failed.", "It failed."},
        {"blank description falls to its domain", [] { throw SampleLocalizedError(" \n\t", "Hint."); }, " \n\t Hint.",
         " \n\t Hint. (Sample.Domain, code 7)"},
        {"POSIX ENOENT", [] { throw PlatformError::posix(ENOENT); }, noEntry,
         noEntry + " (NSPOSIXErrorDomain, code 2)"},
        {"system_error", [] { throw std::system_error(EACCES, std::generic_category(), "open"); },
         std::system_error(EACCES, std::generic_category(), "open").what(),
         std::string(std::system_error(EACCES, std::generic_category(), "open").what()) +
             " (NSPOSIXErrorDomain, code 13)"},
        {"Cocoa", [] { throw PlatformError(kCocoaErrorDomain, 260, "The file couldn’t be opened."); },
         "The file couldn’t be opened.", "The file couldn’t be opened. (NSCocoaErrorDomain, code 260)"},
        {"keychain -25300", [] { throw KeychainError(KeychainError::itemNotFound); }, keychainText,
         keychainText + " (NSOSStatusErrorDomain, code -25300)"},
        {"bare runtime_error", [] { throw std::runtime_error("boom"); }, "boom", unknown},
        {"other category", [] { throw std::system_error(1, std::iostream_category()); },
         std::system_error(1, std::iostream_category()).what(), unknown},
    };
    for (const ErrorTextRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(caughtText(row.raise, userFacingErrorText), row.userFacing);
        EXPECT_EQ(caughtText(row.raise, storageOpenErrorText), row.storageOpen);
    }
    // An int carries neither a message nor a code, so the fixed text is all that can be said.
    EXPECT_EQ(storageOpenErrorText(std::make_exception_ptr(42)), unknown);
    EXPECT_EQ(storageOpenErrorText(std::make_exception_ptr(PlatformError::posix(ENOENT))),
              noEntry + " (NSPOSIXErrorDomain, code 2)");
}

}  // namespace
}  // namespace tessarine
