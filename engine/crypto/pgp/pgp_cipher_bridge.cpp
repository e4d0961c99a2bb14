#include "engine/crypto/pgp/pgp_s2k.h"

// No symmetric registry is linked yet: no cipher id is known.
int32_t pgp_cipher_key_length(uint8_t) { return 0; }
