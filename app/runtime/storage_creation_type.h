#pragma once

#include <QStringList>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "engine/interface/policy/storage_url.h"
#include "platform/defaults/user_defaults.h"

namespace tessarine {

// The kind of a storage as the application handles it. Records store its raw
// value ("tva", "tvc"); every other text is no kind.
enum class StorageCreationType { archive, container };

inline constexpr std::array<StorageCreationType, 2> kAllStorageCreationTypes = {StorageCreationType::archive,
                                                                                StorageCreationType::container};

// "tva" or "tvc"; also the file extension. Never localized.
std::string_view rawValue(StorageCreationType kind) noexcept;
std::optional<StorageCreationType> storageCreationTypeFromRawValue(std::string_view raw) noexcept;

// "TVA archive (.tva)", "TVC container (.tvc)", localized.
std::string displayName(StorageCreationType kind);
// "New Archive.tva", "New Storage.tvc", localized.
std::string defaultFileName(StorageCreationType kind);
// "com.ombrix.tva", "com.ombrix.tvc": the kind's type in the records of
// other programs.
std::string_view uniformTypeIdentifier(StorageCreationType kind) noexcept;
// The file dialogs' filter of the kind: its display name and the extension
// in either case.
QStringList nameFilters(StorageCreationType kind);
// The kind whose extension `path` has, in any case.
std::optional<StorageCreationType> storageCreationTypeOfPath(std::string_view path);

// The URL unchanged when its extension, lower-cased, is the kind's; else the
// URL with "." and the kind's extension appended ("notes.txt" becomes
// "notes.txt.tvc").
StorageURL storageURLWithKindExtension(const StorageURL& url, StorageCreationType kind);

// The kind a new-storage sheet starts with: "DefaultStorageCreationType" of
// the defaults; absent gives archive where archives are supported, "tvc"
// gives container, any other text archive; without archive support always
// container. Never writes the setting.
StorageCreationType defaultStorageCreationType(bool supportsTVA, const UserDefaults& defaults);
StorageCreationType defaultStorageCreationType(bool supportsTVA);

}  // namespace tessarine
