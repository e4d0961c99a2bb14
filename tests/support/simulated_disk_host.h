#pragma once

// SimulatedDiskHost: the mount host's disk queries answered by a simulated
// disk world, for the native route's steps that ask the host themselves.

#include <QCoro/QCoroTask>

#include <optional>
#include <string>
#include <vector>

#include "app/volumes/native/native_disk_queries.h"
#include "tests/support/simulated_disk_world.h"

namespace tessarine::testing {

class SimulatedDiskHost final : public NativeDiskQueries {
public:
    explicit SimulatedDiskHost(SimulatedDiskWorld& world) : world_(world) {}

    QCoro::Task<std::vector<LoopImage>> listImages() override { co_return world_.listImages(); }
    QCoro::Task<std::vector<DiskFacts>> listDisks() override { co_return world_.listDisks(); }
    QCoro::Task<std::optional<DiskFacts>> diskInfo(std::string node) override { co_return world_.diskInfo(node); }

private:
    SimulatedDiskWorld& world_;
};

}  // namespace tessarine::testing
