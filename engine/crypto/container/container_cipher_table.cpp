#include "engine/crypto/container/container_cipher_table.h"

namespace {

// Lookups go by container id only; the order is the order of the list. The
// names, key lengths and block sizes come from the symmetric registry.
constexpr ContainerCipherRow kRows[] = {
    {0x80, 128},  // Blowfish 256
    {0xC0, 4},    // Blowfish
    {0xB0, 129},  // Blowfish 448
    {0xE0, 3},    // CAST5
    {0x40, 131},  // DES
    {0xD0, 2},    // Triple-DES
    {0xFE, 0},    // no encryption
    {0xAA, 133},  // GOST
    {0x20, 1},    // IDEA
    {0xE6, 135},  // RC6
    {0xF0, 136},  // AES
    {0xE8, 137},  // Serpent
    {0xA0, 138},  // Twofish
    {0xCA, 13},   // Camellia-256
};

}  // namespace

const ContainerCipherRow* container_cipher_rows(size_t* count) noexcept {
    *count = sizeof kRows / sizeof kRows[0];
    return kRows;
}
