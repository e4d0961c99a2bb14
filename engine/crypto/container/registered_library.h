#pragma once

#include "engine/crypto/container/cipher_base.h"

// The process-wide registered library object. The storage API and the C
// bridge register one before they use the engine; code that needs a configured
// object asks it for a fresh one.
void cipher_register_library(CipherBase* library) noexcept;
CipherBase* cipher_registered_library() noexcept;

// A fresh unconfigured object from the registered library, owned by the
// caller. Throws CipherException 1 when none is registered and 2 when the
// library cannot make one.
CipherBase* cipher_new_object();
