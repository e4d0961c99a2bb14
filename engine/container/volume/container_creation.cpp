/*
 * Builds a new container's header and volume, overwrites the data area with random bytes and
 * writes out a key-block backup. Creation initialises a header from the getter's password and
 * values, then decodes the key from that same header to set up the volume. The context ends up
 * owning the header, which the backup call needs. Filling takes an initialised volume and opens
 * and closes its channel itself.
 */
#include "engine/container/volume/container_creation.h"

#include <cstring>
#include <memory>

#include "engine/container/engine_status.h"
#include "engine/container/getters/pwd_get.h"
#include "engine/container/header/itv_header.h"
#include "engine/container/volume/key_generator.h"
#include "engine/contracts/ichannel.h"
#include "engine/crypto/base/engine_log.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/base/wiped.h"
#include "engine/crypto/ciphers/random_fill.h"
#include "engine/crypto/container/cipher_base.h"

namespace {

constexpr uint64_t kFillStepBytes = 1048576;

}  // namespace

int TVCreateContainer(TVHelperContext* context) {
    cPwdGet* getter = context ? context->passwordGetter : nullptr;
    if (!getter) return TV_INVALID;
    int r = getter->getPassword(0);
    if (r != TV_OK) return r;

    const TVCreateParameters& values = getter->create;
    const TVKeyGenerator* generator =
        tv_key_generator(values.keyGeneratorId == kKeyGeneratorLegacy ? kKeyGeneratorLegacy : kKeyGeneratorCurrent);
    // Held here until the end, so an early return destroys the new header and the context keeps
    // the one it had.
    std::unique_ptr<ITVHeader> header(generator ? generator->create() : nullptr);
    if (!header) {
        ENGINE_LOG_ERROR("Header is NULL!");
        return TV_INVALID;
    }
    header->keyGenerator = generator;

    // One byte longer than the field and zeroed, so a description that fills the whole field still
    // ends in a zero.
    char description[sizeof values.description + 1] = {};
    std::memcpy(description, values.description, sizeof values.description);
    r = header->initHeader(values.cipherId, values.sectorMode, values.containerSize, description, &getter->password,
                           values.keyGeneratorId, values.hashId, values.iterations, values.salt, values.saltLength);
    if (r != TV_OK) {
        ENGINE_LOG_ERROR("Error %d in header initialization", r);
        return r;
    }
    CipherKeyContext* keyHandle = nullptr;
    CipherBase* cipher = nullptr;
    clearVolumeInfoExtents(&context->volumeInfo);
    r = header->decodeKey(&getter->password, &context->volumeInfo, &keyHandle, &cipher, &context->keyData);
    if (r != TV_OK) {
        ENGINE_LOG_ERROR("Error %d in decodeKey", r);
        return r;
    }
    TVVolume* volume = context->volume ? context->volume : &context->volumeState;
    r = TVInitVolume(&context->volumeInfo, context->channel, kOpenModeReadWrite, keyHandle, cipher, volume);
    if (r != TV_OK) {
        // After a failed init the key handle and cipher are still owned here. The key is released
        // through the cipher, so that must come before the cipher is deleted.
        if (keyHandle) cipher->releaseKey(keyHandle);
        delete cipher;
        ENGINE_LOG_ERROR("Error %d in volume initialization", r);
        return r;
    }
    // The old header is replaced only after success. A borrowed one belongs to another context and
    // is not deleted; the new one is owned, so the flag is cleared.
    if (context->header && !context->headerBorrowed) delete context->header;
    context->header = header.release();
    context->headerBorrowed = 0;
    return TV_OK;
}

int TVFillVolumeRandom(TVVolume* volume, TVFillProgress callback, cProgressActor* progress) {
    if (!volume || !volume->channel) return TV_MISSING_ARGUMENT;
    iChannel* channel = volume->channel;
    if (!channel->open(kOpenModeReadWrite)) return TV_CHANNEL_ERROR;
    int r = TV_OK;
    {
        SecureBlock buffer(kFillStepBytes, false);
        const uint64_t end = volume->dataOffset + volume->dataSize;
        uint64_t position = volume->dataOffset;
        if (!buffer.data())
            r = TV_NO_MEMORY;
        else if (channel->setPosition(int64_t(position), 0) != int64_t(position))
            r = TV_CHANNEL_ERROR;
        while (r == TV_OK && position < end) {
            // The last step is cut to what is left: a data size of 2621440 bytes is written as
            // 1048576, 1048576 and 524288.
            const uint64_t step = end - position < kFillStepBytes ? end - position : kFillStepBytes;
            random_fill(buffer.data(), int64_t(step));
            if (channel->writeBytes(buffer.data(), step) != int64_t(step) || channel->sync() != 0) {
                r = TV_CHANNEL_ERROR;
                break;
            }
            position += step;
            // A zero from the callback gives TV_CANCELLED even after the last step, when position
            // already equals end.
            if (callback && callback(position, end, progress) == 0) r = TV_CANCELLED;
        }
    }
    // Reached after a failure or cancellation too, so the channel is closed on every path past a
    // successful open. The first error is the one returned.
    if (channel->sync() != 0 && r == TV_OK) r = TV_CHANNEL_ERROR;
    if (channel->close() != 0 && r == TV_OK) r = TV_CHANNEL_ERROR;
    return r;
}

int TVWriteKeyBlockBackup(TVHelperContext* context, iChannel* channel, int openMode) {
    if (!context || !context->header) return TV_MISSING_ARGUMENT;
    return context->header->writeKeyBlockBackup(channel, openMode);
}
