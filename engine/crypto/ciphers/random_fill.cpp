/*
 * Tries the platform source up to three times, then logs and aborts; a null buffer or nonpositive
 * length returns at once.
 */
#include "engine/crypto/ciphers/random_fill.h"

#include <cstdlib>

#include "engine/crypto/base/engine_log.h"
#include "platform/random/random_source.h"

void random_fill(void* output, int64_t length) {
    if (!output || length <= 0) return;
    for (int attempt = 0; attempt < 3; ++attempt)
        if (tessarine::randomBytes(output, size_t(length))) return;
    ENGINE_LOG_ERROR("random source failed");
    std::abort();
}
