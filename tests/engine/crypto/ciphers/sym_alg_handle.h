#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/crypto/ciphers/symalg_registry.h"

struct SymAlgRelease {
    void operator()(cSymAlg* alg) const { symalg_release(alg); }
};
using Alg = std::unique_ptr<cSymAlg, SymAlgRelease>;

// A registry cipher for the id and key; a refusal fails the test.
inline Alg make(uint32_t id, const std::vector<uint8_t>& key) {
    cSymAlg* alg = nullptr;
    EXPECT_EQ(symalg_create(&alg, id, key.data(), int32_t(key.size())), 0) << id;
    return Alg(alg);
}
