#include "engine/interface/c/engine_lock.h"

#include <pthread.h>

#include <mutex>

#include "engine/archive/archive_services.h"
#include "engine/contracts/archive_services.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/interface/c/tvm_tvc.h"

namespace {
// Non-recursive; the error-checking kind turns a thread's second lock into a
// refusal instead of a deadlock.
pthread_mutex_t engineMutex = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
}  // namespace

void tessarine::bridge::installArchiveServices() noexcept {
    static std::once_flag installed;
    std::call_once(installed, [] { storage_setArchiveServices(tvaArchiveServices()); });
}

int32_t tvm_tvc_sdk_control_lock(void) {
    tessarine::bridge::installArchiveServices();
    return pthread_mutex_lock(&engineMutex) == 0 ? 0 : 5;
}

void tvm_tvc_sdk_control_unlock(void) { pthread_mutex_unlock(&engineMutex); }

void tvm_tvc_secure_zero(void* buffer, size_t length) { secure_wipe(buffer, length); }
