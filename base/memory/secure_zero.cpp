// Apart from secure_wipe, so that a test's own secure_wipe can call it.
#include <string.h>

#include "base/memory/secure_wipe.h"

void secure_zero(void* p, size_t n) {
    if (p && n) explicit_bzero(p, n);
}
