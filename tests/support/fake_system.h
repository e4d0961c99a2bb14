#pragma once

// FakeSystem: the scriptable VolumeManager::System of the volume manager's
// tests. Every member answers from a queue of scripted answers (values,
// errors or functions of the arguments), then from its default; every call is
// recorded in order with its arguments. `sleep` and the manager's poll timer
// run on a ManualClock. bindEngine() makes the engine members answer from the
// real engine (StorageSession) on the blocking-work pool.
//
// QCoro::waitFor never returns when the awaited task throws: await a member
// that may fail inside a coroutine of the test's own, which catches the error.

#include <QCoro/QCoroTask>

#include <deque>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "app/runtime/blocking_work.h"
#include "app/runtime/clock.h"
#include "app/volumes/volume_manager.h"
#include "engine/session/storage_session.h"

namespace tessarine::testing {

// One recorded call: the member's name and its arguments as text.
struct FakeCall {
    std::string member;
    std::vector<std::string> arguments;
    friend bool operator==(const FakeCall&, const FakeCall&) = default;
};

namespace fake_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
std::string describe(const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        return value;
    } else if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_arithmetic_v<T>) {
        return std::to_string(value);
    } else if constexpr (std::is_same_v<T, Uuid>) {
        return value.text();
    } else if constexpr (std::is_same_v<T, StorageURL>) {
        return value.path();
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
        std::ostringstream text;
        text << std::chrono::duration<double>(value).count() << "s";
        return text.str();
    } else if constexpr (std::is_same_v<T, CloudProviderKind>) {
        return std::string(cloudProviderRawValue(value));
    } else if constexpr (std::is_same_v<T, StorageSourceAccess>) {
        return value.path;
    } else if constexpr (std::is_same_v<T, NativeTVCVolume>) {
        return value.mountURL.path();
    } else if constexpr (std::is_same_v<T, CloudObjectLocator>) {
        return std::string(cloudProviderRawValue(value.provider)) + "/" + value.accountID + "/" + value.fileID;
    } else if constexpr (std::is_same_v<T, CloudMountDescriptor>) {
        return value.mountID.text();
    } else if constexpr (std::is_same_v<T, StorageGuardMountLease>) {
        return value.lease.text();
    } else if constexpr (std::is_same_v<T, SectorProbeRegistration>) {
        return value.requestID.text();
    } else if constexpr (IsOptional<T>::value) {
        return value ? describe(*value) : std::string("none");
    } else if constexpr (IsVector<T>::value) {
        std::string text = "[";
        for (size_t i = 0; i < value.size(); ++i) text += (i ? "," : "") + describe(value[i]);
        return text + "]";
    } else {
        return "…";
    }
}

}  // namespace fake_detail

template <class Signature>
class Scripted;

// The answers of one member: scripted ones first, in order, then the default.
template <class R, class... A>
class Scripted<R(A...)> {
public:
    using Answer = std::function<R(A...)>;

    void push(Answer answer) { queue_.push_back(std::move(answer)); }
    template <class V>
    requires(!std::is_void_v<R> && std::is_convertible_v<V, R>) void pushValue(V value) {
        queue_.push_back([value = R(std::move(value))](A...) -> R { return value; });
    }
    template <class E>
    void pushError(E error) {
        queue_.push_back([error](A...) -> R { throw error; });
    }
    void setDefault(Answer answer) { fallback_ = std::move(answer); }
    template <class V>
    requires(!std::is_void_v<R> && std::is_convertible_v<V, R>) void setDefaultValue(V value) {
        fallback_ = [value = R(std::move(value))](A...) -> R { return value; };
    }
    size_t pending() const noexcept { return queue_.size(); }

    // Answers run on the blocking-work pool (the engine-bound members).
    bool blocking = false;

    Answer take() {
        if (!queue_.empty()) {
            Answer answer = std::move(queue_.front());
            queue_.pop_front();
            return answer;
        }
        if (fallback_) return fallback_;
        return [](A...) -> R {
            if constexpr (std::is_void_v<R>) {
                return;
            } else if constexpr (std::is_default_constructible_v<R>) {
                return R{};
            } else {
                throw std::logic_error("no answer scripted");
            }
        };
    }

private:
    std::deque<Answer> queue_;
    Answer fallback_;
};

