/*
 * Routes the sector disk's engine calls either to the installed script or to the real functions.
 * Following the linker's wrap convention, a call arrives at its __wrap_ function, and the __real_
 * name reaches the engine. An open is routed by whether a script is installed; later calls are
 * routed by the handle they carry, which encodes the script that issued it. Scripted calls lock
 * that script's mutex and count themselves before they answer.
 */
#include "tests/fsextension/raw/scripted_sector_engine.h"

#include <cerrno>
#include <cstring>

namespace raw_volume_test {
namespace {
// The script the next open uses; there is one at a time. The mutex lives inside the script, so its
// calls must have ended before it is destroyed.
ScriptedSectorEngine* scripted = nullptr;
// Each script answers a handle of its own, so a disk an earlier test releases
// late never counts against the next script.
constexpr uintptr_t kScriptedHandles = 0x5EC80000;
uintptr_t lastGeneration = 0;
// Compares all but the low 16 bits, which hold the generation: 0x5EC80003 masks to 0x5EC80000 and
// matches. The handle is only a number and must never be dereferenced.
bool isScriptedHandle(TVMTVCDisk* disk) {
    return (reinterpret_cast<uintptr_t>(disk) & ~uintptr_t(0xFFFF)) == kScriptedHandles;
}
bool isCurrentScript(TVMTVCDisk* disk) { return scripted && reinterpret_cast<uintptr_t>(disk) == scripted->handle; }
bool isSuccess(TVMTVCResult result) { return result.domain == 0 && result.code == 0; }
}  // namespace

ScriptedSectorEngine::ScriptedSectorEngine(uint64_t imageSize) : image(imageSize) {
    info.size = imageSize;
    info.offset = 131072;
    info.sectorSize = 512;
    info.algorithm = 1;
    info.mode = 0xBC000004;
    info.hash = 1;
    // Wraps within 16 bits so that it can't spill into the base: the first script gets 0x5EC80001.
    lastGeneration = (lastGeneration + 1) & 0xFFFF;
    handle = kScriptedHandles | lastGeneration;
    scripted = this;
}

ScriptedSectorEngine::~ScriptedSectorEngine() { scripted = nullptr; }

}  // namespace raw_volume_test

using raw_volume_test::isCurrentScript;
using raw_volume_test::isScriptedHandle;
using raw_volume_test::isSuccess;
using raw_volume_test::scripted;

extern "C" {

TVMTVCResult __real_tvm_tvc_disk_open_key_files(int, int32_t, const uint8_t*, size_t, const int32_t*, size_t,
                                                const TVMTVCOpenControl*, TVMTVCDisk**, TVMTVCProbeInfo*);
TVMTVCResult __real_tvm_tvc_probe_read(TVMTVCDisk*, uint64_t, void*, uint64_t, uint64_t*);
TVMTVCResult __real_tvm_tvc_probe_write(TVMTVCDisk*, uint64_t, const void*, size_t, size_t*);
TVMTVCResult __real_tvm_tvc_probe_sync(TVMTVCDisk*);
TVMTVCResult __real_tvm_tvc_probe_close(TVMTVCDisk**);

TVMTVCResult __wrap_tvm_tvc_disk_open_key_files(int fd, int32_t readOnly, const uint8_t* password, size_t length,
                                                const int32_t* keyFiles, size_t keyFileCount,
                                                const TVMTVCOpenControl* control, TVMTVCDisk** disk,
                                                TVMTVCProbeInfo* info) {
    // No handle exists yet, so the installed script alone decides. Descriptor, password and key
    // files are ignored by it.
    if (!scripted)
        return __real_tvm_tvc_disk_open_key_files(fd, readOnly, password, length, keyFiles, keyFileCount, control, disk,
                                                  info);
    std::lock_guard lock(scripted->mutex);
    ++scripted->opens;
    if (!isSuccess(scripted->openResult)) return scripted->openResult;
    *disk = reinterpret_cast<TVMTVCDisk*>(scripted->handle);
    *info = scripted->info;
    return {0, 0};
}

TVMTVCResult __wrap_tvm_tvc_probe_read(TVMTVCDisk* disk, uint64_t offset, void* buffer, uint64_t length,
                                       uint64_t* count) {
    if (!isScriptedHandle(disk)) return __real_tvm_tvc_probe_read(disk, offset, buffer, length, count);
    // Must come before the lock, since without a current script there is no mutex to take.
    if (!isCurrentScript(disk)) return {1, EBADF};
    std::lock_guard lock(scripted->mutex);
    ++scripted->reads;
    const uint64_t size = scripted->image.size();
    // Cuts a read at the end of the image: 1024 bytes at offset 1000000 of 1000300 give 300.
    // Testing the offset first keeps the subtraction from wrapping; a read at or past the end
    // succeeds with 0 bytes.
    const uint64_t n = offset >= size ? 0 : std::min(length, size - offset);
    if (n) std::memcpy(buffer, scripted->image.data() + offset, n);
    *count = n;
    return {0, 0};
}

TVMTVCResult __wrap_tvm_tvc_probe_write(TVMTVCDisk* disk, uint64_t offset, const void* source, size_t count,
                                        size_t* written) {
    if (!isScriptedHandle(disk)) return __real_tvm_tvc_probe_write(disk, offset, source, count, written);
    if (!isCurrentScript(disk)) return {1, EBADF};
    std::lock_guard lock(scripted->mutex);
    ++scripted->writes;
    // A failing write is counted but leaves the image and the written count untouched.
    if (!isSuccess(scripted->writeResult)) return scripted->writeResult;
    const uint64_t size = scripted->image.size();
    const uint64_t n = offset >= size ? 0 : std::min<uint64_t>(count, size - offset);
    if (n) std::memcpy(scripted->image.data() + offset, source, n);
    *written = size_t(n);
    return {0, 0};
}

TVMTVCResult __wrap_tvm_tvc_probe_sync(TVMTVCDisk* disk) {
    if (!isScriptedHandle(disk)) return __real_tvm_tvc_probe_sync(disk);
    if (!isCurrentScript(disk)) return {1, EBADF};
    std::lock_guard lock(scripted->mutex);
    ++scripted->syncs;
    return scripted->syncResult;
}

TVMTVCResult __wrap_tvm_tvc_probe_close(TVMTVCDisk** disk) {
    if (!disk || !isScriptedHandle(*disk)) return __real_tvm_tvc_probe_close(disk);
    // A disk released after its script ended closes quietly.
    if (!isCurrentScript(*disk)) {
        *disk = nullptr;
        return {0, 0};
    }
    std::lock_guard lock(scripted->mutex);
    ++scripted->closes;
    // The handle is kept on failure, so the caller can close again and be counted again.
    if (!isSuccess(scripted->closeResult)) return scripted->closeResult;
    *disk = nullptr;
    return {0, 0};
}
}
