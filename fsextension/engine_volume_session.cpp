/*
 * Passes a file resize straight on to the engine session.
 */
#include "fsextension/volume_session.h"

namespace tessarine::fsextension {

void EngineVolumeSession::resizeFile(StorageFileHandle file, uint64_t size) { session_->resizeFile(file, size); }

}  // namespace tessarine::fsextension
