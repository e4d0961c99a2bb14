#pragma once

#include <pthread.h>
#include <cstdint>

// The per-volume lock: a plain mutex, not recursive, waited on without limit.
// Results: 1 success, 0 failure.
int ff_new_syncobj(uint8_t drive, pthread_mutex_t** handle);
int ff_del_syncobj(pthread_mutex_t** handle);
int ff_lock_syncobj(pthread_mutex_t* handle);
void ff_unlock_syncobj(pthread_mutex_t* handle);
