// Hidden parts: the credential layout, the prepared image and the scratch
// file around the engine's hidden-part calls.

#include "engine/creation/tvc_hidden_creation_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/errors/cancellation_error.h"
#include "base/errors/platform_error.h"
#include "engine/creation/creation_random.h"
#include "engine/creation/hidden_filesystem_preparation_error.h"
#include "engine/creation/prepared_tvc_file_system.h"
#include "engine/interface/errors/tvc_hidden_creation_error.h"
#include "engine/interface/errors/tvc_sector_failure.h"
#include "engine/session/engine_calls.h"
#include "platform/random/random_uuid.h"

namespace tessarine {
namespace {

constexpr size_t kHiddenRandomBytes = 128;
constexpr const char* kHiddenVolumeName = "Hidden";

// Copies the credentials so that the named ones come first, in the order given, with the
// protecting ones behind them. Callers address the engine records by position, so this order is a
// contract: create passes {&main, &added}, which makes main records[0], added records[1] and the
// first protecting credential records[2].
std::vector<TVCCredential> credentialList(std::initializer_list<const TVCCredential*> named,
                                          std::span<const TVCCredential> protecting) {
    std::vector<TVCCredential> list;
    list.reserve(named.size() + protecting.size());
    for (const TVCCredential* credential : named) list.push_back(*credential);
    list.insert(list.end(), protecting.begin(), protecting.end());
    return list;
}

// The named credentials open with passwords and key files only.
void refuseNamedPrivateKeys(TVCPrivateKeyRecords keys, size_t named) {
    // Only the first `named` entries are looked at. Protecting credentials may carry private keys,
    // and those travel to the engine through Protected::keys.
    for (size_t at = 0; at < named && at < keys.size(); ++at)
        if (keys[at].privateKeyCount != 0) throw PlatformError::posix(ENOTSUP);
}

// The first protecting record and its keys, right after the named ones; null
// when nothing is protected.
struct Protected {
    // Points into the record spans, so it may be used only as long as they are.
    const TVMTVCBorrowedCredential* first = nullptr;
    size_t count = 0;
    const TVMTVCPrivateKeyFiles* keys = nullptr;
};

// Relies on records and keys being parallel, with one key entry for each record. With 5 records
// and named = 2, the result is &records[2], a count of 3 and &keys[2].
Protected protectedAfter(TVCCredentialRecords records, TVCPrivateKeyRecords keys, size_t named) {
    // With nothing behind the named records, records[named] would lie past the end, so the engine
    // gets null, 0 and null instead.
    if (records.size() <= named) return {};
    return {&records[named], records.size() - named, &keys[named]};
}

// The credential layout and the common refusals around one engine call.
template <class Call>
void withHiddenCredentials(const std::vector<TVCCredential>& list, size_t named, Call&& call) {
    // Checked before the credentials are laid out, so a call on the main thread fails without
    // touching them.
    session::refuseMainThread();
    TVCWithBorrowedCertificateCredentials(list, [&](TVCCredentialRecords records, TVCPrivateKeyRecords keys) {
        refuseNamedPrivateKeys(keys, named);
        // The engine call has to finish inside this callback, because it works on borrowed
        // records. Don't keep their pointers in anything that outlives it.
        call(records, protectedAfter(records, keys, named));
    });
}

// The other prepared file systems go to the engine with -1 in place of a scratch descriptor.
bool usesScratchFile(TVCNativeFileSystem fileSystem) {
    return fileSystem == TVCNativeFileSystem::apfs || fileSystem == TVCNativeFileSystem::caseSensitiveAPFS;
}

// A nameless file for the engine's APFS work: unlinked as soon as it is open.
int openScratchFile(PreparedTVCFileSystem& prepared) {
    // If no temporary directory is found, the error code is kept here and the open below is
    // skipped, so the failure is reported from `error` and not from a stale errno.
    std::error_code error;
    const std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
    const std::string path = (temporary / ("TVM-HiddenCiphertext-" + randomUuid().text())).string();
    // O_EXCL refuses a name that already exists, links included, mode 0600 keeps other users out,
    // and O_CLOEXEC keeps the descriptor from programs this process starts.
    const int fd = error ? -1 : ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Read before the detach, whose own system calls could overwrite errno. The detach is done
        // here because runCreation has no handler around this function.
        const int code = error ? error.value() : errno;
        prepared.detachIgnoringErrors();
        throw PlatformError::posix(code);
    }
    // An unlinked file stays usable through its descriptor, and the system frees its storage at
    // the last close, so nothing is left behind even if the process dies.
    if (::unlink(path.c_str()) != 0) {
        const int code = errno;
        // A second try at removing the name. The error_code overload doesn't throw, and the first
        // failure, saved in `code`, is the one reported.
        std::filesystem::remove(path, error);
        ::close(fd);
        prepared.detachIgnoringErrors();
        throw PlatformError::posix(code);
    }
    // The caller owns the descriptor and has to close it.
    return fd;
}

// Binds the arguments of one creation, so that runCreation has to supply only the image and the
// scratch descriptor. It holds references and borrowed pointers, so it must not outlive the
// callback in create, and it needs at least two records: main, then added.
struct CreationCall {
    int32_t fd;
    TVCCredentialRecords records;
    Protected protecting;
    uint64_t size;
    const CreationRandom& random;
    std::span<const int32_t> publicKeys;
    const TVCSectorOpenCancellation* cancellation;
    TVMTVCHiddenCreationInfo* info;

