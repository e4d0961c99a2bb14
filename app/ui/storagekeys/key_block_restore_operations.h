#pragma once

#include <QCoro/QCoroTask>

#include <memory>
#include <string>

#include "app/ui/storagekeys/key_block_restore_engine.h"
#include "app/ui/storagekeys/storage_header_restore_model.h"
#include "app/volumes/volume_types.h"
#include "base/values/uuid.h"
#include "engine/interface/sources/storage_source_access.h"

namespace tessarine {

class FilePanelPresenter;

// The default operations of the key-block restore.

// The edition first (readOnlyEdition, nothing opened), then on the
// user-initiated pool: the container vetted for writing, its fingerprint,
// the container open for reading and writing, the key files and the backup
// re-opened read-only, and the engine's plan (EINVAL without a backup
// descriptor). No descriptor outlives it; the preparation's steps share the
// plan.
QCoro::Task<std::shared_ptr<StorageHeaderRestorePreparation>> prepareKeyBlockRestore(
    std::shared_ptr<const KeyBlockRestoreEngine> engine, StorageURL container, std::string password,
    StorageHeaderRestoreModel::KeyFiles keyFiles, TVCKeyFileCapability backup,
    StorageHeaderRestoreModel::Cancellation cancellation);

// A read-only test mount opened with the backup, which must be native with
// inner volumes (else EINVAL), each inner volume's top folder listed, and the
// volume ejected whatever happened after the mount. An eject failure wins.
QCoro::Task<> previewKeyBlockRestore(VolumeManager& manager, StorageURL container, std::string password,
                                     StorageHeaderRestoreModel::KeyFiles keyFiles, TVCKeyFileCapability backup);
// The listing of the test volume's inner volumes, in order; the first
// failure is thrown. Blocking.
void checkPreviewVolumeContents(const MountedVolume& volume);
// The eject of the test volume, not forced; main actor.
QCoro::Task<> closePreviewVolume(VolumeManager& manager, MountedVolume volume);

// The prepared commit: the container must be as it was when prepared (else
// StorageSourceAccessError changed, nothing written); after the plan's
// commit the saved passwords under the fingerprints of before and after are
// forgotten, each announced. Blocking.
void applyPreparedKeyBlockRestore(const StorageURL& container, const StorageSourceAccess& prepared,
                                  const KeyBlockRestorePlan& plan, const Uuid& oldFingerprint);
// applyPreparedKeyBlockRestore on the user-initiated pool.
QCoro::Task<> commitPreparedKeyBlockRestore(StorageURL container, StorageSourceAccess prepared,
                                            std::shared_ptr<const KeyBlockRestorePlan> plan, Uuid oldFingerprint);
// The plan's discard on the user-initiated pool; its failure is dropped.
QCoro::Task<> discardPreparedKeyBlockRestore(std::shared_ptr<const KeyBlockRestorePlan> plan);

// The free-standing panel for the backup file (".kbb" or a container); the
// selection is made off the main actor. `panels` outlives the panel.
StorageHeaderRestoreModel::OpenPanel defaultKeyBlockRestoreOpenPanel(FilePanelPresenter& panels);

}  // namespace tessarine
