#pragma once

// A runtime directory of the test's own, so that locks, hand-over items and
// host locks never meet the user's or another test's.

#include <string>

#include "tests/support/scoped_environment.h"
#include "tests/support/temporary_folder.h"

namespace tessarine::testing {

// A fresh folder that XDG_RUNTIME_DIR names for the scope; removed with what
// is in it at the end, and the variable put back.
class PrivateRuntimeDirectory {
public:
    // `pattern` ends in XXXXXX; below /dev/shm where spawned hosts share the folder.
    explicit PrivateRuntimeDirectory(std::string pattern = "/tmp/tessarine-runtime-XXXXXX");
    PrivateRuntimeDirectory(const PrivateRuntimeDirectory&) = delete;
    PrivateRuntimeDirectory& operator=(const PrivateRuntimeDirectory&) = delete;

    // False when the folder could not be made; the variable is then left alone.
    bool ready() const { return !path().empty(); }
    const std::string& path() const { return folder_.path(); }
    // The system's own folder inside, as the code under test names it.
    std::string tessarineDirectory() const { return folder_.file("tessarine"); }

private:
    TemporaryFolder folder_;
    ScopedEnvironment environment_;
};

}  // namespace tessarine::testing
