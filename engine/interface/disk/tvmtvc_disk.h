#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/container/volume/tv_volume.h"
#include "engine/interface/c/tvm_tvc.h"
#include "engine/interface/diskio/disk_users.h"
#include "engine/interface/open/bridge_channel.h"

// An opened container as a decrypted disk: its own channel over a duplicate
// of the container descriptor, the decoded volume, the container's status when
// it was opened, and the geometry that reads are held to. Created by the disk
// opens; freed only by tvm_tvc_probe_close.
struct TVMTVCDisk {
    explicit TVMTVCDisk(std::unique_ptr<tessarine::bridge::Channel> source, const struct stat& status)
        : channel(std::move(source)), snapshot(status) {
        tessarine::bridge::registerDisk(this);
    }
    ~TVMTVCDisk() {
        tessarine::bridge::forgetDisk(this);
        TVReleaseVolume(&volume);
    }
    TVMTVCDisk(const TVMTVCDisk&) = delete;
    TVMTVCDisk& operator=(const TVMTVCDisk&) = delete;

    std::unique_ptr<tessarine::bridge::Channel> channel;
    TVVolume volume{};
    struct stat snapshot;
    std::mutex ioMutex;
    uint64_t readableSize = 0;
    std::vector<uint64_t> extentEnds;  // ascending logical end of each extent
};

namespace tessarine::bridge {

// The source is still the file the disk was opened on (ESTALE when replaced).
TVMTVCResult checkSourceStability(const TVMTVCDisk& disk) noexcept;
// After the disk's own writes: the file's new times become the ones later
// checks compare with (ESTALE when it is no longer the same file).
TVMTVCResult takeOwnWrites(TVMTVCDisk& disk) noexcept;

}  // namespace tessarine::bridge
