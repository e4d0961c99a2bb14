#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/values/uuid.h"

namespace tessarine {

enum class VolumeSidebarAction { showSource, forgetSavedPassword };

// What the sidebar asks the application to do, by
// "tessarinemount://volume-sidebar-action?action=…&token=…&mount=…".
struct VolumeSidebarActionRequest {
    static constexpr const char* kScheme = "tessarinemount";
    static constexpr const char* kHost = "volume-sidebar-action";

    VolumeSidebarAction action = VolumeSidebarAction::showSource;
    Uuid authorizationToken;
    std::string mountPoint;

    // None for anything but such a URL (scheme and host in any case) with
    // exactly one each of "action", "token" and "mount", a known action, a
    // token in its 36-character form and a valid sidebar mount point.
    static std::optional<VolumeSidebarActionRequest> parse(std::string_view url);
    friend bool operator==(const VolumeSidebarActionRequest&, const VolumeSidebarActionRequest&) = default;
};

std::string_view rawValue(VolumeSidebarAction action);

}  // namespace tessarine