    // Returns the engine's result without throwing on it, which lets runCreation release the
    // scratch file before it reports a failure. A null image with scratchFd -1 means that nothing
    // was prepared.
    TVMTVCResult operator()(const TVMTVCReadOnlyIO* image, int scratchFd) const {
        return withOptionalControl(cancellation, [&](const TVMTVCOpenControl* control) {
            return tvm_tvc_hidden_create_public_keys(
                fd, &records[0], &records[1], protecting.first, protecting.count, size, random.data(), random.size(),
                image, scratchFd, publicKeys.data(), publicKeys.size(), protecting.keys, control, info);
        });
    }
};

// Runs the creation in one of two ways: directly when the file system has no personality,
// otherwise around a temporary image that is prepared, read by the engine and detached. Failure
// paths detach with detachIgnoringErrors, so a cleanup problem can't replace the error that caused
// it.
void runCreation(TVCNativeFileSystem fileSystem, uint64_t size, const CreationCall& call) {
    session::refuseMainThread();
    // Refused before any image exists, so a bad size leaves nothing to clean up. For example,
    // automatic with 16 MiB ends here with EINVAL.
    if (!TVCNativeFileSystems::supports(fileSystem, size)) throw PlatformError::posix(EINVAL);
    const auto personality = TVCNativeFileSystems::diskutilPersonality(fileSystem);
    if (!personality) {
        TVCHiddenCreationInfo::throwIfFailed(call(nullptr, -1));
        return;
    }
    std::unique_ptr<PreparedTVCFileSystem> prepared = PreparedTVCFileSystem::makeWorkspace(size);
    try {
        prepared->prepare(*personality, kHiddenVolumeName);
    } catch (...) {
        prepared->detachIgnoringErrors();
        throw;
    }
    const TVMTVCReadOnlyIO image = prepared->readOnlyIO();
    const int scratch = usesScratchFile(fileSystem) ? openScratchFile(*prepared) : -1;
    const TVMTVCResult result = call(&image, scratch);
    // Closed before the result is examined, because throwIfFailed may throw and would otherwise
    // leak the descriptor.
    if (scratch >= 0) ::close(scratch);
    try {
        TVCHiddenCreationInfo::throwIfFailed(result);
    } catch (...) {
        prepared->detachIgnoringErrors();
        throw;
    }
    try {
        // By now the engine has reported success, so a failed detach must not look like a failed
        // creation. It becomes a separate error that tells the user not to repeat the operation.
        prepared->detach();
    } catch (const Error& error) {
        prepared->detachIgnoringErrors();
        throw HiddenFilesystemPreparationError(
            "The volume operation finished, but its temporary formatter image could not be closed. Do not repeat "
            "creation. The temporary image contains no user data.\n" +
            prepared->root() + "\n" + error.description());
    }
}

}  // namespace

void TVCHiddenCreationInfo::throwIfFailed(TVMTVCResult result) {
    // Domain 0 is success whatever the code says.
    if (result.domain == 0) return;
    // Codes have meaning only within their domain: ECANCELED counts as a cancellation in domain 1
    // alone, and a result such as {4, 5} falls through to TVCSectorFailure.
    if (result.domain == 1 && result.code == ECANCELED) throw CancellationError();
    if (result.domain == 4 && result.code == 2) throw TVCHiddenCreationError::hiddenVolumePasswordRequired();
    if (result.domain == 4 && result.code == 3) throw TVCHiddenCreationError::mainVolumePasswordRequired();
    throw TVCSectorFailure(result);
}

