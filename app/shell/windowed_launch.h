#pragma once

// What the windowed application is started for: the arguments that no
// command-line mode takes (the desktop's "Exec=tessarine-mount %U" and its
// launcher actions, the file manager's actions, the protection service's
// notice launch).

#include <optional>
#include <string>
#include <vector>

namespace tessarine {

// The four file-manager actions, by the selectors their entries name.
inline constexpr const char* kMountServiceSelector = "mountWithTessarine";
inline constexpr const char* kAddToSavedStoragesServiceSelector = "addToSavedStorages";
inline constexpr const char* kChangePasswordServiceSelector = "changePasswordWithTessarine";
inline constexpr const char* kStorageFileOperationServiceSelector = "storageFileOperationWithTessarine";
inline constexpr const char* kStorageGuardNoticeOption = "--storage-guard-notice";

// The launcher's actions: the menus' "Open Storage…" and "Storage Library…".
enum class LauncherCommand { openStorage, storageLibrary };
inline constexpr const char* kOpenStorageOption = "--open-storage";
inline constexpr const char* kStorageLibraryOption = "--storage-library";

struct ServiceRequest {
    std::string selector;
    std::string userData;
    std::vector<std::string> paths;  // absolute
    friend bool operator==(const ServiceRequest&, const ServiceRequest&) = default;
};

struct WindowedLaunchRequest {
    bool storageGuardNotice = false;
    // In the order given: files as absolute file URLs, other URLs as typed.
    std::vector<std::string> urls;
    // "--service SELECTOR [USERDATA] -- FILE…"
    std::optional<ServiceRequest> service;
    // "--open-storage" or "--storage-library", alone.
    std::optional<LauncherCommand> command;
    friend bool operator==(const WindowedLaunchRequest&, const WindowedLaunchRequest&) = default;
};

// The request of the arguments after the program's name; relative paths are
// taken in `workingDirectory`. None for an option it does not know, a
// service without its selector or "--", an unknown selector, or a launcher
// command beside any other argument.
std::optional<WindowedLaunchRequest> parseWindowedArguments(const std::vector<std::string>& arguments,
                                                            const std::string& workingDirectory);

}  // namespace tessarine
