#include "app/shell/mount_eject_modes.h"

#include <exception>
#include <map>
#include <optional>

#include "app/runtime/blocking_work.h"
#include "app/shell/command_line_keys.h"
#include "app/shell/command_line_password.h"
#include "app/shell/eject_texts.h"
#include "app/shell/mount_refusal.h"

namespace tessarine {

QCoro::Task<int> runCommandLineMount(CommandLineVolumes& volumes, command_mode::Mount request, LinePrinter print) {
    // Each task is made before it is awaited: g++ 12 destroys the temporaries
    // of a co_await expression twice.
    CommandLineVolumes* system = &volumes;
    const std::string path = request.path;
    // What a crashed mount left is gone before the table is read.
    auto recovering = volumes.recoverNativeSessions();
    co_await std::move(recovering);
    // A file that cannot be mounted, or is mounted already, is refused before
    // its password is asked for.
    auto checking = runBlockingWork(WorkPriority::userInitiated, [system, path] {
        return commandLineMountRefusal(path, system->fileSystemModuleMounts());
    });
    const std::optional<std::string> refusal = co_await std::move(checking);
    if (refusal) {
        print("error: " + *refusal);
        co_return 1;
    }
    auto choosing =
        runBlockingWork(WorkPriority::userInitiated, [keyFiles = request.keyFiles, privateKey = request.privateKey] {
            return chooseCommandLineKeys(keyFiles, privateKey);
        });
    std::variant<CommandLineKeys, std::string> chosen = co_await std::move(choosing);
    if (const std::string* keyRefusal = std::get_if<std::string>(&chosen)) {
        print("error: " + *keyRefusal);
        co_return 1;
    }
    CommandLineKeys& keys = std::get<CommandLineKeys>(chosen);

    auto reading = runBlockingWork(WorkPriority::userInitiated, [] { return commandLinePassword(); });
    CommandLinePassword password = co_await std::move(reading);

    std::optional<CommandLineVolumes::MountedVolume> mounted;
    std::exception_ptr failure;
    try {
        auto mounting = volumes.mountLocalStorage(
            {path, password.text(), request.readOnly, false, std::move(keys.keyFiles), std::move(keys.privateKey)});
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
    // The file was mounted nowhere before: a mount of it now is one this
    // attempt left behind when its own eject failed too.
    auto looking = runBlockingWork(WorkPriority::userInitiated, [system, path] {
        return moduleMountsOfFile(path, system->fileSystemModuleMounts());
    });
    const std::vector<MountEntry> left = co_await std::move(looking);
    for (const MountEntry& mount : left) print("still mounted at " + mount.mountPoint);
    co_return 1;
}

namespace {

// The eject of the native session `path` names (an inner volume's mount
// point or its service volume's), told as the eject of `typed`: its exit
// status, or none when `path` is no native session's.
QCoro::Task<std::optional<int>> retireNativeSession(CommandLineVolumes& volumes, std::string path, std::string typed,
                                                    LinePrinter print) {
    std::exception_ptr failure;
    bool retired = false;
    try {
        auto retiring = volumes.retireNativeMountByPath(path);
        retired = co_await std::move(retiring);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        print("error: " + ejectFailedText(typed, volumes.localizedDescription(failure)));
        co_return 1;
    }
    if (!retired) co_return std::nullopt;
    print("ejected " + typed + "; native TVC session retired");
    co_return 0;
}

}  // namespace

QCoro::Task<int> runCommandLineEject(CommandLineVolumes& volumes, std::string path, LinePrinter print) {
    // A session a crashed mount left has no owner to wait for: it is retired
    // here, and the eject then finds nothing of it.
    CommandLineVolumes* system = &volumes;
    auto before = runBlockingWork(WorkPriority::userInitiated, [system, path] {
        return !ejectCandidates(path, system->fileSystemModuleMounts()).empty();
    });
    const bool mountedBefore = co_await std::move(before);
    auto recovering = volumes.recoverNativeSessions();
    co_await std::move(recovering);
    auto retiring = retireNativeSession(volumes, path, path, print);
    if (const std::optional<int> status = co_await std::move(retiring)) co_return *status;

    std::map<std::string, std::string> imageMap;
    auto listing = volumes.attachedImages();
    const std::vector<AttachedImage> images = co_await std::move(listing);
    for (const auto& image : images) {
        // For a device listed twice the first path wins.
        if (image.device && image.path) imageMap.emplace(*image.device, *image.path);
    }
    struct Found {
        std::string computerName;
        std::vector<MountEntry> moduleMounts;
    };
    auto lookUp = [system] { return Found{system->computerName(), system->fileSystemModuleMounts()}; };
    auto lookingUp = runBlockingWork(WorkPriority::userInitiated, std::move(lookUp));
    const Found found = co_await std::move(lookingUp);
    const std::string computerName = found.computerName;
    const std::vector<MountEntry> candidates = ejectCandidates(path, found.moduleMounts);
    if (candidates.empty() && mountedBefore) {
        print("ejected " + path + "; native TVC session retired");
        co_return 0;
    }
    if (candidates.size() != 1) {
        print("error: " + (candidates.empty() ? nothingMountedText(path, found.moduleMounts)
                                              : mountedMoreThanOnceText(path, candidates)));
        co_return 1;
    }

    // A storage typed for its mount: when that mount is a native session's
    // service volume, the eject is the session's retirement.
    const std::string& mountPoint = candidates.front().mountPoint;
    if (mountPoint != path) {
        auto retiringByMount = retireNativeSession(volumes, mountPoint, path, print);
        if (const std::optional<int> status = co_await std::move(retiringByMount)) co_return *status;
    }

    std::exception_ptr failure;
    try {
        auto ejecting = volumes.runCLIStorageEject(
            mountPoint, std::move(imageMap),
            [computerName](std::string_view mark) { return isInUseMarkOfThisMachine(mark, computerName); });
        co_await std::move(ejecting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        print("error: " + ejectFailedText(path, volumes.localizedDescription(failure)));
        co_return 1;
    }
    print("ejected " + path + "; local in-use mark cleanup complete");
    co_return 0;
}

}  // namespace tessarine
