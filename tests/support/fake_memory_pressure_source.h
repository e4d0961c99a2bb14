#pragma once

#include "platform/memory/memory_pressure.h"

namespace tessarine {

// A source that reports what the test publishes.
class FakeMemoryPressureSource final : public MemoryPressureSource {
public:
    explicit FakeMemoryPressureSource(SerialQueue& queue = utilityQueue()) : MemoryPressureSource(queue) {}
    using MemoryPressureSource::publish;
};

}  // namespace tessarine
