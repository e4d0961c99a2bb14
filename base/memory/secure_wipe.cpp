// secure_wipe alone in this file: a test executable that defines its own
// secure_wipe never pulls this object from the library.
#include "base/memory/secure_wipe.h"

void secure_wipe(void* p, size_t n) { secure_zero(p, n); }
