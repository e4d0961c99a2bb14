#pragma once

#include <string>

namespace tessarine {

// Who supervises a new file published by copying (exFAT destinations): the
// application's protection client registers it, and removes a half-made copy.
// Called in the order begin, claim, removeCreated (only on failure), release;
// release may come twice and the second call does nothing. Never on the main
// thread. Failures are thrown.
class StorageCreationOwnership {
public:
    virtual ~StorageCreationOwnership() = default;
    virtual void begin() = 0;
    virtual void claim(int descriptor, const std::string& fullPath) = 0;
    virtual void removeCreated(int descriptor, int parentDirectory, const std::string& name) = 0;
    virtual void release() = 0;
};

}  // namespace tessarine
