#pragma once

// The file manager's actions on selected storage files: what a selection
// must be, and the texts of a refused one.

#include <QString>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/protection/storage_guard_notice_presenter.h"
#include "engine/interface/policy/storage_url.h"

namespace tessarine {

enum class FinderServiceError {
    invalidSelection,
    invalidCloudIdentity,
    selectOneStorage,
    localStorageRequired,
    alreadySaved,
    storageOperationUnavailable,
};

// The error's text, as the user reads it.
QString finderServiceErrorText(FinderServiceError error);

// Whether the URL is a file URL whose last component ends in ".tvc" or
// ".tva", in any case.
bool isStorageFileURL(const StorageURL& url);

// Exactly one URL, a storage file: that URL; else selectOneStorage for
// another count, invalidSelection for another kind of file.
std::variant<StorageURL, FinderServiceError> singleStorageURL(const std::vector<StorageURL>& urls);

// The closed-storage file operation a user-data text names ("trash",
// "delete", "rename", "replace"); none for any other text.
std::optional<StorageFileOperationAction> storageFileOperationAction(const std::string& userData);

}  // namespace tessarine
