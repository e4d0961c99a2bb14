/*
 * Checks the two kinds of storage that can be created, archive and container: their fixed texts,
 * the way back from a raw value or a path to a kind, the extension a chosen path gains, and the
 * default kind. The raw values "tva" and "tvc" are also the file extensions, and "tvc" is what the
 * setting stores for a container, so a changed raw value would be felt in all of these. Only the
 * test of the default kind writes to disk, in a folder of its own.
 */
#include "app/runtime/storage_creation_type.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace tessarine {
namespace {

TEST(StorageCreationTypes, TableOfKinds) {
    EXPECT_EQ(rawValue(StorageCreationType::archive), "tva");
    EXPECT_EQ(rawValue(StorageCreationType::container), "tvc");
    EXPECT_EQ(displayName(StorageCreationType::archive), "TVA archive (.tva)");
    EXPECT_EQ(displayName(StorageCreationType::container), "TVC container (.tvc)");
    EXPECT_EQ(defaultFileName(StorageCreationType::archive), "New Archive.tva");
    EXPECT_EQ(defaultFileName(StorageCreationType::container), "New Storage.tvc");
    EXPECT_EQ(uniformTypeIdentifier(StorageCreationType::archive), "com.ombrix.tva");
    EXPECT_EQ(uniformTypeIdentifier(StorageCreationType::container), "com.ombrix.tvc");
    EXPECT_EQ(nameFilters(StorageCreationType::container), QStringList{"TVC container (*.tvc *.TVC)"});
    EXPECT_EQ(kAllStorageCreationTypes.front(), StorageCreationType::archive);

    // Each kind's raw value must lead back to that kind.
    for (StorageCreationType kind : kAllStorageCreationTypes)
        EXPECT_EQ(storageCreationTypeFromRawValue(rawValue(kind)), kind);
    // Raw values match exactly, so case and a trailing space count, while the extension of a path
    // is read in either case.
    for (const char* other : {"", "TVC", "tvc ", "kbb"}) EXPECT_FALSE(storageCreationTypeFromRawValue(other)) << other;
    EXPECT_EQ(storageCreationTypeOfPath("/x/a.TvA"), StorageCreationType::archive);
    EXPECT_EQ(storageCreationTypeOfPath("/x/a.tvc"), StorageCreationType::container);
    // The dot opens the name here, so ".tvc" is a name without an extension.
    EXPECT_FALSE(storageCreationTypeOfPath("/x/.tvc"));
    EXPECT_FALSE(storageCreationTypeOfPath("/x/a.kbb"));
}

// An extension that already fits the kind stays as typed, "a.Tvc" included. A different one is
// followed, not replaced: "a.tva" saved as a container becomes "a.tva.tvc".
TEST(StorageCreationTypes, URLGainsTheKindsExtensionOnlyWhenMissing) {
    struct Row {
        const char* path;
        StorageCreationType kind;
        const char* expected;
    };
    const Row rows[] = {
        {"/d/a.Tvc", StorageCreationType::container, "/d/a.Tvc"},
        {"/d/a", StorageCreationType::archive, "/d/a.tva"},
        {"/d/a.tva", StorageCreationType::container, "/d/a.tva.tvc"},
        {"/d/notes.txt", StorageCreationType::container, "/d/notes.txt.tvc"},
        {"/d/a.TVA", StorageCreationType::archive, "/d/a.TVA"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(storageURLWithKindExtension(StorageURL::fileURL(row.path), row.kind),
                  StorageURL::fileURL(row.expected))
            << row.path;
    }
}

TEST(StorageCreationTypes, DefaultKindFromTheSetting) {
    const auto folder = std::filesystem::temp_directory_path() / ("creation_type." + std::to_string(getpid()));
    // Clears what an earlier process with the same id may have left, so the first row starts
    // without a file.
    std::filesystem::remove_all(folder);
    UserDefaults defaults(folder / "defaults.json");
    struct Row {
        // Holds JSON and not a string so that a row can store a value of the wrong type, such as
        // true; nullopt means the key is absent.
        std::optional<nlohmann::json> stored;
        StorageCreationType withArchives;
    };
    const Row rows[] = {
        {std::nullopt, StorageCreationType::archive}, {"tvc", StorageCreationType::container},
        {"TVC", StorageCreationType::archive},        {"tva", StorageCreationType::archive},
        {"junk", StorageCreationType::archive},       {true, StorageCreationType::archive},
    };
    // The rows share one store, so each one sets or removes the key first; otherwise the value of
    // the row before would decide.
    for (const Row& row : rows) {
        if (row.stored)
            defaults.set(UserDefaults::kDefaultStorageCreationType, *row.stored);
        else
            defaults.remove(UserDefaults::kDefaultStorageCreationType);
        const std::string contents = row.stored ? row.stored->dump() : "absent";
        // With archives allowed, only the exact "tvc" chooses the container; without them, the
        // stored value makes no difference.
        EXPECT_EQ(defaultStorageCreationType(true, defaults), row.withArchives) << contents;
        EXPECT_EQ(defaultStorageCreationType(false, defaults), StorageCreationType::container) << contents;
        // The reader never writes the setting.
        EXPECT_EQ(defaults.value(UserDefaults::kDefaultStorageCreationType), row.stored) << contents;
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tessarine
