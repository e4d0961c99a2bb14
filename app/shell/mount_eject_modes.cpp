#include "app/shell/mount_eject_modes.h"

#include <exception>
#include <map>
#include <optional>

#include "app/runtime/blocking_work.h"
#include "app/shell/command_line_password.h"

namespace tessarine {
namespace {

constexpr std::string_view kEjectFailure = "eject or in-use mark cleanup failed: ";

}  // namespace

QCoro::Task<int> runCommandLineMount(CommandLineVolumes& volumes, std::string path, bool readOnly, LinePrinter print) {
    // Each task is made before it is awaited: g++ 12 destroys the temporaries
    // of a co_await expression twice.
    auto reading = runBlockingWork(WorkPriority::userInitiated, [] { return commandLinePassword(); });
    CommandLinePassword password = co_await std::move(reading);

    std::optional<CommandLineVolumes::MountedVolume> mounted;
    std::exception_ptr failure;
    try {
        auto mounting = volumes.mountLocalStorage({path, password.text(), readOnly, false});
        mounted = co_await std::move(mounting);
    } catch (...) {
        failure = std::current_exception();
    }
    password.wipe();

    print(volumes.log());
    if (mounted) {
        print("mounted at " + mounted->mountPoint);
        co_return 0;
    }
    print("error: " + volumes.localizedDescription(failure));
    if (auto mountPoint = volumes.stillMountedAt(failure)) print("still mounted at " + *mountPoint);
    co_return 1;
}

QCoro::Task<int> runCommandLineEject(CommandLineVolumes& volumes, std::string path, LinePrinter print) {
    std::exception_ptr failure;
    bool retired = false;
    try {
        auto retiring = volumes.retireNativeMountByPath(path);
        retired = co_await std::move(retiring);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        print(std::string(kEjectFailure) + volumes.localizedDescription(failure));
        co_return 1;
    }
    if (retired) {
        print("ejected " + path + "; native TVC session retired");
        co_return 0;
    }

    std::map<std::string, std::string> imageMap;
    auto listing = volumes.attachedImagesViaTool();
    const std::vector<AttachedImage> images = co_await std::move(listing);
    for (const auto& image : images) {
        // For a device listed twice the first path wins.
        if (image.device && image.path) imageMap.emplace(*image.device, *image.path);
    }
    CommandLineVolumes* system = &volumes;
    auto lookUp = [system, path] {
        return std::pair(system->computerName(), ejectMountPoint(path, system->fileSystemModuleMounts()));
    };
    auto lookingUp = runBlockingWork(WorkPriority::userInitiated, std::move(lookUp));
    const std::pair<std::string, std::string> found = co_await std::move(lookingUp);
    const std::string computerName = found.first;
    const std::string mountPoint = found.second;

    try {
        auto ejecting = volumes.runCLIStorageEject(
            mountPoint, std::move(imageMap),
            [computerName](std::string_view mark) { return isInUseMarkOfThisMac(mark, computerName); });
        co_await std::move(ejecting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        print(std::string(kEjectFailure) + volumes.localizedDescription(failure));
        co_return 1;
    }
    print("ejected " + path + "; local in-use mark cleanup complete");
    co_return 0;
}

}  // namespace tessarine