template <class R, class... A>
QCoro::Task<R> deliverAnswer(std::function<R(A...)> answer, bool blocking, A... args) {
    if (blocking) {
        auto work = [answer, args...]() { return answer(args...); };
        if constexpr (std::is_void_v<R>) {
            co_await runBlockingWork(WorkPriority::userInitiated, std::move(work));
            co_return;
        } else {
            co_return co_await runBlockingWork(WorkPriority::userInitiated, std::move(work));
        }
    }
    if constexpr (std::is_void_v<R>) {
        answer(args...);
    } else {
        co_return answer(args...);
    }
}

class FakeSystem {
public:
    using System = VolumeManager::System;
    using Duration = System::Duration;
    using Capabilities = System::Capabilities;

    ManualClock clock;

    bool usesBlockDevice = false;
    bool nativeLifecycleOwnerEnabled = true;
    bool nativeTVCEnabled = true;
    // Which optional members the record carries.
    bool withOptionalMembers = true;

    Scripted<std::string()> computerName;
    Scripted<StorageSession::ProbeResult(std::string)> probe;
    Scripted<StorageSourceAccess(StorageURL, bool)> sourceAccess;
    Scripted<void(std::string, std::string, bool)> verifyPassword;
    Scripted<Uuid(std::string)> identifier;
    Scripted<std::optional<std::string>(std::string)> busiedName;
    Scripted<void(std::string, std::optional<std::string>)> setBusiedName;
    Scripted<void(Uuid, std::string, std::string)> register_;
    Scripted<void(Uuid)> removeRegistration;
    Scripted<void(std::string, std::string)> storeToken;
    Scripted<void(std::string)> discardToken;
    Scripted<void(CloudMountDescriptor)> registerCloud;
    Scripted<void(Uuid)> removeCloudRegistration;
    Scripted<std::shared_ptr<const CloudMountFailureRecord>(Uuid)> cloudFailure;
    Scripted<void(Uuid)> clearCloudFailure;
    Scripted<std::shared_ptr<SecurityScopedURLAccess>(StorageURL, bool)> securityScopedAccess;
    Scripted<StorageURL(StorageURL, bool, std::vector<std::string>)> mountPathResource;
    Scripted<StorageURL(StorageURL, std::vector<std::string>)> mountGenericResource;
    Scripted<ProcessResult(std::string, std::vector<std::string>, std::optional<Duration>)> run;
    Scripted<std::vector<AttachedImage>()> attachedImages;
    Scripted<bool(std::string)> isMountPoint;
    Scripted<void(StorageURL)> unmountAndEject;
    Scripted<void(StorageURL)> reveal;
    Scripted<void(StorageURL)> noteRecent;
    Scripted<std::vector<StorageURL>()> recentContainers;
    Scripted<void()> clearRecents;
    Scripted<std::vector<std::string>()> extensionFailures;
    Scripted<void(std::string)> createDirectory;
    Scripted<bool(std::string)> fileExists;
    Scripted<bool(std::string)> removeEmptyDirectory;
    Scripted<std::optional<bool>()> fileSystemExtensionEnabled;
    Scripted<void()> prepareFileSystemExtension;
    Scripted<std::vector<std::string>()> readOnlyTVCSourcePaths;
    Scripted<std::vector<AttachedImage>()> existingTVCMounts;
    Scripted<TVCBusyDecision(std::string, std::string)> resolveBusyTVC;
    Scripted<void()> noteExistingReadOnly;
    Scripted<std::vector<uint8_t>(StorageURL, std::string, Capabilities, Capabilities)> authenticateBusyTVC;
    Scripted<void(StorageURL, StorageSourceAccess, std::string, std::string, std::vector<uint8_t>)> claimBusyTVC;
    Scripted<std::string(std::string, std::string)> normalizeBusyMark;
    Scripted<bool(std::string, std::string, std::optional<StorageSourceAccess::Identity>)> clearOwnedBusyMark;
    Scripted<std::optional<StorageGuardMountLease>(std::string)> guardReserve;
    Scripted<void(StorageGuardMountLease, std::string)> guardActivate;
    Scripted<void(StorageGuardMountLease)> guardRelease;
    Scripted<bool(std::string)> isSMBSource;
    Scripted<bool()> allowSMBWrites;
    Scripted<void(std::string, uint64_t, bool)> mountBlockResource;
    Scripted<std::optional<uint64_t>(std::string, std::optional<std::string>)> mountedFilesystemDevice;
    Scripted<std::optional<int32_t>(SectorProbeRegistration)> nativeWriteFailure;
    Scripted<void(std::string, Uuid)> nativeCheckpoint;
    Scripted<std::vector<std::string>(std::shared_ptr<const NativeTVCImage>)> nativeFilesystems;
    Scripted<std::optional<NTFSOpenFailure>(StorageURL, StorageSourceAccess, std::string, Capabilities, Capabilities,
                                            std::optional<TVCKeyFileCapability>)>
        nativeNTFSInspection;
    Scripted<bool(NativeTVCVolume)> nativeVolumePresent;

