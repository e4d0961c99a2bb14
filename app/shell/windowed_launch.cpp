/*
 * Turns the arguments left for the windowed application into one WindowedLaunchRequest, or into
 * nothing when they do not fit. A launcher command must stand alone; otherwise a single pass from
 * left to right sorts the arguments into the notice flag, a service request and a list of URLs.
 * Files join that list as absolute file URLs, so later code handles one form. The parser keeps no
 * state and does not check that a file exists.
 */
#include "app/shell/windowed_launch.h"

#include <algorithm>
#include <array>

#include "app/runtime/mount_texts.h"
#include "engine/interface/policy/storage_url.h"

namespace tessarine {
namespace {

constexpr std::array kServiceSelectors = {kMountServiceSelector, kAddToSavedStoragesServiceSelector,
                                          kChangePasswordServiceSelector, kStorageFileOperationServiceSelector};

// "scheme:…" with a scheme of RFC 3986's characters; a path never starts so
// unless its first component holds a colon, which a relative file name may.
bool looksLikeURL(const std::string& text) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    const std::string scheme = text.substr(0, colon);
    // The cast is needed because isalpha is undefined for negative char values, which UTF-8 bytes
    // can be.
    if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
    return std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

std::string absolutePath(const std::string& path, const std::string& workingDirectory) {
    return normalizePath(path.starts_with('/') ? path : workingDirectory + "/" + path);
}

}  // namespace

std::optional<WindowedLaunchRequest> parseWindowedArguments(const std::vector<std::string>& arguments,
                                                            const std::string& workingDirectory) {
    WindowedLaunchRequest request;
    if (arguments.size() == 1 && arguments.front() == kOpenStorageOption) {
        request.command = LauncherCommand::openStorage;
        return request;
    }
    if (arguments.size() == 1 && arguments.front() == kStorageLibraryOption) {
        request.command = LauncherCommand::storageLibrary;
        return request;
    }
    // No arguments at all skip the loop and give an empty request, which is valid. A launcher
    // option beside other arguments reaches the '-' branch and is refused.
    for (size_t index = 0; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        if (argument == kStorageGuardNoticeOption) {
            request.storageGuardNotice = true;
        } else if (argument == "--service") {
            if (request.service || index + 1 >= arguments.size()) return std::nullopt;
            ServiceRequest service{arguments[++index], "", {}};
            if (std::find(kServiceSelectors.begin(), kServiceSelectors.end(), service.selector) ==
                kServiceSelectors.end())
                return std::nullopt;
            // User data is optional. In "--service mountWithTessarine X -- a.img" X is taken as
            // user data; without X the next argument is already "--" and user data stays empty.
            if (index + 1 < arguments.size() && arguments[index + 1] != "--") service.userData = arguments[++index];
            if (index + 1 >= arguments.size() || arguments[index + 1] != "--") return std::nullopt;
            ++index;
            // Everything after "--" is a path, even names that start with '-' or look like URLs.
            // This uses up the arguments, so a notice option or further files must come before
            // "--service".
            while (++index < arguments.size())
                service.paths.push_back(absolutePath(arguments[index], workingDirectory));
            request.service = std::move(service);
        } else if (argument.starts_with('-')) {
            return std::nullopt;
        } else if (looksLikeURL(argument)) {
            request.urls.push_back(argument);
        } else {
            request.urls.push_back(StorageURL::fileURL(absolutePath(argument, workingDirectory)).absoluteString());
        }
    }
    return request;
}

}  // namespace tessarine
