#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/volumes/native/helper_records.h"
#include "engine/interface/open/tvc_sector_open_cancellation.h"
#include "engine/interface/policy/storage_url.h"
#include "sector/tvc_key_file_capability.h"

namespace tessarine {

// What the password sheet does: change the password of a container or an
// archive, or add one more to a container.
enum class StoragePasswordOperation { change, add };

// "change", "add".
std::string_view rawValue(StoragePasswordOperation operation) noexcept;
// "Change Password", "Add Password", localized: the sheet's window title and
// its primary button.
std::string title(StoragePasswordOperation operation);

// One password operation on its way from the sheet to the engine. The
// passwords are wiped when it goes.
struct StoragePasswordRequest {
    StorageURL url;
    StoragePasswordOperation operation = StoragePasswordOperation::change;
    std::string currentPassword;
    std::string newPassword;
    std::optional<StorageHiddenCredential> hidden;
    std::vector<TVCKeyFileCapability> currentKeyFiles;
    std::vector<TVCKeyFileCapability> newKeyFiles;
    std::vector<StorageHiddenCredential> protectedCredentials;
    // Adds only; the engine polls it.
    std::shared_ptr<TVCSectorOpenCancellation> cancellation;

    StoragePasswordRequest() = default;
    StoragePasswordRequest(const StoragePasswordRequest&) = default;
    StoragePasswordRequest(StoragePasswordRequest&&) = default;
    StoragePasswordRequest& operator=(const StoragePasswordRequest&) = delete;
    StoragePasswordRequest& operator=(StoragePasswordRequest&&) = delete;
    ~StoragePasswordRequest();
};

}  // namespace tessarine
