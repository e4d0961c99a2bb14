#pragma once

#include <new>

#include "engine/crypto/base/secure_memory.h"

// A key schedule record in a secure block: zero-filled when allocated, wiped
// when freed. ok() is false when memory ran out.
template <typename T>
class SecureSchedule {
public:
    SecureSchedule() : record_(static_cast<T*>(secure_alloc_zeroed(sizeof(T)))) {}
    ~SecureSchedule() { secure_free(record_); }
    SecureSchedule(const SecureSchedule&) = delete;
    SecureSchedule& operator=(const SecureSchedule&) = delete;

    bool ok() const noexcept { return record_ != nullptr; }
    T* get() const noexcept { return record_; }

private:
    T* record_;
};
