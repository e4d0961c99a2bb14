#pragma once

// FakeSystem: the scriptable VolumeManager::System of the volume manager's
// tests, every port faked (tests/support/fake_ports.h) over one call log, so
// that a test can script any member by its name and see every call in order.
// A test about one port builds the rest from here and that port from a fake
// of its own (`system().host = ...`). `sleep` and the manager's poll timer run
// on a ManualClock. bindEngine() makes the storage file's engine members
// answer from the real engine (StorageSession) on the blocking-work pool.

#include <QCoro/QCoroTask>

#include <functional>
#include <string>
#include <vector>

#include "app/runtime/clock.h"
#include "app/volumes/volume_manager.h"
#include "tests/support/fake_cloud_files.h"
#include "tests/support/fake_native_sessions.h"
#include "tests/support/fake_ports.h"
#include "tests/support/manual_clock.h"

namespace tessarine::testing {

class FakeSystem : public FakeCallLog,
                   public FakeStorageFilePort,
                   public FakeVolumeRecordsPort,
                   public FakeMountHostPort,
                   public FakeProtectionPort,
                   public FakeNativeRoutePort,
                   public FakeUserPort {
public:
    using System = VolumeManager::System;
    using Duration = System::Duration;
    using Capabilities = System::Capabilities;

    FakeSystem()
        : FakeStorageFilePort(log()),
          FakeVolumeRecordsPort(log()),
          FakeMountHostPort(log()),
          FakeProtectionPort(log()),
          FakeNativeRoutePort(log()),
          FakeUserPort(log()) {
        cloudFiles.pruneCloudBootstrapCacheLocked = [this](std::chrono::system_clock::time_point,
                                                           std::chrono::seconds lifetime) {
            record("pruneCloudBootstrapCacheLocked", static_cast<int64_t>(lifetime.count()));
            return pruneCloudBootstrapCache.take()();
        };
    }

    ManualClock clock;
    // Which optional members the ports carry.
    bool withOptionalMembers = true;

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
    // The native route's sessions, unrecorded, and the cloud's files, whose
    // prune alone is recorded and scripted (pruneCloudBootstrapCache).
    FakeNativeSessions nativeSessions;
    FakeCloudFiles cloudFiles;

    System system() {
        System s;
        s.storageFile = storageFilePort(withOptionalMembers);
        s.records = recordsPort();
        s.host = hostPort(withOptionalMembers);
        s.protection = protectionPort();
        s.native = nativePort(withOptionalMembers);
        s.user = userPort();
        s.sleep = [this](Duration duration) {
            record("sleep", duration);
            return clock.sleep(duration);
        };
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
        n.restoreRecords = std::make_shared<Restore>(*this);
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
        n.nativeSessions = nativeSessions.neighbour();
        n.cloudFiles = cloudFiles.neighbour();
        return n;
    }

private:
    // The restore records over the scripts above.
    class Restore final : public RestoreRecordsNeighbour {
    public:
        explicit Restore(FakeSystem& scripts) : s_(scripts) {}

        std::vector<MountedStorageRestoreRecord> loadRestoreSnapshot() override {
            s_.record("loadRestoreSnapshot");
            return s_.loadRestoreSnapshot.take()();
        }
        std::optional<SecretText> savedPassword(const MountedStorageRestoreRecord& stored) override {
            s_.record("savedPassword", stored.passwordIdentifier);
            std::optional<std::string> text = s_.savedPassword.take()(stored.passwordIdentifier);
            if (!text) return std::nullopt;
            return SecretText(*text);
        }
        bool cloudAccountMatches(const CloudObjectLocator& locator) override {
            s_.record("cloudAccountMatches", locator.accountID);
            return s_.cloudAccountMatches.take()(locator);
        }
        void replaceRestoreSnapshot(const std::vector<MountedStorageRestoreRecord>& records) override {
            std::vector<Uuid> identities;
            for (const MountedStorageRestoreRecord& stored : records) identities.push_back(stored.passwordIdentifier);
            s_.record("replaceRestoreSnapshot", identities);
            s_.replaceRestoreSnapshot.take()(records);
        }

    private:
        FakeSystem& s_;
    };

    FakeCallLog& log() { return *this; }
};

}  // namespace tessarine::testing
