#pragma once

#include <memory>

namespace tessarine {

class StorageCreationOwnership;

// Where each creation's supervisor of an exFAT publication copy comes from.
class CreationOwnerNeighbour {
public:
    virtual ~CreationOwnerNeighbour() = default;

    // A fresh supervisor for one creation; none when it answers nothing.
    virtual std::shared_ptr<StorageCreationOwnership> makeCreationOwner() = 0;
};

// A manager given none: no creation has a supervisor.
class NoCreationOwners final : public CreationOwnerNeighbour {
public:
    std::shared_ptr<StorageCreationOwnership> makeCreationOwner() override { return nullptr; }
};

}  // namespace tessarine
