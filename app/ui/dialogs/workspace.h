#pragma once

#include <QDBusConnection>

#include <optional>
#include <string>
#include <vector>

#include "app/runtime/workspace.h"

namespace tessarine {

// The desktop's handler of folders (QDesktopServices) and the file manager
// (revealInFileManager) on `bus`; none: the session bus of each reveal.
class DesktopWorkspace final : public Workspace {
public:
    explicit DesktopWorkspace(std::optional<QDBusConnection> bus = std::nullopt) : bus_(std::move(bus)) {}
    void openFolder(const std::string& path) override;
    void revealFiles(const std::vector<std::string>& paths) override;

private:
    std::optional<QDBusConnection> bus_;
};

}  // namespace tessarine
