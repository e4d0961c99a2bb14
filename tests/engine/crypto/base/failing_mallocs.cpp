/*
 * Takes over malloc through the linker's wrap option: a per-thread counter makes calls return null
 * until it reaches zero, then they go on to __real_malloc.
 */
#include "tests/engine/crypto/base/failing_mallocs.h"

#include <cstddef>

extern "C" void* __real_malloc(size_t);

namespace {
thread_local int mallocsToFail = 0;
}  // namespace

extern "C" void* __wrap_malloc(size_t n) {
    if (mallocsToFail > 0) {
        --mallocsToFail;
        return nullptr;
    }
    return __real_malloc(n);
}

FailingMallocs::FailingMallocs(int count) { mallocsToFail = count; }

// Failures not used up are dropped here, so they cannot reach later code.
FailingMallocs::~FailingMallocs() { mallocsToFail = 0; }
