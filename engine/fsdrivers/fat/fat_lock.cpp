#include "engine/fsdrivers/fat/fat_lock.h"

#include <cstdlib>

int ff_new_syncobj(uint8_t, pthread_mutex_t** handle) {
    auto* mutex = static_cast<pthread_mutex_t*>(std::malloc(sizeof(pthread_mutex_t)));
    *handle = mutex;
    if (!mutex) return 0;
    return pthread_mutex_init(mutex, nullptr) == 0 ? 1 : 0;
}

int ff_del_syncobj(pthread_mutex_t** handle) {
    if (!handle) return 0;  // no location to clear
    if (!*handle) return 1;
    int destroyed = pthread_mutex_destroy(*handle);
    std::free(*handle);
    *handle = nullptr;
    return destroyed == 0 ? 1 : 0;
}

int ff_lock_syncobj(pthread_mutex_t* handle) { return handle && pthread_mutex_lock(handle) == 0 ? 1 : 0; }

void ff_unlock_syncobj(pthread_mutex_t* handle) {
    if (handle) pthread_mutex_unlock(handle);
}
