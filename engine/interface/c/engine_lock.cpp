#include <pthread.h>

#include "engine/crypto/base/secure_memory.h"
#include "engine/interface/c/tvm_tvc.h"

namespace {
// Non-recursive; the error-checking kind turns a thread's second lock into a
// refusal instead of a deadlock.
pthread_mutex_t engineMutex = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
}  // namespace

int32_t tvm_tvc_sdk_control_lock(void) { return pthread_mutex_lock(&engineMutex) == 0 ? 0 : 5; }

void tvm_tvc_sdk_control_unlock(void) { pthread_mutex_unlock(&engineMutex); }

void tvm_tvc_secure_zero(void* buffer, size_t length) { secure_wipe(buffer, length); }
