#pragma once

#include <cstddef>

// Wipes a secret in a way the optimiser cannot drop: the one call for every
// secret this system lets go of. Defined alone in secure_wipe.cpp, so that
// test executables can link one that also reports what it wiped
// (tests/support/wipe_observer.h).
void secure_wipe(void* p, size_t n);
// The wipe itself, behind secure_wipe; call secure_wipe instead.
void secure_zero(void* p, size_t n);
