/*
 * Supplies the base class's refusing defaults and one creator for each concrete hash class.
 */
#include "engine/crypto/hashes/hash_alg.h"

// On a bare base object this answers the code 23, which must not be read as a length.
int32_t cHashAlg::getDigestSize() { return hashNotProvided; }
int cHashAlg::update(const void*, int32_t) { return hashNotProvided; }
int cHashAlg::final(uint8_t*) { return hashNotProvided; }
int cHashAlg::init() { return hashNotProvided; }

// The class is named twice because the static builder needs the derived type to construct.
cHashAlg* hash_new_md5() { return cHashMD5::createInitialised<cHashMD5>(); }
cHashAlg* hash_new_sha1() { return cHashSHA1::createInitialised<cHashSHA1>(); }
cHashAlg* hash_new_ripemd160() { return cHashRipemd::createInitialised<cHashRipemd>(); }
cHashAlg* hash_new_sha256() { return cHashSHA256::createInitialised<cHashSHA256>(); }
cHashAlg* hash_new_sha512() { return cHashSHA512::createInitialised<cHashSHA512>(); }
cHashAlg* hash_new_whirlpool512() { return cHashWhirlpool512::createInitialised<cHashWhirlpool512>(); }
cHashAlg* hash_new_skein512() { return cHashSkein512::createInitialised<cHashSkein512>(); }
cHashAlg* hash_new_sha3_512() { return cHashSHA3_512::createInitialised<cHashSHA3_512>(); }
