#include "app/volumes/system/live_volume_manager_system.h"

#include <unistd.h>

#include <QProcess>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/protection/storage_guard_client.h"
#include "app/records/hand_over_writers.h"
#include "app/records/storage_file_fingerprint.h"
#include "app/runtime/blocking_work.h"
#include "app/runtime/clock.h"
#include "app/runtime/secret_string.h"
#include "app/volumes/native/helper_records.h"
#include "app/volumes/system/busy_mark_operations.h"
#include "app/volumes/system/cloud_mount_keychain.h"
#include "app/volumes/system/system_adapters.h"
#include "base/errors/platform_error.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "engine/session/storage_session.h"
#include "registry/container_credentials.h"
#include "registry/write_failures.h"

namespace tessarine {
namespace {

using System = VolumeManagerSystem;
template <class T>
using Task = QCoro::Task<T>;

constexpr auto kUser = WorkPriority::userInitiated;
constexpr std::chrono::seconds kImageListTimeout{15};

PlatformError unsupported() { return PlatformError::posix(ENOTSUP); }

std::string hostComputerName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
    return "Mac";
}

Task<std::vector<AttachedImage>> attachedImagesThrough(System::Task<ProcessResult> listing) {
    ProcessResult result = co_await std::move(listing);
    co_return parseAttachedImages(result.output);
}

Task<void> sleepOn(std::shared_ptr<LiveClock> clock, std::stop_token stop, System::Duration duration) {
    co_await clock->sleep(duration, std::move(stop));
}

template <class T>
Task<T> guardUnavailable() {
    throw StorageGuardClientFailure::unavailable;
    co_return T{};
}
template <>
Task<void> guardUnavailable<void>() {
    throw StorageGuardClientFailure::unavailable;
    co_return;
}

void fillMountDefaults(LiveMountOperations& m) {
    if (!m.mountPathResource)
        m.mountPathResource = [](StorageURL, bool, std::vector<std::string>) -> Task<StorageURL> {
            throw unsupported();
            co_return StorageURL::fileURL("");
        };
    if (!m.mountGenericResource)
        m.mountGenericResource = [](StorageURL, std::vector<std::string>) -> Task<StorageURL> {
            throw unsupported();
            co_return StorageURL::fileURL("");
        };
    if (!m.computerName) m.computerName = hostComputerName;
    if (!m.isMountPoint) m.isMountPoint = [](const std::string&) { return false; };
    if (!m.unmountAndEject) m.unmountAndEject = [](const StorageURL&) { throw unsupported(); };
    if (!m.removeEmptyDirectory) m.removeEmptyDirectory = [](const std::string&) { return false; };
    if (!m.extensionFailures)
        m.extensionFailures = [] { return extensionFailureLines(userStatePath("TessarineFS.log").string()); };
    if (!m.fileSystemExtensionEnabled) m.fileSystemExtensionEnabled = []() -> std::optional<bool> { return {}; };
    if (!m.prepareFileSystemExtension) m.prepareFileSystemExtension = []() -> Task<void> { co_return; };
    if (!m.readOnlyTVCSourcePaths)
        m.readOnlyTVCSourcePaths = [](LiveMountOperations::RunTool) -> Task<std::vector<std::string>> {
            throw unsupported();
            co_return std::vector<std::string>{};
        };
    if (!m.existingTVCMounts)
        m.existingTVCMounts = [](LiveMountOperations::RunTool) -> Task<std::vector<AttachedImage>> {
            throw unsupported();
            co_return std::vector<AttachedImage>{};
        };
    if (!m.mountedFilesystemDevice)
        m.mountedFilesystemDevice = [](const std::string&, const std::optional<std::string>&) {
            return std::optional<uint64_t>();
        };
    if (!m.nativeVolumePresent) m.nativeVolumePresent = [](const NativeTVCVolume&) -> bool { throw unsupported(); };
    if (!m.mountBlockResource) m.mountBlockResource = [](const std::string&, uint64_t, bool) { throw unsupported(); };
}

void fillGuardDefaults(LiveGuardOperations& g) {
    if (!g.guardReserve)
        g.guardReserve = [](std::string) { return guardUnavailable<std::optional<StorageGuardMountLease>>(); };
    if (!g.guardActivate)
        g.guardActivate = [](StorageGuardMountLease, std::string) { return guardUnavailable<void>(); };
    if (!g.guardRelease) g.guardRelease = [](StorageGuardMountLease) { return guardUnavailable<void>(); };
}

// The record is copied by value into the manager: members share their state
// through this block, never through the record's address.
struct LiveState {
    ToolDispatchTable tools;
    LiveMountOperations mounts;
    std::filesystem::path recents;
    UserDefaults defaults;
    std::shared_ptr<LiveClock> clock;
    std::stop_token sleepStop;
};

// The `run` member: the dispatch on a pool thread, no priority of its own.
System::Task<ProcessResult> runTool(std::shared_ptr<LiveState> state, std::string executable,
                                    std::vector<std::string> arguments, std::optional<System::Duration> timeout) {
    auto work = [state, invocation = ToolInvocation{std::move(executable), std::move(arguments), timeout}] {
        return state->tools.run(invocation);
    };
    return runBlockingWork(kUser, std::move(work));
}

LiveMountOperations::RunTool runOf(const std::shared_ptr<LiveState>& state) {
    return
        [state](std::string executable, std::vector<std::string> arguments, std::optional<System::Duration> timeout) {
            return runTool(state, std::move(executable), std::move(arguments), timeout);
        };
}

}  // namespace

