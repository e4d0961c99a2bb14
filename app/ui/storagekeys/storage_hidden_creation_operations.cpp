/*
 * Carries out the blocking container work behind the wizard's inspect, create and mount steps.
 * Inspection and creation share one path: a hook moves its arguments into a job for the worker
 * pool, the job vets and opens the file, and the engine gets the descriptor with one ordered list
 * of credentials. The access record returned by an inspection is what a later call can pass as
 * `expected`, which ties that call to the same file. Password copies held by the jobs and by the
 * credential lists are wiped when their scope ends, by return or by exception. Mounting takes
 * another route: it builds a request and awaits the engine directly.
 */
#include "app/ui/storagekeys/storage_hidden_creation_operations.h"

#include <fcntl.h>

#include <cerrno>

#include "app/records/saved_passwords.h"
#include "app/records/storage_file_fingerprint.h"
#include "app/runtime/blocking_work.h"
#include "app/runtime/secret_string.h"
#include "app/ui/storagekeys/engine_credentials.h"
#include "base/errors/platform_error.h"
#include "base/memory/wipe_secret.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "platform/files/unique_fd.h"
#include "platform/thread/main_thread.h"

namespace tessarine {
namespace {

using Credential = StorageHiddenCredential;
using Credentials = std::vector<StorageHiddenCredential>;

// The list the engine gets: the named credentials, then those to protect;
// its passwords are wiped when it goes.
struct LaidOutCredentials {
    Credentials list;
    LaidOutCredentials(std::initializer_list<const Credential*> named, const Credentials& protecting) {
        // Room for the full count is taken up front so that the list does not reallocate while it
        // fills. A reallocation would leave password bytes in a freed buffer that the destructor
        // below cannot reach.
        list.reserve(named.size() + protecting.size());
        for (const Credential* credential : named) list.push_back(*credential);
        list.insert(list.end(), protecting.begin(), protecting.end());
    }
    LaidOutCredentials(const LaidOutCredentials&) = delete;
    LaidOutCredentials& operator=(const LaidOutCredentials&) = delete;
    ~LaidOutCredentials() {
        for (Credential& credential : list) wipeSecret(credential.password);
    }
};

// The thread check comes first because the inspection and everything after it may block. With no
// `expected`, as in a first inspection, whatever file passes the inspection is accepted and its
// record becomes the reference.
StorageSourceAccess vettedAccess(const StorageURL& url, const std::optional<StorageSourceAccess>& expected) {
    if (MainThread::isCurrent()) throw PlatformError::posix(EDEADLK);
    StorageBuildPolicy::requireContainerMutation();
    StorageSourceAccess access = StorageSourceAccess::inspect(url, false);
    if (expected && !(access == *expected)) throw StorageSourceAccessError(StorageSourceAccessError::Kind::changed);
    return access;
}

// O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and O_NONBLOCK
// keeps it from waiting on something like a FIFO.
UniqueFd openVetted(const StorageSourceAccess& access, bool readWrite) {
    const int flags = O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | (readWrite ? O_RDWR : O_RDONLY);
    UniqueFd fd(::open(access.path.c_str(), flags));
    if (!fd.valid()) throw PlatformError::posix(errno);
    return fd;
}

void forgetSavedPassword(const Uuid& fingerprint) { SavedPasswordStore::forget(fingerprint); }

}  // namespace

void withVettedContainerDescriptor(const StorageURL& url, const std::optional<StorageSourceAccess>& expected,
                                   bool readWrite,
                                   const std::function<void(int fd, const StorageSourceAccess& access)>& body) {
    const StorageSourceAccess access = vettedAccess(url, expected);
    const UniqueFd fd = openVetted(access, readWrite);
    // The body borrows the descriptor and runs to its end before this returns, so it must not keep
    // the number: `fd` closes it right afterwards.
    body(fd.get(), access);
}

StorageHiddenInspection inspectHiddenRoom(const StorageHiddenEngine& engine, const StorageURL& url,
                                          const std::optional<StorageSourceAccess>& expected, const Credential& main,
                                          const Credentials& protecting,
                                          const TVCSectorOpenCancellation* cancellation) {
    // The body returns nothing, so the result leaves through this variable.
    std::optional<StorageHiddenInspection> inspection;
    withVettedContainerDescriptor(url, expected, false, [&](int fd, const StorageSourceAccess& access) {
        const LaidOutCredentials credentials({&main}, protecting);
        const TVCHiddenCreationInfo info =
            withOpenCredentials(credentials.list, [&](std::span<const TVCCredential> open) {
                // Positions carry the meaning here: index 0 is the main credential and the rest
                // are those to protect. With two to protect the list has three entries and
                // subspan(1) passes the last two; with none it is empty.
                return engine.inspect(fd, open[0], open.subspan(1), cancellation);
            });
        // The figures count only if the file is still the one that was vetted. A change during the
        // engine's reading discards them, even though the engine itself succeeded.
        if (!(StorageSourceAccess::inspect(url, false) == access))
            throw StorageSourceAccessError(StorageSourceAccessError::Kind::changed);
        inspection = StorageHiddenInspection{access, info};
    });
    // The optional is set by now, since the call above either ran the body to its end or threw.
    return std::move(*inspection);
}

void hiddenCreateBody(const StorageHiddenEngine& engine, const StorageURL& url, const StorageSourceAccess& expected,
                      const std::optional<TVCKeyFileCapability>& certificate, const Credential& main,
                      const Credential& added, const Credentials& protecting, uint64_t size,
                      TVCNativeFileSystem fileSystem) {
    withVettedContainerDescriptor(url, expected, true, [&](int fd, const StorageSourceAccess& access) {
        // Taken before the engine writes, because creation may change the fingerprint and the old
        // identifier could not be computed afterwards. A failure here stops the work with the
        // container still untouched by the engine.
        const Uuid before = StorageFileFingerprint(access.path).identifier();
        // Holds no entry or one, so creation with and without a certificate goes through the same
        // call.
        std::vector<TVCKeyFileCapability> certificates;
        if (certificate) certificates.push_back(*certificate);
        TVCKeyFileCapability::withReadOnlyDescriptors(certificates, [&](std::span<const int32_t> publicKeys) {
            const LaidOutCredentials credentials({&main, &added}, protecting);
            withOpenCredentials(credentials.list, [&](std::span<const TVCCredential> open) {
                // Two named credentials lead the list, so the protected ones start at index 2.
                // With three to protect there are five entries: main, added, then the three in
                // subspan(2). Changing the order in the line that builds the list means changing
                // these indexes too.
                engine.create(fd, open[0], open[1], open.subspan(2), size, fileSystem, publicKeys);
            });
        });
        // Reached only when creation did not throw, so a failed attempt leaves the saved password
        // in place.
        forgetSavedPassword(before);
        std::optional<Uuid> after;
        // The hidden part already exists at this point. Letting this exception out would report a
        // finished creation as failed, so the second removal is skipped instead.
        try {
            after = StorageFileFingerprint(access.path).identifier();
        } catch (const std::exception&) {
            // The old record is gone; a new fingerprint that cannot be had has none.
        }
        if (after) forgetSavedPassword(*after);
    });
}

QCoro::Task<StorageHiddenInspection> hiddenInspectHook(std::shared_ptr<const StorageHiddenEngine> engine,
                                                       StorageURL url, std::optional<StorageSourceAccess> expected,
                                                       Credential main, Credentials protecting,
                                                       StorageHiddenCreationModel::Cancellation cancellation) {
    // The job owns everything it uses, including shared holds on the engine and the cancellation
    // object, so the raw pointer passed on below stays valid for the whole call. It is mutable
    // because wiping alters the captured credentials.
    auto work = [engine = std::move(engine), url = std::move(url), expected = std::move(expected),
                 main = std::move(main), protecting = std::move(protecting),
                 cancellation = std::move(cancellation)]() mutable {
        // Refers to the job's own captures and wipes them when the call ends, after the result has
        // been built or while an exception passes through.
        struct Wiped {
            Credential& main;
            Credentials& protecting;
            ~Wiped() {
                wipeSecret(main.password);
                for (Credential& credential : protecting) wipeSecret(credential.password);
            }
        } wiped{main, protecting};
        return inspectHiddenRoom(*engine, url, expected, main, protecting, cancellation.get());
    };
    co_return co_await runBlockingWork(WorkPriority::userInitiated, std::move(work));
}

namespace {

// Shared by both creation hooks, which differ just in whether `certificate` is set.
QCoro::Task<> runCreation(std::shared_ptr<const StorageHiddenEngine> engine, StorageURL url,
                          StorageSourceAccess expected, std::optional<TVCKeyFileCapability> certificate,
                          Credential main, Credential added, Credentials protecting, uint64_t size,
                          TVCNativeFileSystem fileSystem) {
    auto work = [engine = std::move(engine), url = std::move(url), expected = std::move(expected),
                 certificate = std::move(certificate), main = std::move(main), added = std::move(added),
                 protecting = std::move(protecting), size, fileSystem]() mutable {
        // Covers the added credential as well; the list built inside the body holds separate
        // copies and wipes those itself.
        struct Wiped {
            Credential& main;
            Credential& added;
            Credentials& protecting;
            ~Wiped() {
                wipeSecret(main.password);
                wipeSecret(added.password);
                for (Credential& credential : protecting) wipeSecret(credential.password);
            }
        } wiped{main, added, protecting};
        hiddenCreateBody(*engine, url, expected, certificate, main, added, protecting, size, fileSystem);
    };
    co_await runBlockingWork(WorkPriority::userInitiated, std::move(work));
}

}  // namespace

QCoro::Task<> hiddenCreateHook(std::shared_ptr<const StorageHiddenEngine> engine, StorageURL url,
                               StorageSourceAccess expected, Credential main, Credential added, Credentials protecting,
                               uint64_t size, TVCNativeFileSystem fileSystem) {
    QCoro::Task<> creation = runCreation(std::move(engine), std::move(url), std::move(expected), std::nullopt,
                                         std::move(main), std::move(added), std::move(protecting), size, fileSystem);
    co_await std::move(creation);
}

QCoro::Task<> hiddenCreateWithCertificateHook(std::shared_ptr<const StorageHiddenEngine> engine, StorageURL url,
                                              StorageSourceAccess expected, Credential main, Credential added,
                                              Credentials protecting, uint64_t size, TVCNativeFileSystem fileSystem,
                                              TVCKeyFileCapability certificate) {
    QCoro::Task<> creation = runCreation(std::move(engine), std::move(url), std::move(expected), std::move(certificate),
                                         std::move(main), std::move(added), std::move(protecting), size, fileSystem);
    co_await std::move(creation);
}

// The engine pointer is a by-value parameter, so the coroutine keeps the engine alive until the
// mount ends. The manager is a plain reference and must outlive the awaited task.
QCoro::Task<> hiddenMountHook(std::shared_ptr<const StorageHiddenEngine> engine, VolumeManager& manager, StorageURL url,
                              Credential credential) {
    LocalMountRequest request;
    request.url = url;
    request.path = url.path();
    // The request takes the password before the credential's copy is wiped; the other order would
    // pass on wiped contents.
    assignOwned(request.password, credential.password);
    wipeSecret(credential.password);
    request.readOnly = false;
    request.keyFiles = std::move(credential.keys);
    QCoro::Task<> mounting = engine->mount(manager, std::move(request));
    co_await std::move(mounting);
}

}  // namespace tessarine
