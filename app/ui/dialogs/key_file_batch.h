#pragma once

#include <set>
#include <string>
#include <vector>

#include "app/volumes/storage_key_file_selection.h"

namespace tessarine {

// What one accepted panel of the key files editor chose.
struct KeyFileBatch {
    enum class Mode { files, folder };
    Mode mode = Mode::files;
    std::vector<std::string> chosen;  // absolute paths, the panel's order
};

// The listed form of a key file's path: absolute and lexically normalised
// (no link is resolved), the form duplicates are found by.
std::string listedKeyFilePath(const std::string& path);

// The selections one batch adds. Files: the chosen ones. Folder: the regular
// files directly in the first chosen folder, in the order the folder lists
// them, without names starting with "." (links and folders are skipped).
// Candidates whose listed path is in `listed` are dropped; the first file
// whose capability cannot be made fails the whole batch, as does a folder or
// entry that cannot be read. Blocking; never on the main thread.
std::vector<StorageKeyFileSelection> makeKeyFileSelections(const KeyFileBatch& batch,
                                                           const std::set<std::string>& listed);

}  // namespace tessarine
