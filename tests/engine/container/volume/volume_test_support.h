/*
 * Gives container tests a short route from a password and sizes to a working encrypted volume. The
 * getter carries the creation values into a helper context, createContainer runs creation, header
 * write and data fill over that context, and the context's destructor cleans up on return or
 * throw. makeXtsVolume skips the header and builds a volume straight from a layout and raw key.
 * Failed steps throw, so a test stops at its setup.
 */
#pragma once

#include <memory>

#include "engine/container/engine_status.h"
#include "engine/container/getters/pwd_get.h"
#include "engine/container/volume/container_creation.h"
#include "engine/container/volume/helper_context.h"
#include "engine/container/volume/itv_volume.h"
#include "tests/engine/container/container_test_support.h"

namespace container_test {

// A getter with the creation values of a new container.
class CreatingGetter : public cPwdGetReady {
public:
    CreatingGetter(const char* password, uint16_t keyGenerator, uint32_t mode, uint64_t size) : cPwdGetReady(password) {
        create.cipherId = 0xF0;  // AES-256
        create.sectorMode = mode;
        create.containerSize = size;
        create.keyGeneratorId = keyGenerator;
        create.hashId = 128;
        create.iterations = 256;
        // 14 characters plus the terminating zero make the 15 bytes.
        std::memcpy(create.description, "made by a test", 15);
    }
};

// A helper context that clears itself.
struct Context {
    TVHelperContext context{};
    Context(iChannel* channel, cPwdGet* getter, uint32_t openMode) {
        context.channel = channel;
        context.passwordGetter = getter;
        context.openMode = openMode;
    }
    ~Context() {
        clearHelperContext(&context);
        TVReleaseVolume(&context.volumeState);
    }
    TVHelperContext* operator->() { return &context; }
    TVHelperContext* get() { return &context; }
};

// Creates a container with one password, writes its header and fills its
// data area; the plaintext of the first `written` sectors is returned.
inline Bytes createContainer(TempContainer& file, CreatingGetter& getter, uint64_t written) {
    Context creation(file.channel(), &getter, kOpenModeReadWrite);
    if (TVCreateContainer(creation.get()) != TV_OK) throw std::runtime_error("creation");
    if (creation->header->saveToChannel(file.channel(), kOpenModeReadWrite) != TV_OK)
        throw std::runtime_error("header write");
    // The random fill covers the data area, so it has to come before the plaintext is written at
    // sector 0.
    if (TVFillVolumeRandom(&creation->volumeState, nullptr, nullptr) != TV_OK) throw std::runtime_error("fill");
    const Bytes plaintext = randomBytes(written * 512, 99);
    // Zero sectors skip the write and return an empty buffer; 8 sectors would write and return
    // 4096 bytes.
    if (written && TVWriteVolumeSectors(&creation->volumeState, 0, plaintext.data(), written) != TV_OK)
        throw std::runtime_error("sector write");
    return plaintext;
}

// An XTS-AES volume over the channel with the given layout and key.
inline void makeXtsVolume(TVVolume* volume, iChannel* channel, const TVVolumeInfo& info, const Bytes& key64) {
    CipherBase* cipher = cipher_new_object();
    CipherKeyContext* key = nullptr;
    // The cipher must know its mode before it prepares a key, and || stops at the first failure.
    if (cipher->init(0xF0, kSectorModeXts) != kCipherSuccess ||
        cipher->prepareKey(key64.data(), 64, cipher_zero_sector_table(), &key) != kCipherSuccess)
        throw std::runtime_error("cipher");
    if (TVInitVolume(&info, channel, kOpenModeReadWrite, key, cipher, volume) != TV_OK)
        throw std::runtime_error("volume");
}

// Adds extents in the order given; the caller takes over the list.
inline TVExtentList* makeList(std::initializer_list<TVExtent> extents) {
    TVExtentList* list = extent_list_new();
    for (const TVExtent& e : extents) extent_list_add(list, e.start, e.length);
    return list;
}

}  // namespace container_test
