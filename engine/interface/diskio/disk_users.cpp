#include "engine/interface/diskio/disk_users.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <unordered_map>

#include "engine/crypto/base/secure_memory.h"

namespace tessarine::bridge {
namespace {

struct DiskState {
    uint32_t readers = 0;
    bool closing = false;
    uint8_t* bounce = nullptr;  // secure block
};

std::mutex registryMutex;
std::condition_variable readersLeft;
std::unordered_map<const TVMTVCDisk*, DiskState>& registry() {
    static std::unordered_map<const TVMTVCDisk*, DiskState> disks;
    return disks;
}

}  // namespace

DiskUse::DiskUse(TVMTVCDisk* disk) : disk_(disk) {
    std::lock_guard lock(registryMutex);
    DiskState& state = registry()[disk];
    entered_ = !state.closing;
    if (entered_) ++state.readers;
}

DiskUse::~DiskUse() {
    if (!entered_) return;
    std::lock_guard lock(registryMutex);
    --registry()[disk_].readers;
    readersLeft.notify_all();
}

uint8_t* DiskUse::bounceBuffer() {
    std::lock_guard lock(registryMutex);
    DiskState& state = registry()[disk_];
    if (!state.bounce) {
        state.bounce = static_cast<uint8_t*>(secure_alloc(kBounceBytes));
        if (!state.bounce) throw std::bad_alloc();
    }
    return state.bounce;
}

void retireDisk(TVMTVCDisk* disk) {
    std::unique_lock lock(registryMutex);
    DiskState& state = registry()[disk];
    state.closing = true;
    readersLeft.wait(lock, [&] { return state.readers == 0; });
    secure_free(state.bounce);  // wipes the last plaintext it held
    registry().erase(disk);
}

}  // namespace tessarine::bridge
