#pragma once

#include <string>

#include "sector/native/native_tvc_records.h"

namespace tessarine {

// What the live storage file and native route ask of this machine, each
// answer blocking: the in-use mark's computer name and whether a native
// volume is still mounted.
class MachineFacts {
public:
    virtual ~MachineFacts() = default;
    virtual std::string computerName() = 0;
    virtual bool nativeVolumePresent(const NativeTVCVolume& volume) = 0;
};

// The facts of a system whose mounts are not bound (LiveSystemOptions
// without bindLiveMounts): the host name, and a presence check failing with
// ENOTSUP.
class UnboundMachineFacts : public MachineFacts {
public:
    std::string computerName() override;
    bool nativeVolumePresent(const NativeTVCVolume& volume) override;
};

// The facts bindLiveMounts binds: the machine's pretty name, and the kernel
// mount table's answer about a native volume.
class LiveMachineFacts final : public MachineFacts {
public:
    std::string computerName() override;
    bool nativeVolumePresent(const NativeTVCVolume& volume) override;
};

}  // namespace tessarine
