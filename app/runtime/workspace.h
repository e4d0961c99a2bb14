#pragma once

#include <string>
#include <vector>

namespace tessarine {

// What the desktop opens for the application: a folder in the file
// manager, or files shown selected in theirs.
class Workspace {
public:
    virtual ~Workspace() = default;
    virtual void openFolder(const std::string& path) = 0;
    virtual void revealFiles(const std::vector<std::string>& paths) = 0;
};

}  // namespace tessarine
