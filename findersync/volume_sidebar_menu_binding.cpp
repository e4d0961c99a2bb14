/*
 * Ties a menu to the volume it was opened on and decides later whether that tie still holds.
 * makeMenuBinding copies the mount point, source and token; currentSource compares the copy with
 * the present sources, and makeSidebarActionURL builds on that with checks against the present
 * snapshot.
 */
#include "findersync/volume_sidebar_menu_binding.h"

#include "platform/url/url_components.h"

namespace tessarine {

std::optional<VolumeSidebarMenuBinding> makeMenuBinding(const std::string& mountPoint,
                                                        const VolumeSidebarSources& sources,
                                                        const std::optional<VolumeSidebarSnapshot>& snapshot,
                                                        const std::string& root) {
    if (!isValidSidebarMountPoint(mountPoint, root)) return std::nullopt;
    const auto source = sources.find(mountPoint);
    if (source == sources.end()) return std::nullopt;
    std::optional<Uuid> token;
    // Without a storage for this mount point the binding is still made, but has no token. Such a
    // menu can show a source file directly, while makeSidebarActionURL gives none for it.
    if (snapshot && snapshot->storage(mountPoint, root)) token = snapshot->authorizationToken;
    return VolumeSidebarMenuBinding{mountPoint, source->second, token};
}

std::optional<VolumeSidebarSource> currentSource(const VolumeSidebarMenuBinding& binding,
                                                 const VolumeSidebarSources& sources) {
    const auto source = sources.find(binding.mountPoint);
    // The mount point alone is not enough: if /m/A was opened from /x/1 and is now mounted from
    // /x/2, the binding no longer counts.
    if (source == sources.end() || source->second != binding.source) return std::nullopt;
    return binding.source;
}

std::optional<std::string> makeSidebarActionURL(VolumeSidebarAction action,
                                                const std::optional<VolumeSidebarSnapshot>& snapshot,
                                                const VolumeSidebarSources& sources,
                                                const VolumeSidebarMenuBinding& binding, const std::string& root) {
    // Must come before the token comparison, which reads both optionals.
    if (!currentSource(binding, sources) || !binding.authorizationToken || !snapshot) return std::nullopt;
    // A snapshot with a different token ends the actions of menus opened under the earlier one,
    // even if the volume is still mounted.
    if (snapshot->authorizationToken != *binding.authorizationToken) return std::nullopt;
    const std::optional<VolumeSidebarSnapshot::Storage> storage = snapshot->storage(binding.mountPoint, root);
    if (!storage) return std::nullopt;
    // Asks the present snapshot, so a password that was saved when the menu opened but is no
    // longer marked as saved gives no URL.
    if (action == VolumeSidebarAction::forgetSavedPassword && !storage->hasSavedPassword) return std::nullopt;
    return std::string(VolumeSidebarActionRequest::kScheme) + "://" + VolumeSidebarActionRequest::kHost +
           "?action=" + percentEncoded(rawValue(action)) + "&token=" + binding.authorizationToken->text() +
           "&mount=" + percentEncoded(binding.mountPoint);
}

}  // namespace tessarine
