/*
 * Calls to four engine functions are answered here by the test's script or passed to the engine.
 * With the linker's --wrap option, a call to the plain name lands in the __wrap_ function, and
 * __real_ names the engine's own. A wrapper first checks that a FakeEngine is installed and then
 * that the matching std::function is set; if either is missing, the arguments go on unchanged, so
 * a test can script one call and leave the others real.
 */
#include "tests/sector/fake_engine.h"

namespace tessarine::testing {
namespace {
// The wrappers read this without a lock, so create and destroy a FakeEngine only while no other
// thread makes engine calls.
FakeEngine* installed = nullptr;
}

FakeEngine::FakeEngine() { installed = this; }
FakeEngine::~FakeEngine() { installed = nullptr; }

}  // namespace tessarine::testing

using tessarine::testing::installed;

extern "C" {

TVMTVCResult __real_tvm_tvc_probe_open_io_key_files(const TVMTVCReadOnlyIO*, const uint8_t*, size_t, const int32_t*,
                                                    size_t, const TVMTVCOpenControl*, TVMTVCDisk**, TVMTVCProbeInfo*);
TVMTVCResult __real_tvm_tvc_disk_open_key_files(int, int32_t, const uint8_t*, size_t, const int32_t*, size_t,
                                                const TVMTVCOpenControl*, TVMTVCDisk**, TVMTVCProbeInfo*);
TVMTVCResult __real_tvm_tvc_probe_close(TVMTVCDisk**);
TVMTVCResult __real_tvm_tvc_probe_sync(TVMTVCDisk*);

TVMTVCResult __wrap_tvm_tvc_probe_open_io_key_files(const TVMTVCReadOnlyIO* io, const uint8_t* password, size_t length,
                                                    const int32_t* keyFiles, size_t keyFileCount,
                                                    const TVMTVCOpenControl* control, TVMTVCDisk** disk,
                                                    TVMTVCProbeInfo* info) {
    // The script gets neither the password, the key files nor the control; it has to fill in disk
    // and info itself.
    if (installed && installed->openSource) return installed->openSource(io, disk, info);
    return __real_tvm_tvc_probe_open_io_key_files(io, password, length, keyFiles, keyFileCount, control, disk, info);
}

TVMTVCResult __wrap_tvm_tvc_disk_open_key_files(int fd, int32_t readOnly, const uint8_t* password, size_t length,
                                                const int32_t* keyFiles, size_t keyFileCount,
                                                const TVMTVCOpenControl* control, TVMTVCDisk** disk,
                                                TVMTVCProbeInfo* info) {
    if (installed && installed->openDescriptor) return installed->openDescriptor(fd, disk, info);
    return __real_tvm_tvc_disk_open_key_files(fd, readOnly, password, length, keyFiles, keyFileCount, control, disk,
                                              info);
}

TVMTVCResult __wrap_tvm_tvc_probe_close(TVMTVCDisk** disk) {
    if (installed && installed->close) return installed->close(disk);
    return __real_tvm_tvc_probe_close(disk);
}

TVMTVCResult __wrap_tvm_tvc_probe_sync(TVMTVCDisk* disk) {
    if (installed && installed->sync) return installed->sync(disk);
    return __real_tvm_tvc_probe_sync(disk);
}
}
