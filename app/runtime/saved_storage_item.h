#pragma once

#include <optional>
#include <string>

#include "app/runtime/localized_error.h"
#include "app/runtime/storage_creation_type.h"
#include "base/values/uuid.h"
#include "engine/interface/policy/storage_url.h"

namespace tessarine {

// One storage the sheets that change a storage work on: an entry of the
// storage library, or a file chosen outside it (its id then is the file's
// fingerprint).
struct SavedStorageItem {
    Uuid id;
    // None when the file was found neither through its bookmark nor at its
    // last known path.
    std::optional<StorageURL> url;
    std::string lastKnownPath;
    StorageCreationType storageType = StorageCreationType::container;
    bool hasSavedPassword = false;

    bool isMissing() const noexcept { return !url.has_value(); }
    // The path the sheets show: the URL's, else the last known one.
    std::string displayPath() const { return url ? url->path() : lastKnownPath; }
    std::string displayFileName() const;

    friend bool operator==(const SavedStorageItem&, const SavedStorageItem&) = default;
};

// Why the storage library refuses a file (the cases the storage sheets meet).
class SavedStorageLibraryError final : public ErrorOf<SavedStorageLibraryError, LocalizedError> {
public:
    enum class Kind { unsupportedType, fileNotFound };

    explicit SavedStorageLibraryError(Kind kind) : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

    std::string errorDomain() const override { return "TessarineMount.SavedStorageLibraryError"; }
    int errorCode() const override { return static_cast<int>(kind_); }
    std::string description() const override;
    std::optional<std::string> recoverySuggestion() const override { return std::nullopt; }

    friend bool operator==(const SavedStorageLibraryError& a, const SavedStorageLibraryError& b) {
        return a.kind_ == b.kind_;
    }

private:
    Kind kind_;
};

}  // namespace tessarine
