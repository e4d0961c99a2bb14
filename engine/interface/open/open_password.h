#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/container/getters/pwd_get.h"

namespace tessarine::bridge {

// The credential set of one open, handed to the engine as its password getter:
// the password is offered exactly once. The base wipes the record when it goes.
class OpenPassword final : public cPwdGet {
public:
    // `bytes` holds no zero byte and at most 511 bytes (checked by the caller).
    OpenPassword(const uint8_t* bytes, size_t length);

    int getPassword(uint32_t attempt) override;
};

}  // namespace tessarine::bridge
