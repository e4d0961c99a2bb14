// Functions that would change a container. In this build they check what
// callers rely on, refuse, and never touch a file; the engine work behind them
// is not linked into the read-only edition.

#include <cstring>

#include "engine/interface/c/call_frame.h"
#include "engine/interface/c/open_trace.h"

using namespace tessarine::bridge;

namespace {

TVMTVCResult refuseWrite() { return onMainThread() ? kMainThreadRefusal : kReadOnlyRefusal; }

// The opens over host callbacks leave a trace line of their refusal.
TVMTVCResult refuseTracedOpen(const char* step, const TVMTVCOpenControl* control, TVMTVCResult answer) {
    if (onMainThread()) return kMainThreadRefusal;
    InstrumentedCall call(step, control);
    return call.finish(answer);
}

void zeroProbeInfo(TVMTVCProbeInfo* info) {
    if (info) std::memset(info, 0, sizeof *info);
}

}  // namespace

TVMTVCResult tvm_tvc_add_password_credentials(int, const uint8_t*, size_t, const int32_t*, size_t, const uint8_t*,
                                              size_t, const int32_t*, size_t, const TVMTVCOpenControl*) {
    return refuseWrite();
}

TVMTVCResult tvm_tvc_add_main_password_protected_certificates(int, const TVMTVCBorrowedCredential* main,
                                                              const TVMTVCBorrowedCredential* added,
                                                              const TVMTVCBorrowedCredential* protecting,
                                                              size_t protectingCount, const TVMTVCPrivateKeyFiles*,
                                                              const TVMTVCOpenControl*) {
    if (!main || !added || (protectingCount != 0 && !protecting)) return posixResult(EINVAL);
    return refuseWrite();
}

TVMTVCResult tvm_tvc_add_hidden_password_certificates(int, const TVMTVCBorrowedCredential* main,
                                                      const TVMTVCBorrowedCredential* hidden,
                                                      const TVMTVCBorrowedCredential* added,
                                                      const TVMTVCBorrowedCredential* protecting,
                                                      size_t protectingCount, const TVMTVCPrivateKeyFiles*,
                                                      const TVMTVCOpenControl*) {
    if (!main || !hidden || !added || (protectingCount != 0 && !protecting)) return posixResult(EINVAL);
    return refuseWrite();
}

TVMTVCResult tvm_tvc_header_restore_prepare(int, int, const uint8_t*, size_t, const int32_t*, size_t,
                                            const TVMTVCOpenControl*, TVMTVCHeaderRestore**) {
    return refuseWrite();
}

TVMTVCResult tvm_tvc_header_restore_commit(TVMTVCHeaderRestore**) { return refuseWrite(); }

TVMTVCResult tvm_tvc_hidden_create_public_keys(int, const TVMTVCBorrowedCredential*, const TVMTVCBorrowedCredential*,
                                               const TVMTVCBorrowedCredential*, size_t, uint64_t, const uint8_t*,
                                               size_t, const TVMTVCReadOnlyIO*, int, const int32_t*, size_t,
                                               const TVMTVCPrivateKeyFiles*, const TVMTVCOpenControl*,
                                               TVMTVCHiddenCreationInfo* info) {
    if (info) std::memset(info, 0, sizeof *info);
    return refuseWrite();
}

TVMTVCResult tvm_tvc_hidden_creation_info_certificates(int, const TVMTVCBorrowedCredential*,
                                                       const TVMTVCBorrowedCredential*, size_t,
                                                       const TVMTVCPrivateKeyFiles*, const TVMTVCOpenControl*,
                                                       TVMTVCHiddenCreationInfo* info) {
    if (info) std::memset(info, 0, sizeof *info);
    return refuseWrite();
}

TVMTVCResult tvm_tvc_probe_open_io_key_files(const TVMTVCReadOnlyIO*, const uint8_t*, size_t, const int32_t*, size_t,
                                             const TVMTVCOpenControl* control, TVMTVCDisk**, TVMTVCProbeInfo* info) {
    zeroProbeInfo(info);
    return refuseTracedOpen("openReadOnlyIOWithFactors", control, posixResult(EACCES));
}

TVMTVCResult tvm_tvc_probe_open_io_private_keys(const TVMTVCReadOnlyIO*, const uint8_t*, size_t, const int32_t*, size_t,
                                                const int32_t*, size_t, int, const TVMTVCOpenControl* control,
                                                TVMTVCDisk**, TVMTVCProbeInfo* info) {
    zeroProbeInfo(info);
    return refuseTracedOpen("openReadOnlyIOWithFactors", control, posixResult(EACCES));
}

TVMTVCResult tvm_tvc_probe_open_io_backup(const TVMTVCReadOnlyIO*, const uint8_t*, size_t, const int32_t*, size_t,
                                          int headerBackupFd, const TVMTVCOpenControl* control, TVMTVCDisk**,
                                          TVMTVCProbeInfo* info) {
    zeroProbeInfo(info);
    if (headerBackupFd < 0) return onMainThread() ? kMainThreadRefusal : posixResult(EINVAL);
    return refuseTracedOpen("openReadOnlyIOWithFactors", control, posixResult(EACCES));
}

TVMTVCResult tvm_tvc_disk_open_rw_io_key_files(const TVMTVCReadWriteIO*, const uint8_t*, size_t, const int32_t*, size_t,
                                               const TVMTVCOpenControl* control, TVMTVCDisk**, TVMTVCProbeInfo* info) {
    zeroProbeInfo(info);
    return refuseTracedOpen("openReadWriteIOWithFactors", control, kReadOnlyRefusal);
}

TVMTVCResult tvm_tvc_disk_open_rw_io_private_keys(const TVMTVCReadWriteIO*, const uint8_t*, size_t, const int32_t*,
                                                  size_t, const int32_t*, size_t, const TVMTVCOpenControl* control,
                                                  TVMTVCDisk**, TVMTVCProbeInfo* info) {
    zeroProbeInfo(info);
    return refuseTracedOpen("openReadWriteIOWithFactors", control, kReadOnlyRefusal);
}

TVMTVCResult tvm_tvc_file_open_callbacks_private_keys(void*, TVMStreamRead, TVMStreamWrite, TVMStreamSize,
                                                      TVMStreamSynchronize, TVMStreamTruncate, int32_t, const uint8_t*,
                                                      size_t, const int32_t*, size_t, const int32_t*, size_t,
                                                      const TVMTVCOpenControl* control, int32_t* handle) {
    if (handle) *handle = -1;
    return refuseTracedOpen("tvm_tvc_file_open_callbacks_key_files", control, posixResult(EACCES));
}
