#pragma once

#include <cstdint>
#include <span>

#include "engine/creation/tvc_native_file_system.h"
#include "engine/interface/c/tvm_tvc.h"
#include "engine/interface/open/tvc_credential.h"
#include "engine/interface/open/tvc_sector_open_cancellation.h"

namespace tessarine {

// The room for a hidden part in a container, and the engine operations that
// create one and add passwords without destroying the hidden parts. Each
// operation refuses the main thread (EDEADLK), lays the credentials out as
// engine records (the named ones, then `protecting`), refuses private keys on
// the named ones (ENOTSUP) and maps the engine's answer with throwIfFailed.
struct TVCHiddenCreationInfo {
    uint64_t freeBytes = 0;
    uint64_t maximumSize = 0;
    uint64_t minimumSize = 0;
    uint32_t fatBits = 0;
    uint32_t sectorSize = 0;

    friend bool operator==(const TVCHiddenCreationInfo&, const TVCHiddenCreationInfo&) = default;

    static TVCHiddenCreationInfo inspect(int32_t fileDescriptor, const TVCCredential& main,
                                         std::span<const TVCCredential> protecting,
                                         const TVCSectorOpenCancellation* cancellation = nullptr);
    // A hidden part of `size` bytes with `fileSystem`, opened by `added` and by
    // the public keys of the certificate files open on `publicKeyDescriptors`.
    // Other file systems than automatic are prepared in a temporary image
    // (volume name "Hidden") first.
    static TVCHiddenCreationInfo create(int32_t fileDescriptor, const TVCCredential& main, const TVCCredential& added,
                                        std::span<const TVCCredential> protecting, uint64_t size,
                                        TVCNativeFileSystem fileSystem, std::span<const int32_t> publicKeyDescriptors,
                                        const TVCSectorOpenCancellation* cancellation = nullptr);
    static void addMainPassword(int32_t fileDescriptor, const TVCCredential& main, const TVCCredential& added,
                                std::span<const TVCCredential> protecting,
                                const TVCSectorOpenCancellation* cancellation = nullptr);
    static void addPassword(int32_t fileDescriptor, const TVCCredential& main, const TVCCredential& hidden,
                            const TVCCredential& added, std::span<const TVCCredential> protecting,
                            const TVCSectorOpenCancellation* cancellation = nullptr);

    // {1, ECANCELED}: CancellationError; {4, 2} and {4, 3}: the hidden-part
    // password errors; any other failure: TVCSectorFailure.
    static void throwIfFailed(TVMTVCResult result);
};

}  // namespace tessarine
