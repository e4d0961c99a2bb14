#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "guard/runtime/mounted_memory.h"
#include "tests/support/temporary_folder.h"

namespace tessarine::testing {

// A leased storage two folders down, and a file beside the folders.
struct LeasedStorageFolder {
    LeasedStorageFolder() {
        ::mkdir(folder.file("Storages").c_str(), 0755);
        ::mkdir(folder.file("Storages/inner").c_str(), 0755);
        std::ofstream(storage) << "content";
        std::ofstream(folder.file("notes.txt")) << "content";
    }

    static StorageGuardNodeID nodeAt(const std::string& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
        return {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino), 0, 0};
    }
    // As the runtime indexes the storage: the file, the folders above it,
    // and the file again as one only to be read.
    StorageGuardMountedSnapshot snapshot() const {
        return {{nodeAt(storage)},
                {nodeAt(folder.file("Storages")), nodeAt(folder.file("Storages/inner"))},
                {nodeAt(storage)}};
    }

    TemporaryFolder folder;
    const std::string storage = folder.file("Storages/inner/a.tvc");
};

}  // namespace tessarine::testing
