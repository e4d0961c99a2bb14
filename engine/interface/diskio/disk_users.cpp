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

// Disks from their creation to their destruction. A pointer that is not here
// (never opened, or freed) is never looked through. The registry is never
// destroyed: a disk may be closed from a static destructor or an atexit
// handler, after every function-local static built later has gone.
struct Registry {
    std::mutex mutex;
    std::condition_variable readersLeft;
    std::unordered_map<const TVMTVCDisk*, DiskState> disks;
};

Registry& shared() {
    static Registry* const kept = new Registry;
    return *kept;
}

std::unordered_map<const TVMTVCDisk*, DiskState>& registry() { return shared().disks; }

}  // namespace

void registerDisk(const TVMTVCDisk* disk) {
    std::lock_guard lock(shared().mutex);
    registry()[disk] = DiskState{};
}

void forgetDisk(const TVMTVCDisk* disk) noexcept {
    std::lock_guard lock(shared().mutex);
    auto found = registry().find(disk);
    if (found == registry().end()) return;
    secure_free(found->second.bounce);
    registry().erase(found);
}

DiskUse::DiskUse(TVMTVCDisk* disk) : disk_(disk) {
    std::lock_guard lock(shared().mutex);
    auto found = registry().find(disk);
    entered_ = found != registry().end() && !found->second.closing;
    if (entered_) ++found->second.readers;
}

DiskUse::~DiskUse() {
    if (!entered_) return;
    std::lock_guard lock(shared().mutex);
    // Retirement waits for this reader, so the entry is still there.
    --registry().at(disk_).readers;
    shared().readersLeft.notify_all();
}

uint8_t* DiskUse::bounceBuffer() {
    std::lock_guard lock(shared().mutex);
    DiskState& state = registry().at(disk_);
    if (!state.bounce) {
        state.bounce = static_cast<uint8_t*>(secure_alloc(kBounceBytes));
        if (!state.bounce) throw std::bad_alloc();
    }
    return state.bounce;
}

void retireDisk(TVMTVCDisk* disk) {
    std::unique_lock lock(shared().mutex);
    auto found = registry().find(disk);
    if (found == registry().end()) return;
    DiskState& state = found->second;
    state.closing = true;
    shared().readersLeft.wait(lock, [&] { return state.readers == 0; });
    secure_free(state.bounce);  // wipes the last plaintext it held
    state.bounce = nullptr;
}

}  // namespace tessarine::bridge
