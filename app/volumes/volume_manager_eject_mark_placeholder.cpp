// Placeholder of the in-use mark removal until the in-use mark layer lands:
// no mark is removed.

#include "app/volumes/volume_manager.h"

namespace tessarine {

QCoro::Task<> VolumeManager::clearInUseMark(std::string, bool, std::optional<std::string>) { co_return; }

}  // namespace tessarine