    // The neighbours' operations, recorded in the same list.
    Scripted<std::vector<VolumeEjectFailure>()> orphanedVolumes;
    // Restore and cloud members; the keychain ones run on the blocking-work
    // pool as the manager calls them. A saved password is answered as text.
    Scripted<std::vector<MountedStorageRestoreRecord>()> loadRestoreSnapshot;
    Scripted<std::optional<std::string>(Uuid)> savedPassword;
    Scripted<bool(CloudObjectLocator)> cloudAccountMatches;
    Scripted<void(std::vector<MountedStorageRestoreRecord>)> replaceRestoreSnapshot;
    Scripted<MountedVolume(CloudObjectLocator, std::string, std::optional<std::string>, std::optional<bool>)>
        mountCloudObject;
    Scripted<std::optional<CloudNamespaceDescriptor>(Uuid)> loadCloudNamespaceDescriptor;
    Scripted<std::optional<CloudMountDescriptor>(Uuid)> loadCloudMountDescriptor;
    Scripted<int()> pruneCloudBootstrapCache;
    Scripted<std::vector<InstalledFileSystemModule>()> installedFileSystemModules;

    FakeSystem() {
        computerName.setDefaultValue(std::string("Test Computer"));
        resolveBusyTVC.setDefaultValue(TVCBusyDecision::cancel);
    }

    // Answers the engine members from the real engine.
    void bindEngine() {
        probe.setDefault([](std::string path) { return StorageSession::probe(path); });
        probe.blocking = true;
        sourceAccess.setDefault(
            [](StorageURL url, bool readOnly) { return StorageSourceAccess::inspect(url, readOnly); });
        sourceAccess.blocking = true;
        verifyPassword.setDefault([](std::string path, std::string password, bool readOnly) {
            StorageSession session(path, password, true);
            if (!readOnly) session.checkWritableFileSystem();
            session.close();
        });
        verifyPassword.blocking = true;
        busiedName.setDefault([](std::string path) { return StorageSession::busiedName(path); });
        busiedName.blocking = true;
        setBusiedName.setDefault(
            [](std::string path, std::optional<std::string> mark) { StorageSession::setBusiedName(path, mark); });
        setBusiedName.blocking = true;
        normalizeBusyMark.setDefault([](std::string path, std::string proposed) {
            return StorageSession::normalizedBusiedName(path, proposed);
        });
        normalizeBusyMark.blocking = true;
    }

    // The calls so far, in order.
    std::vector<FakeCall> calls() const {
        std::lock_guard<std::mutex> guard(lock_);
        return calls_;
    }
    std::vector<std::string> memberNames() const {
        std::vector<std::string> names;
        for (const FakeCall& call : calls()) names.push_back(call.member);
        return names;
    }
    size_t count(const std::string& member) const {
        size_t n = 0;
        for (const FakeCall& call : calls()) n += call.member == member;
        return n;
    }
    void clearCalls() {
        std::lock_guard<std::mutex> guard(lock_);
        calls_.clear();
    }

