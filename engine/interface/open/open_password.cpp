/*
 * Copies the password into the getter's record at construction and answers attempt 0 with it;
 * later attempts get TV_WRONG_PASSWORD, which ends the retries.
 */
#include "engine/interface/open/open_password.h"

#include <algorithm>
#include <cstring>

#include "engine/container/engine_status.h"

namespace tessarine::bridge {

OpenPassword::OpenPassword(const uint8_t* bytes, size_t length) {
    // Keeps one byte of the buffer free; longer input is cut, not overrun.
    size_t kept = std::min<size_t>(length, TVPasswordRecord::maxTextBytes - 1);
    if (kept) std::memcpy(password.text, bytes, kept);
    password.textLength = kept;
}

int OpenPassword::getPassword(uint32_t attempt) { return attempt == 0 ? TV_OK : TV_WRONG_PASSWORD; }

}  // namespace tessarine::bridge
