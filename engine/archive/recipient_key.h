#pragma once

#include <cstdint>

#include "engine/crypto/pka/pka.h"

// A recipient's public key, decoded from an X.509 certificate or an OpenPGP
// public key; released with the record.
struct RecipientKey {
    RecipientKey() = default;
    RecipientKey(const RecipientKey&) = delete;
    RecipientKey& operator=(const RecipientKey&) = delete;
    ~RecipientKey() { pka_release(key); }

    cPKA* key = nullptr;
    uint8_t keyId[8] = {};  // zero for a certificate
};

// Decodes recipient key data by type: 1 certificate, 2 OpenPGP public key,
// 0 a certificate or, failing that, an OpenPGP key. Other types: 0x20004.
int loadRecipientKey(RecipientKey& recipient, const uint8_t* data, int32_t length, uint32_t type);
