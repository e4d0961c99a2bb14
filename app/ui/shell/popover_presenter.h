#pragma once

// What the menu-bar popover shows, worked out from the volume manager's
// published state: the texts, which sections and buttons appear, and which
// storage rows are busy ejecting. No widgets: the view draws what this says.

#include <QString>

#include <cstddef>
#include <set>
#include <vector>

#include "app/volumes/volume_manager.h"
#include "app/volumes/volume_types.h"

namespace tessarine {

// One row of the popover. An empty text means the part is absent.
struct PopoverRow {
    enum class Tone { secondary, attention };
    QString title;
    QString detail;
    Tone detailTone = Tone::secondary;
    bool isWorking = false;
    QString moreActionTitle;
    QString infoAccessibilityLabel;
    QString ejectAccessibilityLabel;
    friend bool operator==(const PopoverRow&, const PopoverRow&) = default;
};

enum class PopoverCommand { openStorage, newStorage, settings, quit };

struct PopoverCommandRow {
    PopoverCommand command;
    PopoverRow row;
};

class PopoverPresenter {
public:
    static QString title();
    // "0 storages", "1 storage", "2 storages".
    static QString storageCountText(std::size_t count);
    // Whether the file-system extension needs the user's attention.
    static bool fileSystemNeedsAttention(VolumeManager::ExtensionStatus status);
    // A section title as shown: upper case.
    static QString sectionHeaderText(const char* title);
    static QString fileSystemSectionTitle();
    static QString storagesSectionTitle();
    static QString noStoragesText();
    static PopoverRow fileSystemRow();
    static std::vector<PopoverCommandRow> commandRows();

    // The storage's name, or its file's name when it has none.
    static QString storageTitle(const MountedVolume& volume);
    // The cloud provider and "read-only", those that apply, joined by " · ".
    static QString storageDetailText(const MountedVolume& volume);
    PopoverRow storageRow(const MountedVolume& volume) const;

    // Marks an eject from the popover as running; false when one already
    // runs for that volume.
    bool beginEject(const MountedVolumeKey& volume);
    void endEject(const MountedVolumeKey& volume);
    const std::set<MountedVolumeKey>& ejectingVolumes() const { return ejecting_; }

private:
    // Each copy of a storage file is its own volume: the key, not the id
    // that copies share, tells them apart.
    std::set<MountedVolumeKey> ejecting_;
};

}  // namespace tessarine
