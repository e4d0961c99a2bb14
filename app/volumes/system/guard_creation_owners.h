#pragma once

#include "app/volumes/creation_owner_neighbour.h"

namespace tessarine {

// A fresh client of the protection service for each creation.
class GuardCreationOwners final : public CreationOwnerNeighbour {
public:
    std::shared_ptr<StorageCreationOwnership> makeCreationOwner() override;
};

}  // namespace tessarine
