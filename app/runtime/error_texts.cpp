/*
 * Turns exceptions into the text shown to the user. The overloads for a caught failure rethrow it
 * to recover its type, then pass it to the overloads that pick a text by dynamic_cast. The
 * storage-open variant tries its rules from the most specific to the fixed unknown-error text, and
 * builds on userFacingErrorText for those between.
 */
#include "app/runtime/error_texts.h"

#include <QCoreApplication>
#include <QString>

#include <optional>
#include <system_error>

#include "app/runtime/localized_error.h"
#include "base/errors/platform_error.h"
#include "engine/interface/errors/storage_error.h"
#include "platform/keychain/keychain_error.h"

namespace tessarine {
namespace {

// Also the key for the translation lookup in the StorageErrorTexts context, so a changed wording
// no longer finds its old translation.
constexpr const char* kUnknownOpenErrorText =
    "Unknown error while opening the storage. The original error code is unavailable.";

std::string descriptionOf(const std::exception& error) {
    if (const auto* described = dynamic_cast<const Error*>(&error)) return described->description();
    if (const auto* keychain = dynamic_cast<const KeychainError*>(&error)) return keychain->description();
    return error.what();
}

// The domain and code of an error that has them in one of the platform's
// domains, or that declares its own.
struct DomainAndCode {
    std::string domain;
    long long code = 0;
};

// Only the generic and system categories count as POSIX codes. A std::system_error of another
// category gives nullopt, because its number would mean something else there.
std::optional<DomainAndCode> domainAndCodeOf(const std::exception& error) {
    if (const auto* described = dynamic_cast<const Error*>(&error))
        return DomainAndCode{described->errorDomain(), described->errorCode()};
    if (const auto* keychain = dynamic_cast<const KeychainError*>(&error))
        return DomainAndCode{kOSStatusErrorDomain, keychain->status()};
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        const std::error_category& category = system->code().category();
        if (category == std::generic_category() || category == std::system_category())
            return DomainAndCode{kPOSIXErrorDomain, system->code().value()};
    }
    return std::nullopt;
}

bool isBlank(const std::string& text) { return QString::fromStdString(text).trimmed().isEmpty(); }

}  // namespace

std::string userFacingErrorText(const std::exception& error) {
    std::string text = descriptionOf(error);
    if (const auto* localized = dynamic_cast<const LocalizedError*>(&error)) {
        if (std::optional<std::string> suggestion = localized->recoverySuggestion()) text += " " + *suggestion;
    }
    return text;
}

std::string storageOpenErrorText(const std::exception& error) {
    // Returned as it is, with no recovery suggestion and no domain or code added.
    if (const auto* storage = dynamic_cast<const StorageError*>(&error)) return storage->description();
    if (const auto* localized = dynamic_cast<const LocalizedError*>(&error)) {
        // A blank description does not end the search: the error can still be shown with its
        // domain and code by the next rule.
        if (!isBlank(localized->description())) return userFacingErrorText(error);
    }
    if (std::optional<DomainAndCode> origin = domainAndCodeOf(error)) {
        // A std::system_error with code 5 and the what() text "Input/output error" gives
        // "Input/output error (NSPOSIXErrorDomain, code 5)".
        return userFacingErrorText(error) + " (" + origin->domain + ", code " + std::to_string(origin->code) + ")";
    }
    return QCoreApplication::translate("StorageErrorTexts", kUnknownOpenErrorText).toStdString();
}

// The failure must not be null, as std::rethrow_exception requires. Something thrown that is no
// std::exception goes on to storageOpenErrorText, whose own catch-all supplies the fixed text.
std::string userFacingErrorText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return userFacingErrorText(error);
    } catch (...) {
        return storageOpenErrorText(failure);
    }
}

std::string storageOpenErrorText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return storageOpenErrorText(error);
    } catch (...) {
        return QCoreApplication::translate("StorageErrorTexts", kUnknownOpenErrorText).toStdString();
    }
}

}  // namespace tessarine