bool processMayAttachAndMount() {
    if (::geteuid() != 0) return false;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) != 0) continue;
        const unsigned long long effective = std::strtoull(line.c_str() + 7, nullptr, 16);
        constexpr unsigned kCapSysAdmin = 21;
        return (effective >> kCapSysAdmin) & 1ULL;
    }
    return false;
}

std::filesystem::path userStatePath(const std::string& name) {
    std::filesystem::path base;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home && *home ? home : "/") / ".local" / "state";
    }
    return base / "tessarine" / name;
}

std::vector<StorageURL> loadRecentContainers(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return {};
    std::stringstream text;
    text << in.rdbuf();
    const nlohmann::json list = nlohmann::json::parse(text.str(), nullptr, false);
    std::vector<StorageURL> urls;
    if (!list.is_array()) return urls;
    for (const nlohmann::json& entry : list) {
        if (entry.is_string() && urls.size() < 10) urls.push_back(StorageURL::fileURL(entry.get<std::string>()));
    }
    return urls;
}

namespace {

void writeRecentContainers(const std::filesystem::path& file, const std::vector<StorageURL>& urls) {
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    nlohmann::json list = nlohmann::json::array();
    for (const StorageURL& url : urls) list.push_back(url.path());
    const std::filesystem::path temporary = file.string() + ".tmp-" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << list.dump();
        if (!out.flush()) {
            std::filesystem::remove(temporary, ignored);
            return;
        }
    }
    std::filesystem::rename(temporary, file, ignored);
    if (ignored) std::filesystem::remove(temporary, ignored);
}

}  // namespace

void noteRecentContainer(const std::filesystem::path& file, const StorageURL& url) {
    const std::vector<StorageURL> known = loadRecentContainers(file);
    std::vector<StorageURL> urls = known;
    std::erase_if(urls, [&](const StorageURL& entry) { return entry.path() == url.path(); });
    urls.insert(urls.begin(), url);
    if (urls.size() > 10) urls.resize(10);
    // A storage mounted again is already first: the list stays as written.
    const auto samePath = [](const StorageURL& a, const StorageURL& b) { return a.path() == b.path(); };
    if (std::equal(urls.begin(), urls.end(), known.begin(), known.end(), samePath)) return;
    writeRecentContainers(file, urls);
}

void clearRecentContainers(const std::filesystem::path& file) { writeRecentContainers(file, {}); }

