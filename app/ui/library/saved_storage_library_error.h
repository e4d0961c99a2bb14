/*
 * Carries the reason an add or replace was refused, as a kind and, for a mismatch, the type the
 * entry expects.
 */
#pragma once

#include "app/runtime/localized_error.h"
#include "app/runtime/storage_creation_type.h"

namespace tessarine {

class SavedStorageLibraryError final : public ErrorOf<SavedStorageLibraryError, LocalizedError> {
public:
    // The order gives the error codes, from 0 for replacementTypeMismatch to 3 for fileNotFound,
    // so moving a kind changes its code.
    enum class Kind { replacementTypeMismatch, unsupportedType, archiveRequiresMacOS27, fileNotFound };

    explicit SavedStorageLibraryError(Kind kind) : kind_(kind) {}
    // The entry of this type may only take a file of the same type.
    static SavedStorageLibraryError replacementTypeMismatch(StorageCreationType expected) {
        SavedStorageLibraryError error(Kind::replacementTypeMismatch);
        error.expected_ = expected;
        return error;
    }

    Kind kind() const noexcept { return kind_; }
    StorageCreationType expected() const noexcept { return expected_; }

    std::string errorDomain() const override { return "TessarineMount.SavedStorageLibraryError"; }
    int errorCode() const override { return static_cast<int>(kind_); }
    std::string description() const override;
    std::optional<std::string> recoverySuggestion() const override { return std::nullopt; }

    // The expected type counts only for a mismatch, since the other kinds leave it at its default.
    friend bool operator==(const SavedStorageLibraryError& a, const SavedStorageLibraryError& b) {
        return a.kind_ == b.kind_ && (a.kind_ != Kind::replacementTypeMismatch || a.expected_ == b.expected_);
    }

private:
    Kind kind_;
    StorageCreationType expected_ = StorageCreationType::container;
};

}  // namespace tessarine
