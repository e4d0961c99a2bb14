#pragma once

#include <QCoro/QCoroTask>

#include <string>

#include "app/volumes/volume_types.h"

namespace tessarine {

// The user at this computer: what they are shown, what they decide, and the
// setting that lets them write storages on SMB shares.
class UserPort {
public:
    template <class T>
    using Task = QCoro::Task<T>;

    virtual ~UserPort() = default;

    // Shows a mount point in the file manager, or nothing.
    virtual void reveal(StorageURL url) = 0;
    // The user's answer about a container another computer marked in use.
    virtual Task<TVCBusyDecision> resolveBusyTVC(std::string name, std::string holder) = 0;
    // The notice that the storage is already open read-only, or none.
    virtual void noteExistingReadOnly() = 0;
    virtual bool allowSMBWrites() = 0;
};

}  // namespace tessarine
