#pragma once

#include "engine/archive/eye_catch_block.h"
#include "engine/crypto/ciphers/sym_alg.h"

// The key check of a signature: SHA-1 of its bytes 0 to 39, encrypted with the
// session cipher in OpenPGP CFB mode from a zero register. Stores it, or with
// verify compares it: 51 on a difference, 24 without a cipher.
int computeKeyCheck(cSymAlg* cipher, EYE_CATCH_BLOCK& signature, bool verify);
