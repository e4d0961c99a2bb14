/*
 * Makes the folder with mkdtemp, which fills in the pattern in place; if that fails, the
 * destructor has nothing to remove.
 */
#include "tests/support/temporary_folder.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace tessarine::testing {

TemporaryFolder::TemporaryFolder(std::string pattern) {
    if (::mkdtemp(pattern.data())) path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace tessarine::testing
