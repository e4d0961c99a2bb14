#pragma once

#include <optional>
#include <string>

#include "findersync/volume_sidebar_action_request.h"
#include "findersync/volume_sidebar_discovery.h"

namespace tessarine {

// The target a sidebar menu was built for, kept until the user picks an item.
struct VolumeSidebarMenuBinding {
    std::string mountPoint;
    VolumeSidebarSource source;
    // The snapshot's token when one of its storages held the mount point.
    std::optional<Uuid> authorizationToken;
    friend bool operator==(const VolumeSidebarMenuBinding&, const VolumeSidebarMenuBinding&) = default;
};

// None for a mount point that is no valid sidebar mount point or has no source.
std::optional<VolumeSidebarMenuBinding> makeMenuBinding(const std::string& mountPoint,
                                                        const VolumeSidebarSources& sources,
                                                        const std::optional<VolumeSidebarSnapshot>& snapshot,
                                                        const std::string& root);

// The captured source while the same source is still mounted there.
std::optional<VolumeSidebarSource> currentSource(const VolumeSidebarMenuBinding& binding,
                                                 const VolumeSidebarSources& sources);

// "tessarinemount://volume-sidebar-action?action=…&token=…&mount=…" when the
// captured source is still mounted, the binding's token is the held
// snapshot's, a storage of it holds the mount point and, to forget a
// password, that storage has one saved; none otherwise.
std::optional<std::string> makeSidebarActionURL(VolumeSidebarAction action,
                                                const std::optional<VolumeSidebarSnapshot>& snapshot,
                                                const VolumeSidebarSources& sources,
                                                const VolumeSidebarMenuBinding& binding, const std::string& root);

}  // namespace tessarine
