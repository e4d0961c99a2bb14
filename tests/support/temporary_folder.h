#pragma once

// A folder of the test's own for files it makes.

#include <string>

namespace tessarine::testing {

// A fresh folder, removed with everything in it at the end (links inside are
// removed, never followed).
class TemporaryFolder {
public:
    // `pattern` ends in XXXXXX: /tmp, or /dev/shm where tmpfs matters.
    explicit TemporaryFolder(std::string pattern = "/tmp/tessarine-test-XXXXXX");
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    // Empty when the folder could not be made.
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace tessarine::testing