    System system() {
        System s;
        s.usesBlockDevice = usesBlockDevice;
        s.computerName = member("computerName", computerName);
        s.probe = member("probe", probe);
        s.sourceAccess = member("sourceAccess", sourceAccess);
        s.verifyPassword = member("verifyPassword", verifyPassword);
        s.identifier = member("identifier", identifier);
        s.busiedName = member("busiedName", busiedName);
        s.setBusiedName = member("setBusiedName", setBusiedName);
        s.register_ = member("register", register_);
        s.removeRegistration = member("removeRegistration", removeRegistration);
        s.storeToken = member("storeToken", storeToken);
        s.discardToken = member("discardToken", discardToken);
        s.registerCloud = member("registerCloud", registerCloud);
        s.removeCloudRegistration = member("removeCloudRegistration", removeCloudRegistration);
        s.cloudFailure = member("cloudFailure", cloudFailure);
        s.clearCloudFailure = member("clearCloudFailure", clearCloudFailure);
        s.securityScopedAccess = member("securityScopedAccess", securityScopedAccess);
        s.mountPathResource = member("mountPathResource", mountPathResource);
        s.mountGenericResource = member("mountGenericResource", mountGenericResource);
        s.run = member("run", run);
        s.sleep = [this](Duration duration) {
            record("sleep", duration);
            return clock.sleep(duration);
        };
        s.attachedImages = member("attachedImages", attachedImages);
        s.isMountPoint = member("isMountPoint", isMountPoint);
        s.unmountAndEject = member("unmountAndEject", unmountAndEject);
        s.reveal = synchronous("reveal", reveal);
        s.noteRecent = synchronous("noteRecent", noteRecent);
        s.recentContainers = synchronous("recentContainers", recentContainers);
        s.clearRecents = synchronous("clearRecents", clearRecents);
        s.extensionFailures = member("extensionFailures", extensionFailures);
        s.createDirectory = member("createDirectory", createDirectory);
        s.fileExists = member("fileExists", fileExists);
        s.removeEmptyDirectory = member("removeEmptyDirectory", removeEmptyDirectory);
        s.fileSystemExtensionEnabled = member("fileSystemExtensionEnabled", fileSystemExtensionEnabled);
        s.prepareFileSystemExtension = member("prepareFileSystemExtension", prepareFileSystemExtension);
        if (withOptionalMembers) {
            s.readOnlyTVCSourcePaths = member("readOnlyTVCSourcePaths", readOnlyTVCSourcePaths);
            s.existingTVCMounts = member("existingTVCMounts", existingTVCMounts);
            s.authenticateBusyTVC = member("authenticateBusyTVC", authenticateBusyTVC);
            s.claimBusyTVC = member("claimBusyTVC", claimBusyTVC);
            s.clearOwnedBusyMark = member("clearOwnedBusyMark", clearOwnedBusyMark);
            s.nativeCheckpoint = member("nativeCheckpoint", nativeCheckpoint);
            s.nativeFilesystems = member("nativeFilesystems", nativeFilesystems);
            s.nativeNTFSInspection = member("nativeNTFSInspection", nativeNTFSInspection);
        }
        s.resolveBusyTVC = member("resolveBusyTVC", resolveBusyTVC);
        s.noteExistingReadOnly = synchronous("noteExistingReadOnly", noteExistingReadOnly);
        s.normalizeBusyMark = member("normalizeBusyMark", normalizeBusyMark);
        s.guardReserve = member("guardReserve", guardReserve);
        s.guardActivate = member("guardActivate", guardActivate);
        s.guardRelease = member("guardRelease", guardRelease);
        s.isSMBSource = member("isSMBSource", isSMBSource);
        s.allowSMBWrites = synchronous("allowSMBWrites", allowSMBWrites);
        s.mountBlockResource = member("mountBlockResource", mountBlockResource);
        s.mountedFilesystemDevice = member("mountedFilesystemDevice", mountedFilesystemDevice);
        s.nativeWriteFailure = member("nativeWriteFailure", nativeWriteFailure);
        s.nativeLifecycleOwnerEnabled = nativeLifecycleOwnerEnabled;
        s.nativeTVCEnabled = nativeTVCEnabled;
        s.nativeVolumePresent = member("nativeVolumePresent", nativeVolumePresent);
        return s;
    }

