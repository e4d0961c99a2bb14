/*
 * Turns an action URL back into a request; makeSidebarActionURL writes what is read here. The
 * URL's shape is checked first, then the query items are collected, and their values are converted
 * last, so a request comes back only when each part has passed.
 */
#include "findersync/volume_sidebar_action_request.h"

#include <strings.h>

#include "findersync/volume_sidebar_snapshot.h"
#include "platform/url/url_components.h"

namespace tessarine {
namespace {

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because a string view need not end in a null byte: with equal
    // sizes, the limit given to strncasecmp keeps it inside both views.
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string_view rawValue(VolumeSidebarAction action) {
    return action == VolumeSidebarAction::showSource ? "showSource" : "forgetSavedPassword";
}

std::optional<VolumeSidebarActionRequest> VolumeSidebarActionRequest::parse(std::string_view url) {
    const auto components = URLComponents::parse(url);
    if (!components || !equalIgnoringCase(components->scheme, kScheme) || !components->host ||
        !equalIgnoringCase(*components->host, kHost))
        return std::nullopt;
    const auto items = components->queryItems();
    if (!items) return std::nullopt;
    const URLQueryItem* action = nullptr;
    const URLQueryItem* token = nullptr;
    const URLQueryItem* mount = nullptr;
    for (const URLQueryItem& item : *items) {
        const URLQueryItem** slot = item.name == "action"  ? &action
                                    : item.name == "token" ? &token
                                    : item.name == "mount" ? &mount
                                                           : nullptr;
        if (!slot) continue;
        // A filled slot means the name came twice, as in "mount=/a&mount=/b"; the whole URL is
        // refused instead of one value being picked. Items with other names were skipped above and
        // do no harm.
        if (*slot) return std::nullopt;
        *slot = &item;
    }
    if (!action || !token || !mount || !action->value || !token->value || !mount->value) return std::nullopt;

    VolumeSidebarActionRequest request;
    if (*action->value == rawValue(VolumeSidebarAction::showSource))
        request.action = VolumeSidebarAction::showSource;
    else if (*action->value == rawValue(VolumeSidebarAction::forgetSavedPassword))
        request.action = VolumeSidebarAction::forgetSavedPassword;
    else
        return std::nullopt;
    const auto parsed = Uuid::parse(*token->value);
    // The root is this process's own setting at the time of parsing, as the URL carries none.
    if (!parsed || !isValidSidebarMountPoint(*mount->value, sidebarMountRoot())) return std::nullopt;
    request.authorizationToken = *parsed;
    request.mountPoint = *mount->value;
    return request;
}

}  // namespace tessarine
