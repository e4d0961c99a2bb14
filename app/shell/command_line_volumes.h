#pragma once

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime/mount_texts.h"
#include "app/runtime/tool_output.h"
#include "app/volumes/storage_key_file_selection.h"
#include "platform/files/volume_facts.h"

namespace tessarine {

// What the command-line mount and eject use of the volume manager and of the
// live system. The application binds it to the shared VolumeManager; tests
// script it. Every operation runs on the main actor unless it says otherwise;
// failing operations throw, and localizedDescription() words what they threw.
class CommandLineVolumes {
public:
    virtual ~CommandLineVolumes() = default;

    // A local storage mount as the command line asks for it: the file (never
    // a directory) with its path text as typed, the key files and private key
    // chosen as the mount prompt chooses them, and no further options.
    struct LocalMountRequest {
        std::string path;
        std::string_view password;  // valid until the mount returns
        bool readOnly = false;
        // Off for the command line, whatever "RevealAfterMount" says.
        std::optional<bool> revealAfterMount;
        std::vector<StorageKeyFileSelection> keyFiles;
        std::optional<StorageKeyFileSelection> privateKey;
    };
    struct MountedVolume {
        std::string mountPoint;
    };

    virtual QCoro::Task<MountedVolume> mountLocalStorage(LocalMountRequest request) = 0;
    // The volume manager's activity log, one line per event.
    virtual std::string log() const = 0;
    // Retires the native sessions an earlier process left behind (a crash, a
    // kill), before a mount or an eject reads the mount table; what stays
    // busy goes to the activity log.
    virtual QCoro::Task<> recoverNativeSessions() = 0;
    // True when `path` was the raw namespace mount of a native container
    // session, now retired; false when it is no such mount.
    virtual QCoro::Task<bool> retireNativeMountByPath(std::string path) = 0;
    virtual QCoro::Task<std::vector<AttachedImage>> attachedImages() = 0;
    // Ejects the module mount at `mountPoint` and clears this computer's
    // in-use mark in its storage.
    virtual QCoro::Task<> runCLIStorageEject(std::string mountPoint, std::map<std::string, std::string> imageMap,
                                             std::function<bool(std::string_view mark)> isInUseMarkOfThisMachine) = 0;

    // Blocking, off the main actor.
    virtual std::string computerName() = 0;
    // The mounts of the file-system module (type "fuse.tessarine"). Blocking,
    // off the main actor.
    virtual std::vector<MountEntry> fileSystemModuleMounts() = 0;

    // The words of an error one of the operations above threw.
    virtual std::string localizedDescription(std::exception_ptr error) const = 0;
};

// The module mounts whose source is the file at `path`, under whatever name
// the table writes it. Blocking.
std::vector<MountEntry> moduleMountsOfFile(const std::string& path, const std::vector<MountEntry>& moduleMounts);

// The module mounts an eject of `typedPath` (absolute) means: the mount at
// that point as the table has it; else every mount of the file there; else,
// when nothing is there any more, every mount whose source the table writes
// as the path itself (a folder above the file was renamed since the mount).
// Blocking.
std::vector<MountEntry> ejectCandidates(const std::string& typedPath, const std::vector<MountEntry>& moduleMounts);

}  // namespace tessarine
