#pragma once

#include <string>

namespace tessarine {

// What the desktop opens for the application: a folder in the file manager.
class Workspace {
public:
    virtual ~Workspace() = default;
    virtual void openFolder(const std::string& path) = 0;
};

// The desktop's handler of folders (QDesktopServices).
class DesktopWorkspace final : public Workspace {
public:
    void openFolder(const std::string& path) override;
};

}  // namespace tessarine
