#include "engine/crypto/container/container_cipher_table.h"

namespace {

// Lookups go by container id only; the order is the order of the list.
constexpr ContainerCipherRow kRows[] = {
    {0xFE, 0}, {0xE6, 135}, {0xF0, 136}, {0xE8, 137}, {0xA0, 138}, {0xCA, 13},
};

}  // namespace

const ContainerCipherRow* container_cipher_rows(size_t* count) noexcept {
    *count = sizeof kRows / sizeof kRows[0];
    return kRows;
}
