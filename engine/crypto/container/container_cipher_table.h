#pragma once

#include <cstddef>
#include <cstdint>

// One row of the container cipher table: the id a container header stores and
// the symmetric registry id of its cipher.
struct ContainerCipherRow {
    uint32_t containerId;
    uint32_t registryId;
};

// The rows in their fixed order.
const ContainerCipherRow* container_cipher_rows(size_t* count) noexcept;
