/*
 * Makes the folder first, then names it in XDG_RUNTIME_DIR only if that worked.
 */
#include "tests/support/private_runtime_directory.h"

#include <utility>

namespace tessarine::testing {

PrivateRuntimeDirectory::PrivateRuntimeDirectory(std::string pattern) : folder_(std::move(pattern)) {
    if (ready()) environment_.set("XDG_RUNTIME_DIR", path().c_str());
}

}  // namespace tessarine::testing