TVCHiddenCreationInfo TVCHiddenCreationInfo::inspect(int32_t fileDescriptor, const TVCCredential& main,
                                                     std::span<const TVCCredential> protecting,
                                                     const TVCSectorOpenCancellation* cancellation) {
    TVMTVCHiddenCreationInfo info{};
    withHiddenCredentials(
        credentialList({&main}, protecting), 1, [&](TVCCredentialRecords records, Protected protectedParts) {
            throwIfFailed(withOptionalControl(cancellation, [&](const TVMTVCOpenControl* control) {
                return tvm_tvc_hidden_creation_info_certificates(fileDescriptor, &records[0], protectedParts.first,
                                                                 protectedParts.count, protectedParts.keys, control,
                                                                 &info);
            }));
        });
    // A cancel that came while the engine measured wins over its answer.
    if (cancellation && cancellation->isCancelled()) throw CancellationError();
    // Positional initialisation has to follow the field order of the struct. The first three
    // values share a type, so swapping them would still compile.
    return {info.freeBytes, info.maximumSize, info.minimumSize, info.fatBits, info.sectorSize};
}

TVCHiddenCreationInfo TVCHiddenCreationInfo::create(int32_t fileDescriptor, const TVCCredential& main,
                                                    const TVCCredential& added,
                                                    std::span<const TVCCredential> protecting, uint64_t size,
                                                    TVCNativeFileSystem fileSystem,
                                                    std::span<const int32_t> publicKeyDescriptors,
                                                    const TVCSectorOpenCancellation* cancellation) {
    TVMTVCHiddenCreationInfo info{};
    withHiddenCredentials(
        credentialList({&main, &added}, protecting), 2, [&](TVCCredentialRecords records, Protected protectedParts) {
            // Lives in this callback because CreationCall keeps only a reference to it, which has
            // to stay valid until runCreation returns.
            CreationRandom random(kHiddenRandomBytes);
            if (random.status() != 0) throw PlatformError::posix(EIO);
            // The last direct look at the cancellation. runCreation doesn't check it while
            // preparing the image; it counts again only through the control passed to the engine.
            if (cancellation && cancellation->isCancelled()) throw CancellationError();
            runCreation(
                fileSystem, size,
                {fileDescriptor, records, protectedParts, size, random, publicKeyDescriptors, cancellation, &info});
        });
    // Unlike inspect, there is no cancellation check here: once the part has been created, a late
    // cancel must not hide that success.
    return {info.freeBytes, info.maximumSize, info.minimumSize, info.fatBits, info.sectorSize};
}

void TVCHiddenCreationInfo::addMainPassword(int32_t fileDescriptor, const TVCCredential& main,
                                            const TVCCredential& added, std::span<const TVCCredential> protecting,
                                            const TVCSectorOpenCancellation* cancellation) {
    // The count 2 has to match the list before it, since protecting records are taken from that
    // index on.
    withHiddenCredentials(
        credentialList({&main, &added}, protecting), 2, [&](TVCCredentialRecords records, Protected protectedParts) {
            throwIfFailed(withOptionalControl(cancellation, [&](const TVMTVCOpenControl* control) {
                return tvm_tvc_add_main_password_protected_certificates(fileDescriptor, &records[0], &records[1],
                                                                        protectedParts.first, protectedParts.count,
                                                                        protectedParts.keys, control);
            }));
        });
}

void TVCHiddenCreationInfo::addPassword(int32_t fileDescriptor, const TVCCredential& main, const TVCCredential& hidden,
                                        const TVCCredential& added, std::span<const TVCCredential> protecting,
                                        const TVCSectorOpenCancellation* cancellation) {
    // Three named credentials here, so protecting ones start at records[3]. A count of 2 would
    // hand `added` to the engine as a protected part as well.
    withHiddenCredentials(credentialList({&main, &hidden, &added}, protecting), 3,
                          [&](TVCCredentialRecords records, Protected protectedParts) {
                              throwIfFailed(withOptionalControl(cancellation, [&](const TVMTVCOpenControl* control) {
                                  return tvm_tvc_add_hidden_password_certificates(
                                      fileDescriptor, &records[0], &records[1], &records[2], protectedParts.first,
                                      protectedParts.count, protectedParts.keys, control);
                              }));
                          });
}

}  // namespace tessarine
