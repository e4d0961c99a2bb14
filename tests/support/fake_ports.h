/*
 * Lets a test answer for the volume manager's surroundings by scripting the methods of each port.
 * A fake owns the Scripted fields, and its factory method makes a port object that only refers
 * back to it. When that port is called, the override passes a name and the matching script to the
 * log, then invokes what the log returns with the arguments: member() for methods that return a
 * Task, synchronous() for plain ones. Scripts are looked up on each call, while flags are copied
 * when the port is made. The log must outlive the fake, and the fake must outlive its ports.
 */
#pragma once

// One scriptable fake per port of VolumeManager::System. Each records its
// calls in the FakeCallLog it is given, so that a test can fake one port on
// its own (with a log of its own) or all of them together (FakeSystem).
// `withOptional` says whether the port carries its optional members.

#include "app/volumes/volume_manager_system.h"
#include "tests/support/fake_script.h"

namespace tessarine::testing {

// Fakes access to the storage files themselves. It can run purely on scripted answers, or
// bindEngine() can give six members the real engine as their default; the others, such as
// isSMBSource and identifier, stay with what the test scripts.
class FakeStorageFilePort {
public:
    using Capabilities = StorageFilePort::Capabilities;

    // The default gives code that only wants a machine name an answer without the test scripting
    // one.
    explicit FakeStorageFilePort(FakeCallLog& log) : log_(log) {
        computerName.setDefaultValue(std::string("Test Computer"));
    }

    // Each signature is that of the port method with the Task taken off: probe yields a plain
    // ProbeResult here and a Task of one from the port. A script can therefore be an ordinary
    // function.
    Scripted<StorageSession::ProbeResult(std::string)> probe;
    Scripted<StorageSourceAccess(StorageURL, bool)> sourceAccess;
    Scripted<std::shared_ptr<SecurityScopedURLAccess>(StorageURL, bool)> securityScopedAccess;
    Scripted<bool(std::string)> isSMBSource;
    // Returns nothing, so a refused password can only reach the caller as an exception. Path comes
    // before password; both are strings, and swapping them would still compile.
    Scripted<void(std::string, std::string, bool)> verifyPassword;
    Scripted<Uuid(std::string)> identifier;
    Scripted<std::string()> computerName;
    Scripted<std::optional<std::string>(std::string)> busiedName;
    Scripted<void(std::string, std::optional<std::string>)> setBusiedName;
    Scripted<std::string(std::string, std::string)> normalizeBusyMark;
    // This and the next two are the members that hasBusyTVCClaims() announces. bindEngine() leaves
    // them alone, so a test that reaches them scripts them itself.
    Scripted<std::vector<uint8_t>(StorageURL, std::string, Capabilities, Capabilities)> authenticateBusyTVC;
    Scripted<void(StorageURL, StorageSourceAccess, std::string, std::string, std::vector<uint8_t>)> claimBusyTVC;
    Scripted<bool(std::string, std::string, std::optional<StorageSourceAccess::Identity>)> clearOwnedBusyMark;

