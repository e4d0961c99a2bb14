/*
 * Declares the starting tables that blowfish_set_key copies before mixing in a key.
 */
#pragma once

#include <cstdint>

extern const uint32_t kBlowfishInitP[18];
extern const uint32_t kBlowfishInitS[4][256];
