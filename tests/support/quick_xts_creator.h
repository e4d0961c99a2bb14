#pragma once

#include <cstdint>
#include <cstring>

#include "engine/container/getters/pwd_get.h"
#include "engine/container/volume/container_creation.h"
#include "engine/crypto/container/cipher_types.h"

// Creation settings for test containers: AES-XTS with a cheap key derivation
// (256 iterations), so that making and opening them stays quick.
class QuickXtsCreator : public cPwdGetReady {
public:
    QuickXtsCreator(const char* password, uint64_t bytes, const char* description) : cPwdGetReady(password) {
        create.cipherId = 0xF0;
        create.sectorMode = kSectorModeXts;
        create.containerSize = bytes;
        create.keyGeneratorId = TV_DEFAULT_KEY_GENERATOR;
        create.hashId = 128;
        create.iterations = 256;
        std::strncpy(create.description, description, sizeof create.description - 1);
    }
};
