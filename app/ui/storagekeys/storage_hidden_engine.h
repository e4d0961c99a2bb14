#pragma once

#include <QCoro/QCoroTask>

#include <cstdint>
#include <span>

#include "app/volumes/local_mount_attempt.h"
#include "engine/creation/tvc_hidden_creation_info.h"
#include "engine/interface/open/tvc_credential.h"
#include "engine/interface/open/tvc_sector_open_cancellation.h"

namespace tessarine {

class VolumeManager;

// The engine and volume-manager work of the hidden-part wizard. The engine
// calls block and never run on the main thread; the mount runs on the main
// actor. The live class calls the built engine and the volume manager; tests
// give a recording one (this build's engine refuses hidden-part work).
class StorageHiddenEngine {
public:
    virtual ~StorageHiddenEngine() = default;

    // The room for a hidden part, keeping `protecting` intact; on a
    // descriptor opened read-only.
    virtual TVCHiddenCreationInfo inspect(int fd, const TVCCredential& main, std::span<const TVCCredential> protecting,
                                          const TVCSectorOpenCancellation* cancellation) const = 0;
    // A hidden part of `size` bytes opened by `added` and by the certificates
    // open on `publicKeys`; on a descriptor opened for reading and writing.
    virtual void create(int fd, const TVCCredential& main, const TVCCredential& added,
                        std::span<const TVCCredential> protecting, uint64_t size, TVCNativeFileSystem fileSystem,
                        std::span<const int32_t> publicKeys) const = 0;
    virtual QCoro::Task<> mount(VolumeManager& manager, LocalMountRequest request) const = 0;
};

}  // namespace tessarine