    // Answers the engine members from the real engine, on the blocking-work pool.
    void bindEngine() {
        probe.setDefault([](std::string path) { return StorageSession::probe(path); });
        probe.blocking = true;
        sourceAccess.setDefault(
            [](StorageURL url, bool readOnly) { return StorageSourceAccess::inspect(url, readOnly); });
        sourceAccess.blocking = true;
        verifyPassword.setDefault([](std::string path, std::string password, bool readOnly) {
            // The third argument stays true whatever readOnly says; readOnly decides only whether
            // the check below runs.
            StorageSession session(path, password, true);
            // With readOnly false, opening the session is not enough: the writable check must pass
            // too. If it throws, close() is skipped and only the session's destructor runs.
            if (!readOnly) session.checkWritableFileSystem();
            // Closing by hand lets an exception thrown by close() fail the verification, which a
            // destructor, noexcept by default, could not do.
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

    // The port over these scripts; without its optional members, the busy
    // mark's own claims do not exist. Public, so that a test can answer one
    // member its own way.
    class Port : public StorageFilePort {
    public:
        // A test's subclass passes the fake on to this constructor and overrides the one method it
        // wants to change; the rest keep running through the scripts.
        explicit Port(FakeStorageFilePort& scripts, bool withOptional = true)
            : s_(scripts), withOptional_(withOptional) {}

        // The string is the name the call is recorded under, so a rename of the method has to be
        // carried into it by hand.
        Task<StorageSession::ProbeResult> probe(std::string path) override {
            return call("probe", s_.probe, std::move(path));
        }
        Task<StorageSourceAccess> sourceAccess(StorageURL url, bool readOnly) override {
            return call("sourceAccess", s_.sourceAccess, std::move(url), readOnly);
        }
        Task<std::shared_ptr<SecurityScopedURLAccess>> securityScopedAccess(StorageURL url, bool readOnly) override {
            return call("securityScopedAccess", s_.securityScopedAccess, std::move(url), readOnly);
        }
        Task<bool> isSMBSource(std::string path) override {
            return call("isSMBSource", s_.isSMBSource, std::move(path));
        }
        Task<void> verifyPassword(std::string path, std::string password, bool readOnly) override {
            return call("verifyPassword", s_.verifyPassword, std::move(path), std::move(password), readOnly);
        }
        Task<Uuid> identifier(std::string path) override { return call("identifier", s_.identifier, std::move(path)); }
        Task<std::string> computerName() override { return call("computerName", s_.computerName); }
        Task<std::optional<std::string>> busiedName(std::string path) override {
            return call("busiedName", s_.busiedName, std::move(path));
        }
        Task<void> setBusiedName(std::string path, std::optional<std::string> mark) override {
            return call("setBusiedName", s_.setBusiedName, std::move(path), std::move(mark));
        }
        Task<std::string> normalizeBusyMark(std::string path, std::string proposed) override {
            return call("normalizeBusyMark", s_.normalizeBusyMark, std::move(path), std::move(proposed));
        }
        // Only this answer changes with the flag. The three methods below still run their scripts
        // if called, so it is for the caller to ask here first.
        bool hasBusyTVCClaims() const override { return withOptional_; }
        Task<std::vector<uint8_t>> authenticateBusyTVC(StorageURL url, std::string password, Capabilities keyFiles,
                                                       Capabilities privateKeys) override {
            return call("authenticateBusyTVC", s_.authenticateBusyTVC, std::move(url), std::move(password),
                        std::move(keyFiles), std::move(privateKeys));
        }
        Task<void> claimBusyTVC(StorageURL url, StorageSourceAccess source, std::string expectedMark,
                                std::string newMark, std::vector<uint8_t> headerDigest) override {
            return call("claimBusyTVC", s_.claimBusyTVC, std::move(url), std::move(source), std::move(expectedMark),
                        std::move(newMark), std::move(headerDigest));
        }
        Task<bool> clearOwnedBusyMark(std::string path, std::string mark,
                                      std::optional<StorageSourceAccess::Identity> identity) override {
            return call("clearOwnedBusyMark", s_.clearOwnedBusyMark, std::move(path), std::move(mark),
                        std::move(identity));
        }

    private:
        // P is deduced from the script's signature and A from what is passed, two packs because
        // they need not hold the same types. For sourceAccess, P is StorageURL and bool while A is
        // StorageURL and bool&, as readOnly is passed as an lvalue. R comes from the script, which
        // ties the script's result type to the one the override returns.
        template <class R, class... P, class... A>
        Task<R> call(const char* name, Scripted<R(P...)>& script, A&&... arguments) {
            return s_.log_.member(name, script)(std::forward<A>(arguments)...);
        }

        FakeStorageFilePort& s_;
        bool withOptional_;
    };

    // Every call makes a new port over the same scripts and log, so ports with and without the
    // claims can exist side by side.
    std::shared_ptr<StorageFilePort> storageFilePort(bool withOptional = true) {
        return std::make_shared<Port>(*this, withOptional);
    }

private:
    // Ports reach this through the fake, which they can do only because their class is nested
    // here; a test's subclass of Port has no such access.
    FakeCallLog& log_;
};

// Fakes the records kept about volumes: registrations, tokens, cloud mounts and recent containers.
// The fake itself keeps no such records, so a registration passed in has no effect on later
// answers unless a test's script makes it so.
class FakeVolumeRecordsPort {
public:
    explicit FakeVolumeRecordsPort(FakeCallLog& log) : log_(log) {}

    // The underscore is needed because register is a reserved word in C++.
    Scripted<void(Uuid, std::string, std::string)> register_;
    Scripted<void(Uuid)> removeRegistration;
    // Takes the token first and the account second, whereas discardToken takes the account alone.
    Scripted<void(std::string, std::string)> storeToken;
    Scripted<void(std::string)> discardToken;
    Scripted<void(CloudMountDescriptor)> registerCloud;
    Scripted<void(Uuid)> removeCloudRegistration;
    Scripted<std::shared_ptr<const CloudMountFailureRecord>(Uuid)> cloudFailure;
    Scripted<void(Uuid)> clearCloudFailure;
    // The three recents members answer at once, without a Task, so their scripts have to finish
    // before the caller goes on.
    Scripted<void(StorageURL)> noteRecent;
    Scripted<std::vector<StorageURL>()> recentContainers;
    Scripted<void()> clearRecents;

    std::shared_ptr<VolumeRecordsPort> recordsPort() { return std::make_shared<Records>(*this); }

private:
    class Records final : public VolumeRecordsPort {
    public:
        explicit Records(FakeVolumeRecordsPort& scripts) : s_(scripts) {}

        // Recorded as register, without the underscore, so a test that looks for the call uses
        // that spelling.
        Task<void> register_(Uuid identifier, std::string name, std::string password) override {
            return s_.log_.member("register", s_.register_)(identifier, std::move(name), std::move(password));
        }
        Task<void> removeRegistration(Uuid identifier) override {
            return s_.log_.member("removeRegistration", s_.removeRegistration)(identifier);
        }
        Task<void> storeToken(std::string token, std::string account) override {
            return s_.log_.member("storeToken", s_.storeToken)(std::move(token), std::move(account));
        }
        Task<void> discardToken(std::string account) override {
            return s_.log_.member("discardToken", s_.discardToken)(std::move(account));
        }
        Task<void> registerCloud(CloudMountDescriptor descriptor) override {
            return s_.log_.member("registerCloud", s_.registerCloud)(std::move(descriptor));
        }
        Task<void> removeCloudRegistration(Uuid mountID) override {
            return s_.log_.member("removeCloudRegistration", s_.removeCloudRegistration)(mountID);
        }
        Task<std::shared_ptr<const CloudMountFailureRecord>> cloudFailure(Uuid mountID) override {
            return s_.log_.member("cloudFailure", s_.cloudFailure)(mountID);
        }
        Task<void> clearCloudFailure(Uuid mountID) override {
            return s_.log_.member("clearCloudFailure", s_.clearCloudFailure)(mountID);
        }
        void noteRecent(StorageURL url) override { s_.log_.synchronous("noteRecent", s_.noteRecent)(std::move(url)); }
        std::vector<StorageURL> recentContainers() override {
            return s_.log_.synchronous("recentContainers", s_.recentContainers)();
        }
        void clearRecents() override { s_.log_.synchronous("clearRecents", s_.clearRecents)(); }

    private:
        FakeVolumeRecordsPort& s_;
    };

    FakeCallLog& log_;
};

// Fakes mounting, unmounting, image attachment and the questions asked of the system about them.
// The fields are independent: a scripted mount does not by itself make isMountPoint or listDisks
// report it, so a test that needs a consistent picture scripts both sides.
class FakeMountHostPort {
public:
    using Duration = MountHost::Duration;

    explicit FakeMountHostPort(FakeCallLog& log) : log_(log) {}

    // Copied by hostPort(), so it has to be set before that call; a host already made keeps its
    // value.
    bool usesBlockDevice = false;
    Scripted<StorageURL(StorageURL, bool, std::vector<std::string>)> mountPathResource;
    Scripted<StorageURL(StorageURL, std::vector<std::string>)> mountGenericResource;
    Scripted<void(std::string, uint64_t, bool)> mountBlockResource;
    Scripted<void(StorageURL)> unmountAndEject;
    // A failed unmount can be an answer instead of an exception: the script returns the
    // UnmountFailure, or nullopt when there is none. The bool is force.
    Scripted<std::optional<UnmountFailure>(std::string, bool)> unmountVolume;
    Scripted<std::optional<UnmountFailure>(std::string, bool)> unmountVolumeAndFolder;
    Scripted<DiskImageAttachment(DiskImageAttachRequest)> attachImage;
    Scripted<DiskToolAnswer(std::string, bool, std::optional<Duration>)> detachImage;
    Scripted<std::vector<LoopImage>()> listImages;
    Scripted<bool(std::string)> isMountPoint;
    Scripted<std::vector<ExistingFSKitMount>()> listModuleMounts;
    Scripted<std::vector<DiskFacts>()> listDisks;
    Scripted<std::optional<DiskFacts>(std::string)> diskInfo;
    Scripted<void(DiskVolumeMountRequest)> mountDiskVolume;
    Scripted<std::vector<AttachedImage>()> attachedImages;
    Scripted<bool(std::vector<AttachedImage>)> scanModuleMounts;
    Scripted<std::optional<uint64_t>(std::string, std::optional<std::string>)> mountedFilesystemDevice;
    Scripted<std::vector<std::string>()> readOnlyTVCSourcePaths;
    Scripted<std::vector<AttachedImage>()> existingTVCMounts;
    Scripted<void(std::string)> createDirectory;
    Scripted<bool(std::string)> fileExists;
    Scripted<bool(std::string)> removeEmptyDirectory;
    Scripted<std::vector<std::string>()> extensionFailures;
    // Three answers are possible: nullopt, true and false. An optional holding false still tests
    // as true in a condition, so the value has to be read out, not just its presence.
    Scripted<std::optional<bool>()> fileSystemExtensionEnabled;
    Scripted<void()> prepareFileSystemExtension;

    // The host over these scripts; without its optional members, the scans
    // of other processes' mounts do not exist.
    std::shared_ptr<MountHost> hostPort(bool withOptional = true) {
        auto host = std::make_shared<Host>(*this, withOptional);
        // The field belongs to the MountHost base, so it is assigned after construction instead of
        // going through Host's constructor.
        host->usesBlockDevice = usesBlockDevice;
        return host;
    }

private:
    class Host final : public MountHost {
    public:
        Host(FakeMountHostPort& scripts, bool withOptional) : s_(scripts), withOptional_(withOptional) {}

        Task<StorageURL> mountPathResource(StorageURL url, bool writable, std::vector<std::string> options) override {
            return call("mountPathResource", s_.mountPathResource, std::move(url), writable, std::move(options));
        }
        Task<StorageURL> mountGenericResource(StorageURL url, std::vector<std::string> options) override {
            return call("mountGenericResource", s_.mountGenericResource, std::move(url), std::move(options));
        }
        Task<void> mountBlockResource(std::string device, uint64_t registryEntryID, bool readOnly) override {
            return call("mountBlockResource", s_.mountBlockResource, std::move(device), registryEntryID, readOnly);
        }
        Task<void> unmountAndEject(StorageURL mountPoint) override {
            return call("unmountAndEject", s_.unmountAndEject, std::move(mountPoint));
        }
        Task<std::optional<UnmountFailure>> unmountVolume(std::string mountPoint, bool force) override {
            return call("unmountVolume", s_.unmountVolume, std::move(mountPoint), force);
        }
        Task<std::optional<UnmountFailure>> unmountVolumeAndFolder(std::string mountPoint, bool force) override {
            return call("unmountVolumeAndFolder", s_.unmountVolumeAndFolder, std::move(mountPoint), force);
        }
        Task<DiskImageAttachment> attachImage(DiskImageAttachRequest request) override {
            return call("attachImage", s_.attachImage, std::move(request));
        }
        // The timeout is handed on and not applied here, so a script that is meant to run out of
        // time has to act that out itself.
        Task<DiskToolAnswer> detachImage(std::string device, bool force, std::optional<Duration> timeout) override {
            return call("detachImage", s_.detachImage, std::move(device), force, timeout);
        }
        Task<std::vector<LoopImage>> listImages() override { return call("listImages", s_.listImages); }
        Task<bool> isMountPoint(std::string path) override {
            return call("isMountPoint", s_.isMountPoint, std::move(path));
        }
        Task<std::vector<ExistingFSKitMount>> listModuleMounts() override {
            return call("listModuleMounts", s_.listModuleMounts);
        }
        Task<std::vector<DiskFacts>> listDisks() override { return call("listDisks", s_.listDisks); }
        Task<std::optional<DiskFacts>> diskInfo(std::string node) override {
            return call("diskInfo", s_.diskInfo, std::move(node));
        }
        Task<void> mountDiskVolume(DiskVolumeMountRequest request) override {
            return call("mountDiskVolume", s_.mountDiskVolume, std::move(request));
        }
        Task<std::vector<AttachedImage>> attachedImages() override { return call("attachedImages", s_.attachedImages); }
        Task<bool> scanModuleMounts(std::vector<AttachedImage> images) override {
            return call("scanModuleMounts", s_.scanModuleMounts, std::move(images));
        }
        Task<std::optional<uint64_t>> mountedFilesystemDevice(std::string mountPoint,
                                                              std::optional<std::string> source) override {
            return call("mountedFilesystemDevice", s_.mountedFilesystemDevice, std::move(mountPoint),
                        std::move(source));
        }
        // Reports the flag and nothing more: a scan called in spite of a false answer still
        // reaches its script.
        bool scansOtherMounts() const override { return withOptional_; }
        Task<std::vector<std::string>> readOnlyTVCSourcePaths() override {
            return call("readOnlyTVCSourcePaths", s_.readOnlyTVCSourcePaths);
        }
        Task<std::vector<AttachedImage>> existingTVCMounts() override {
            return call("existingTVCMounts", s_.existingTVCMounts);
        }
        Task<void> createDirectory(std::string path) override {
            return call("createDirectory", s_.createDirectory, std::move(path));
        }
        Task<bool> fileExists(std::string path) override { return call("fileExists", s_.fileExists, std::move(path)); }
        Task<bool> removeEmptyDirectory(std::string path) override {
            return call("removeEmptyDirectory", s_.removeEmptyDirectory, std::move(path));
        }
        Task<std::vector<std::string>> extensionFailures() override {
            return call("extensionFailures", s_.extensionFailures);
        }
        Task<std::optional<bool>> fileSystemExtensionEnabled() override {
            return call("fileSystemExtensionEnabled", s_.fileSystemExtensionEnabled);
        }
        Task<void> prepareFileSystemExtension() override {
            return call("prepareFileSystemExtension", s_.prepareFileSystemExtension);
        }

    private:
        // Does the same work as the storage port's call(), which is private to that class and tied
        // to its fake. With no arguments, as for listDisks, both packs are empty.
        template <class R, class... P, class... A>
        Task<R> call(const char* name, Scripted<R(P...)>& script, A&&... arguments) {
            return s_.log_.member(name, script)(std::forward<A>(arguments)...);
        }

        FakeMountHostPort& s_;
        bool withOptional_;
    };

    FakeCallLog& log_;
};

// Fakes the guard that leases a path for mounting. The calls are linked by what they hand on:
// guardReserve may give a lease, guardActivate takes one with a mount point, and guardRelease
// takes one back. The fake checks neither the order nor the lease, so such checks belong in a
// test's scripts.
class FakeProtectionPort {
public:
    explicit FakeProtectionPort(FakeCallLog& log) : log_(log) {}

    // nullopt is an answer without a lease, which leaves nothing to pass to guardActivate or
    // guardRelease.
    Scripted<std::optional<StorageGuardMountLease>(std::string)> guardReserve;
    Scripted<void(StorageGuardMountLease, std::string)> guardActivate;
    Scripted<void(StorageGuardMountLease)> guardRelease;
    // Attaching is asked with an int and a name but detaching with a Uuid; the fake keeps no link
    // between the two.
    Scripted<StorageGuardNativeAttachReply(int, std::string)> guardAttachNativeImage;
    Scripted<void(Uuid)> guardDetachNativeImage;

    std::shared_ptr<ProtectionPort> protectionPort() { return std::make_shared<Protection>(*this); }

private:
    class Protection final : public ProtectionPort {
    public:
        explicit Protection(FakeProtectionPort& scripts) : s_(scripts) {}

        Task<std::optional<StorageGuardMountLease>> guardReserve(std::string path) override {
            return s_.log_.member("guardReserve", s_.guardReserve)(std::move(path));
        }
        Task<void> guardActivate(StorageGuardMountLease lease, std::string mountPoint) override {
            return s_.log_.member("guardActivate", s_.guardActivate)(std::move(lease), std::move(mountPoint));
        }
        Task<void> guardRelease(StorageGuardMountLease lease) override {
            return s_.log_.member("guardRelease", s_.guardRelease)(std::move(lease));
        }
        Task<StorageGuardNativeAttachReply> guardAttachNativeImage(int image, std::string name) override {
            return s_.log_.member("guardAttachNativeImage", s_.guardAttachNativeImage)(image, std::move(name));
        }
        Task<void> guardDetachNativeImage(Uuid attachment) override {
            return s_.log_.member("guardDetachNativeImage", s_.guardDetachNativeImage)(attachment);
        }

    private:
        FakeProtectionPort& s_;
    };

    FakeCallLog& log_;
};

// Fakes the route that opens volumes natively. Two of its flags are copied into fields of the
// port, while withVolumePresence and the withOptional argument become the answers of the port's
// methods that say which members it has.
class FakeNativeRoutePort {
public:
    using Capabilities = NativeRoutePort::Capabilities;

    explicit FakeNativeRoutePort(FakeCallLog& log) : log_(log) {}

    // This and the next flag are on unless a test turns them off, which takes effect only for
    // ports made afterwards.
    bool nativeTVCEnabled = true;
    bool nativeLifecycleOwnerEnabled = true;
    // Whether the port takes one mount-table snapshot a poll, as the live one does not.
    bool withVolumePresence = false;
    Scripted<void(std::string, Uuid)> nativeCheckpoint;
    Scripted<std::vector<std::string>(std::shared_ptr<const NativeTVCImage>)> nativeFilesystems;
    // The stop token lets a script notice a cancelled request; the fake does not look at it. The
    // two Capabilities arguments share a type, key files before private keys, so a script that
    // mixes them up still compiles.
    Scripted<std::optional<NTFSOpenFailure>(StorageURL, StorageSourceAccess, std::string, Capabilities, Capabilities,
                                            std::optional<TVCKeyFileCapability>, std::stop_token)>
        nativeNTFSInspection;
    Scripted<std::optional<int32_t>(SectorProbeRegistration)> nativeWriteFailure;
    Scripted<bool(NativeTVCVolume)> nativeVolumePresent;
    // The script answers with a predicate, not a bool. The predicate is then called directly,
    // outside the port and its log, so it must keep whatever it captures valid for as long as the
    // caller holds it.
    Scripted<std::function<bool(const NativeTVCVolume&)>()> nativeVolumePresence;

    // The port over these scripts; without its optional members, the
    // checkpoint, the file-system listing and the NTFS inspection do not exist.
    std::shared_ptr<NativeRoutePort> nativePort(bool withOptional = true) {
        auto port = std::make_shared<Port>(*this, withOptional);
        port->nativeTVCEnabled = nativeTVCEnabled;
        port->nativeLifecycleOwnerEnabled = nativeLifecycleOwnerEnabled;
        return port;
    }

private:
    class Port final : public NativeRoutePort {
    public:
        // withVolumePresence is read from the fake once, here, whereas withOptional arrives as an
        // argument from nativePort().
        Port(FakeNativeRoutePort& scripts, bool withOptional)
            : s_(scripts), withOptional_(withOptional), withVolumePresence_(scripts.withVolumePresence) {}

        // One flag answers for the checkpoint, the file-system listing and the NTFS inspection, so
        // a port has these three together or not at all.
        bool hasNativeCheckpoint() const override { return withOptional_; }
        Task<void> nativeCheckpoint(std::string stage, Uuid requestID) override {
            return call("nativeCheckpoint", s_.nativeCheckpoint, std::move(stage), requestID);
        }
        bool hasNativeFilesystems() const override { return withOptional_; }
        Task<std::vector<std::string>> nativeFilesystems(std::shared_ptr<const NativeTVCImage> image) override {
            return call("nativeFilesystems", s_.nativeFilesystems, std::move(image));
        }
        bool hasNativeNTFSInspection() const override { return withOptional_; }
        Task<std::optional<NTFSOpenFailure>> nativeNTFSInspection(StorageURL url, StorageSourceAccess source,
                                                                  std::string password, Capabilities keyFiles,
                                                                  Capabilities privateKeys,
                                                                  std::optional<TVCKeyFileCapability> headerBackup,
                                                                  std::stop_token stop) override {
            return call("nativeNTFSInspection", s_.nativeNTFSInspection, std::move(url), std::move(source),
                        std::move(password), std::move(keyFiles), std::move(privateKeys), std::move(headerBackup),
                        std::move(stop));
        }
        Task<std::optional<int32_t>> nativeWriteFailure(SectorProbeRegistration registration) override {
            return call("nativeWriteFailure", s_.nativeWriteFailure, std::move(registration));
        }
        Task<bool> nativeVolumePresent(NativeTVCVolume volume) override {
            return call("nativeVolumePresent", s_.nativeVolumePresent, std::move(volume));
        }
        // Kept apart from withOptional_ and false by default, so a port with its other optional
        // members still says that it has no snapshot.
        bool hasNativeVolumePresence() const override { return withVolumePresence_; }
        Task<std::function<bool(const NativeTVCVolume&)>> nativeVolumePresence() override {
            return call("nativeVolumePresence", s_.nativeVolumePresence);
        }

    private:
        template <class R, class... P, class... A>
        Task<R> call(const char* name, Scripted<R(P...)>& script, A&&... arguments) {
            return s_.log_.member(name, script)(std::forward<A>(arguments)...);
        }

        FakeNativeRoutePort& s_;
        bool withOptional_;
        bool withVolumePresence_;
    };

    FakeCallLog& log_;
};

// Fakes what the manager shows to, or asks of, the person at the machine. resolveBusyTVC is the
// one member that returns a Task, so its answer may come later; the others are answered on the
// spot.
class FakeUserPort {
public:
    // Cancel is the default decision, so a test that meets a busy volume without planning for it
    // does not go on as though someone had agreed.
    explicit FakeUserPort(FakeCallLog& log) : log_(log) { resolveBusyTVC.setDefaultValue(TVCBusyDecision::cancel); }

    Scripted<void(StorageURL)> reveal;
    Scripted<TVCBusyDecision(std::string, std::string)> resolveBusyTVC;
    Scripted<void()> noteExistingReadOnly;
    Scripted<bool()> allowSMBWrites;

    std::shared_ptr<UserPort> userPort() { return std::make_shared<User>(*this); }

private:
    class User final : public UserPort {
    public:
        explicit User(FakeUserPort& scripts) : s_(scripts) {}

        void reveal(StorageURL url) override { s_.log_.synchronous("reveal", s_.reveal)(std::move(url)); }
        Task<TVCBusyDecision> resolveBusyTVC(std::string name, std::string holder) override {
            return s_.log_.member("resolveBusyTVC", s_.resolveBusyTVC)(std::move(name), std::move(holder));
        }
        void noteExistingReadOnly() override { s_.log_.synchronous("noteExistingReadOnly", s_.noteExistingReadOnly)(); }
        // The script's bool is returned as it is, and this fake sets no default for it, unlike
        // resolveBusyTVC.
        bool allowSMBWrites() override { return s_.log_.synchronous("allowSMBWrites", s_.allowSMBWrites)(); }

    private:
        FakeUserPort& s_;
    };

    // The log is passed in and not owned, so a test declares it before the fake and it is then
    // destroyed after it.
    FakeCallLog& log_;
};

}  // namespace tessarine::testing
