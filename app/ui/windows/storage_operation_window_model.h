#pragma once

namespace tessarine {

// What a storage operation window's model shows to the coordinator. Header
// only: the sheets' models implement it without linking the coordinator.
class StorageOperationWindowModel {
public:
    virtual ~StorageOperationWindowModel() = default;
    // While true its window refuses to close.
    virtual bool isWorking() const = 0;
    // Drops the password, key files and key-block backup it holds.
    virtual void clearCredentials() = 0;
};

}  // namespace tessarine