    // The neighbours' operations: the manager's later steps answer from the
    // scripts; the blocking keychain work is recorded and then done as the
    // library's defaults do it.
    VolumeManager::Neighbours neighbours() {
        VolumeManager::Neighbours defaults;
        defaults.fillDefaults();
        VolumeManager::Neighbours n;
        n.removeOrphanedVolumes = [this](VolumeManager&) { return member("removeOrphanedVolumes", orphanedVolumes)(); };
        n.loadRestoreSnapshot = [this] {
            record("loadRestoreSnapshot");
            return loadRestoreSnapshot.take()();
        };
        n.savedPassword = [this](const MountedStorageRestoreRecord& stored) -> std::optional<SecretText> {
            record("savedPassword", stored.passwordIdentifier);
            std::optional<std::string> text = savedPassword.take()(stored.passwordIdentifier);
            if (!text) return std::nullopt;
            return SecretText(*text);
        };
        n.cloudAccountMatches = [this](const CloudObjectLocator& locator) {
            record("cloudAccountMatches", locator.accountID);
            return cloudAccountMatches.take()(locator);
        };
        n.replaceRestoreSnapshot = [this](const std::vector<MountedStorageRestoreRecord>& records) {
            std::vector<Uuid> identities;
            for (const MountedStorageRestoreRecord& stored : records) identities.push_back(stored.passwordIdentifier);
            record("replaceRestoreSnapshot", identities);
            replaceRestoreSnapshot.take()(records);
        };
        n.mountCloudObject = [this](VolumeManager&, CloudObjectLocator locator, std::string password,
                                    std::optional<std::string> item, std::optional<bool> reveal) {
            return member("mountCloudObject", mountCloudObject)(std::move(locator), std::move(password),
                                                                std::move(item), reveal);
        };
        n.loadCloudNamespaceDescriptor = [this](Uuid volumeID) {
            record("loadCloudNamespaceDescriptor", volumeID);
            return loadCloudNamespaceDescriptor.take()(volumeID);
        };
        n.loadCloudMountDescriptor = [this](Uuid mountID) {
            record("loadCloudMountDescriptor", mountID);
            return loadCloudMountDescriptor.take()(mountID);
        };
        n.pruneCloudBootstrapCacheLocked = [this](std::chrono::system_clock::time_point,
                                                  std::chrono::seconds lifetime) {
            record("pruneCloudBootstrapCacheLocked", static_cast<int64_t>(lifetime.count()));
            return pruneCloudBootstrapCache.take()();
        };
        n.purgeContainerRegistrations = [this, real = defaults.purgeContainerRegistrations] {
            record("purgeContainerRegistrations");
            real();
        };
        n.removeDetachedCloudMountDescriptors =
            [this, real = defaults.removeDetachedCloudMountDescriptors](std::set<Uuid, UuidLess> attached) {
                record("removeDetachedCloudMountDescriptors", std::vector<Uuid>(attached.begin(), attached.end()));
                real(attached);
            };
        n.forgetAllSavedPasswords = [this, real = defaults.forgetAllSavedPasswords] {
            record("forgetAllSavedPasswords");
            real();
        };
        n.installedFileSystemModules = member("installedFileSystemModules", installedFileSystemModules);
        return n;
    }

    template <class... A>
    void record(const std::string& name, const A&... arguments) {
        std::lock_guard<std::mutex> guard(lock_);
        calls_.push_back({name, {fake_detail::describe(arguments)...}});
    }

private:
    template <class R, class... A>
    std::function<QCoro::Task<R>(A...)> member(const char* name, Scripted<R(A...)>& script) {
        return [this, name, &script](A... arguments) -> QCoro::Task<R> {
            record(name, arguments...);
            return deliverAnswer<R, A...>(script.take(), script.blocking, std::move(arguments)...);
        };
    }
    template <class R, class... A>
    std::function<R(A...)> synchronous(const char* name, Scripted<R(A...)>& script) {
        return [this, name, &script](A... arguments) -> R {
            record(name, arguments...);
            return script.take()(std::move(arguments)...);
        };
    }

    mutable std::mutex lock_;
    std::vector<FakeCall> calls_;
};

}  // namespace tessarine::testing
