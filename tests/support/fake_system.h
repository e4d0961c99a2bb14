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
        s.wait = std::make_shared<Wait>(*this);
        return s;
    }

    // The neighbours' operations: the manager's later steps answer from the
    // scripts; the blocking keychain work is recorded and then done as the
    // keychain's own records do it.
    VolumeManager::Neighbours neighbours() {
        VolumeManager::Neighbours n;
        n.managerSteps = std::make_shared<Steps>(*this);
        n.restoreRecords = std::make_shared<Restore>(*this);
        n.keychainRecords = std::make_shared<Keychain>(*this);
        n.fileSystem = std::make_shared<FileSystem>(*this);
        n.nativeSessions = nativeSessions.neighbour();
        n.cloudFiles = cloudFiles.neighbour();
        return n;
    }

private:
    // Every wait recorded, then slept on the manual clock.
    class Wait final : public TimedWait {
    public:
        explicit Wait(FakeSystem& scripts) : s_(scripts) {}

        QCoro::Task<> sleep(Duration duration) override {
            s_.record("sleep", duration);
            return s_.clock.sleep(duration);
        }

    private:
        FakeSystem& s_;
    };

    // The manager's steps over the scripts above.
    class Steps final : public ManagerStepsNeighbour {
    public:
        explicit Steps(FakeSystem& scripts) : s_(scripts) {}

        Task<std::vector<VolumeEjectFailure>> removeOrphanedVolumes(VolumeManager&) override {
            return s_.member("removeOrphanedVolumes", s_.orphanedVolumes)();
        }
        Task<MountedVolume> mountCloudObject(VolumeManager&, CloudObjectLocator locator, std::string password,
                                             std::optional<std::string> item, std::optional<bool> reveal) override {
            return s_.member("mountCloudObject", s_.mountCloudObject)(std::move(locator), std::move(password),
                                                                      std::move(item), reveal);
        }

    private:
        FakeSystem& s_;
    };

    // The keychain's descriptors from the scripts above; its maintenance
    // recorded, then done by the keychain's own records.
    class Keychain final : public KeychainRecordsNeighbour {
    public:
        explicit Keychain(FakeSystem& scripts) : s_(scripts) {}

        std::optional<CloudNamespaceDescriptor> loadCloudNamespaceDescriptor(Uuid volumeID) override {
            s_.record("loadCloudNamespaceDescriptor", volumeID);
            return s_.loadCloudNamespaceDescriptor.take()(volumeID);
        }
        std::optional<CloudMountDescriptor> loadCloudMountDescriptor(Uuid mountID) override {
            s_.record("loadCloudMountDescriptor", mountID);
            return s_.loadCloudMountDescriptor.take()(mountID);
        }
        void purgeContainerRegistrations() override {
            s_.record("purgeContainerRegistrations");
            keychain_.purgeContainerRegistrations();
        }
        void removeDetachedCloudMountDescriptors(std::set<Uuid, UuidLess> attached) override {
            s_.record("removeDetachedCloudMountDescriptors", std::vector<Uuid>(attached.begin(), attached.end()));
            keychain_.removeDetachedCloudMountDescriptors(attached);
        }
        void forgetAllSavedPasswords() override {
            s_.record("forgetAllSavedPasswords");
            keychain_.forgetAllSavedPasswords();
        }

    private:
        FakeSystem& s_;
        LiveKeychainRecords keychain_;
    };

    // The module listing from its script; image files are this user's as
    // the default knows them.
    class FileSystem final : public UnlistedFileSystem {
    public:
        explicit FileSystem(FakeSystem& scripts) : s_(scripts) {}

        Task<std::vector<InstalledFileSystemModule>> installedFileSystemModules() override {
            return s_.member("installedFileSystemModules", s_.installedFileSystemModules)();
        }

    private:
        FakeSystem& s_;
    };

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
