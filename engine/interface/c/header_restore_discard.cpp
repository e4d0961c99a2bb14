#include "engine/interface/c/call_frame.h"
#include "engine/interface/c/header_restore.h"

using namespace tessarine::bridge;

TVMTVCResult tvm_tvc_header_restore_discard(TVMTVCHeaderRestore** handle) {
    if (onMainThread()) return kMainThreadRefusal;
    if (!handle) return posixResult(EINVAL);
    delete *handle;
    *handle = nullptr;
    return kSuccess;
}
