/*
 * Keeps one library pointer in an atomic, shared by all threads without a lock.
 */
#include "engine/crypto/container/registered_library.h"

#include <atomic>

namespace {
std::atomic<CipherBase*> registered{nullptr};
}

void cipher_register_library(CipherBase* library) noexcept { registered.store(library); }

CipherBase* cipher_registered_library() noexcept { return registered.load(); }

CipherBase* cipher_new_object() {
    // Loaded once, so the pointer tested is the one used even if another thread registers
    // meanwhile.
    CipherBase* library = registered.load();
    if (!library) cipher_throw_not_initialized();
    CipherBase* object = library->create();
    if (!object) cipher_throw_no_memory();
    return object;
}