VolumeManagerSystem makeLiveVolumeManagerSystem(LiveSystemOptions options) {
    fillMountDefaults(options.mounts);
    fillGuardDefaults(options.guard);
    auto state = std::make_shared<LiveState>(LiveState{
        std::move(options.tools), std::move(options.mounts),
        options.recentContainersFile.value_or(userStatePath("recent-containers.json")),
        options.defaults.value_or(UserDefaults::standard()), std::make_shared<LiveClock>(), options.sleepStop});

    System s;
    s.usesBlockDevice = false;
    s.computerName = [state] {
        auto work = [name = state->mounts.computerName] { return name(); };
        return runBlockingWork(kUser, std::move(work));
    };
    s.probe = [](std::string path) {
        auto work = [path] { return StorageSession::probe(path); };
        return runBlockingWork(kUser, std::move(work));
    };
    s.sourceAccess = [](StorageURL url, bool readOnly) {
        auto work = [url, readOnly] { return StorageSourceAccess::inspect(url, readOnly); };
        return runBlockingWork(kUser, std::move(work));
    };
    s.verifyPassword = [](std::string path, std::string password, bool readOnly) {
        auto work = [path, password = SecretString(std::move(password)), readOnly] {
            verifyStoragePassword(path, password.view(), readOnly);
        };
        return runBlockingWork(kUser, std::move(work));
    };
    s.identifier = [](std::string path) {
        auto work = [path] { return StorageFileFingerprint(path).identifier(); };
        return runBlockingWork(kUser, std::move(work));
    };
    s.busiedName = [](std::string path) {
        auto work = [path] { return StorageSession::busiedName(path); };
        return runBlockingWork(kUser, std::move(work));
    };
    s.setBusiedName = [](std::string path, std::optional<std::string> mark) {
        auto work = [path, mark] { StorageSession::setBusiedName(path, mark); };
        return runBlockingWork(kUser, std::move(work));
    };
    s.register_ = [](Uuid identifier, std::string name, std::string password) {
        auto work = [identifier, name, password = SecretString(std::move(password))] {
            registerContainer(identifier, name, password.text());
        };
        return runBlockingWork(kUser, std::move(work));
    };
    s.removeRegistration = [](Uuid identifier) {
        auto work = [identifier] {
            try {
                removeContainerRegistration(identifier);
            } catch (...) {
            }
        };
        return runBlockingWork(kUser, std::move(work));
    };
    s.storeToken = [](std::string token, std::string account) {
        // The token is the password itself: it moves into a wiped holder, never a copy.
        auto work = [token = SecretString(std::move(token)), account] { storeMountToken(token.text(), account); };
        return runBlockingWork(kUser, std::move(work));
    };
    s.discardToken = [](std::string account) {
        auto work = [account] { removeMountToken(account); };
        return runBlockingWork(kUser, std::move(work));
    };
    s.registerCloud = [](CloudMountDescriptor descriptor) {
        auto work = [descriptor] { storeCloudMountDescriptor(descriptor); };
        return runBlockingWork(kUser, std::move(work));
    };
    s.removeCloudRegistration = [](Uuid mountID) {
        auto work = [mountID] { removeCloudMountDescriptor(mountID); };
        return runBlockingWork(kUser, std::move(work));
    };
    s.cloudFailure = [](Uuid mountID) {
        auto work = [mountID] {
            try {
                return loadCloudMountFailure(mountID);
            } catch (...) {
                return std::shared_ptr<const CloudMountFailureRecord>();
            }
        };
        return runBlockingWork(kUser, std::move(work));
    };
    s.clearCloudFailure = [](Uuid mountID) {
        auto work = [mountID] { removeCloudMountFailure(mountID); };
        return runBlockingWork(kUser, std::move(work));
    };
    s.securityScopedAccess = [](StorageURL url, bool readOnly) {
        auto work = [url, readOnly] { return makeSecurityScopedURLAccess(url, readOnly); };
        return runBlockingWork(kUser, std::move(work));
    };
    s.mountPathResource = state->mounts.mountPathResource;
    s.mountGenericResource = state->mounts.mountGenericResource;
    s.run = runOf(state);
    s.sleep = [state](System::Duration duration) { return sleepOn(state->clock, state->sleepStop, duration); };
    s.attachedImages = [state] {
        return attachedImagesThrough(runTool(state, kDiskImageTool, {"info", "-plist"}, kImageListTimeout));
    };
    s.isMountPoint = [state](std::string path) {
        auto work = [operation = state->mounts.isMountPoint, path] { return operation(path); };
        return runBlockingWork(kUser, std::move(work));
    };
    s.unmountAndEject = [state](StorageURL mountPoint) {
        auto work = [operation = state->mounts.unmountAndEject, mountPoint] { operation(mountPoint); };
        return runBlockingWork(kUser, std::move(work));
    };
    if (options.windowed) {
        s.reveal = [](StorageURL url) { QProcess::startDetached("xdg-open", {QString::fromStdString(url.path())}); };
    } else {
        s.reveal = [](StorageURL) {};
    }
    s.noteRecent = [state](StorageURL url) { noteRecentContainer(state->recents, url); };
    s.recentContainers = [state] { return loadRecentContainers(state->recents); };
    s.clearRecents = [state] { clearRecentContainers(state->recents); };
    s.extensionFailures = [state] {
        auto work = [operation = state->mounts.extensionFailures] { return operation(); };
        return runBlockingWork(kUser, std::move(work));
    };
    s.createDirectory = [](std::string path) {
        auto work = [path] {
            std::error_code error;
            std::filesystem::create_directories(path, error);
            if (error) throw PlatformError::posix(error.value());
        };
        return runBlockingWork(kUser, std::move(work));
    };
    s.fileExists = [](std::string path) {
        auto work = [path] {
            std::error_code ignored;
            return std::filesystem::exists(path, ignored);
        };
        return runBlockingWork(kUser, std::move(work));
    };
    s.removeEmptyDirectory = [state](std::string path) {
        auto work = [operation = state->mounts.removeEmptyDirectory, path] { return operation(path); };
        return runBlockingWork(kUser, std::move(work));
    };
    s.fileSystemExtensionEnabled = [state] {
        auto work = [operation = state->mounts.fileSystemExtensionEnabled] { return operation(); };
        return runBlockingWork(WorkPriority::utility, std::move(work));
    };
    s.prepareFileSystemExtension = state->mounts.prepareFileSystemExtension;
    s.readOnlyTVCSourcePaths = [state] { return state->mounts.readOnlyTVCSourcePaths(runOf(state)); };
    s.existingTVCMounts = [state] { return state->mounts.existingTVCMounts(runOf(state)); };
    if (options.resolveBusyTVC) {
        s.resolveBusyTVC = options.resolveBusyTVC;
    } else {
        s.resolveBusyTVC = [](std::string, std::string) -> Task<TVCBusyDecision> { co_return TVCBusyDecision::cancel; };
    }
    s.noteExistingReadOnly = options.noteExistingReadOnly ? options.noteExistingReadOnly : [] {};
    s.authenticateBusyTVC = [](StorageURL url, std::string password, System::Capabilities keyFiles,
                               System::Capabilities privateKeys) {
        auto work = [url, password = SecretString(std::move(password)), keyFiles, privateKeys]() mutable {
            const HeaderDigest digest = authenticateBusyContainer(url, std::move(password), keyFiles, privateKeys);
            return std::vector<uint8_t>(digest.begin(), digest.end());
        };
        return runBlockingWork(kUser, std::move(work));
    };
    s.claimBusyTVC = [](StorageURL url, StorageSourceAccess access, std::string expectedMark, std::string newMark,
                        std::vector<uint8_t> headerDigest) {
        auto work = [url, access, expectedMark, newMark, headerDigest] {
            claimBusyContainer(url, access, expectedMark, newMark, headerDigest);
        };
        return runBlockingWork(kUser, std::move(work));
    };
    s.normalizeBusyMark = [](std::string path, std::string proposed) {
        auto work = [path, proposed] { return StorageSession::normalizedBusiedName(path, proposed); };
        return runBlockingWork(kUser, std::move(work));
    };
    s.clearOwnedBusyMark = [](std::string path, std::string mark,
                              std::optional<StorageSourceAccess::Identity> identity) {
        auto work = [path, mark, identity] { return clearOwnedStorageMark(path, mark, identity); };
        return runBlockingWork(kUser, std::move(work));
    };
    s.guardReserve = options.guard.guardReserve;
    s.guardActivate = options.guard.guardActivate;
    s.guardRelease = options.guard.guardRelease;
    s.isSMBSource = [](std::string path) {
        auto work = [path] { return isStorageOnSMBShare(path); };
        return runBlockingWork(kUser, std::move(work));
    };
    s.allowSMBWrites = [state] {
        if (!StorageBuildPolicy::allowsSMBStorageAccess()) return false;
        return state->defaults.boolValue(UserDefaults::kAllowSMBStorageWrites).value_or(false);
    };
    s.mountBlockResource = [state](std::string device, uint64_t registryEntryID, bool readOnly) {
        auto work = [operation = state->mounts.mountBlockResource, device, registryEntryID, readOnly] {
            operation(device, registryEntryID, readOnly);
        };
        return runBlockingWork(kUser, std::move(work));
    };
    s.mountedFilesystemDevice = [state](std::string mountPoint, std::optional<std::string> source) {
        auto work = [operation = state->mounts.mountedFilesystemDevice, mountPoint, source] {
            return operation(mountPoint, source);
        };
        return runBlockingWork(kUser, std::move(work));
    };
    s.nativeWriteFailure = [](SectorProbeRegistration registration) {
        auto work = [registration]() -> std::optional<int32_t> {
            if (std::optional<SectorProbeWriteFailure> failure = SectorProbeRegistry::loadWriteFailure(registration))
                return failure->code;
            return std::nullopt;
        };
        return runBlockingWork(kUser, std::move(work));
    };
    const bool nativeRoute = options.nativeOpenHooksBound && processMayAttachAndMount();
    s.nativeLifecycleOwnerEnabled = nativeRoute;
    s.nativeTVCEnabled = nativeRoute;
    s.nativeCheckpoint = std::nullopt;
    s.nativeFilesystems = std::nullopt;
    // Bound by the native open hooks; the native route is off until then.
    s.nativeNTFSInspection = [](StorageURL, StorageSourceAccess, std::string password, System::Capabilities,
                                System::Capabilities,
                                std::optional<TVCKeyFileCapability>) -> Task<std::optional<NTFSOpenFailure>> {
        wipeString(password);
        throw unsupported();
        co_return std::nullopt;
    };
    s.nativeVolumePresent = [state](NativeTVCVolume volume) {
        auto work = [operation = state->mounts.nativeVolumePresent, volume] { return operation(volume); };
        return runBlockingWork(kUser, std::move(work));
    };
    return s;
}

}  // namespace tessarine
