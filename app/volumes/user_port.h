#pragma once

#include <QCoro/QCoroTask>

#include <functional>
#include <string>

#include "app/volumes/volume_types.h"

namespace tessarine {

// The user at this computer: what they are shown, what they decide, and the
// setting that lets them write storages on SMB shares.
struct UserPort {
    template <class T>
    using Task = QCoro::Task<T>;

    // Shows a mount point in the file manager; empty: nothing shown.
    std::function<void(StorageURL url)> reveal;
    // The user's answer about a container another computer marked in use.
    std::function<Task<TVCBusyDecision>(std::string name, std::string holder)> resolveBusyTVC;
    // The notice that the storage is already open read-only; empty: none.
    std::function<void()> noteExistingReadOnly;
    std::function<bool()> allowSMBWrites;
};

}  // namespace tessarine
