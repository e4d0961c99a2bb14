/*
 * Works out the texts and rows of the popover and makes no widgets. Most functions build their
 * result from their arguments alone; storageRow also consults the set of volumes being ejected.
 * beginEject and endEject maintain that set, so the caller has to pair them and build the row anew
 * after each to show the change.
 */
#include "app/ui/shell/popover_presenter.h"

#include <QApplication>
#include <QKeySequence>
#include <QStringList>

#include <filesystem>

namespace tessarine {
namespace {

QString popoverText(const char* text) { return QApplication::translate("MenuBarPopover", text); }

}  // namespace

QString PopoverPresenter::title() { return popoverText("Tessarine Mount"); }

QString PopoverPresenter::storageCountText(std::size_t count) {
    // One gives "1 storage"; any other count, zero included, takes the plural, as in "0 storages".
    return QString::number(count) + QLatin1Char(' ') + popoverText(count == 1 ? "storage" : "storages");
}

// A registered extension still needs attention until it is elected. An unknown status raises no
// warning, and for an enabled one the elected flag is not looked at.
bool PopoverPresenter::fileSystemNeedsAttention(VolumeManager::ExtensionStatus status) {
    using Kind = VolumeManager::ExtensionStatus::Kind;
    switch (status.kind) {
        case Kind::notRegistered:
        case Kind::disabled:
            return true;
        case Kind::registered:
            return !status.elected;
        case Kind::unknown:
        case Kind::enabled:
            return false;
    }
    return false;
}

QString PopoverPresenter::sectionHeaderText(const char* title) { return popoverText(title).toUpper(); }
QString PopoverPresenter::fileSystemSectionTitle() { return sectionHeaderText("File System"); }
QString PopoverPresenter::storagesSectionTitle() { return sectionHeaderText("Mounted Storages"); }
QString PopoverPresenter::noStoragesText() { return popoverText("No mounted storages"); }

PopoverRow PopoverPresenter::fileSystemRow() {
    PopoverRow row;
    row.title = popoverText("Tessarine File System");
    row.detail = popoverText("Needs attention");
    row.detailTone = PopoverRow::Tone::attention;
    return row;
}

std::vector<PopoverCommandRow> PopoverPresenter::commandRows() {
    // The shortcuts are only text (the menus own the keys), written as this
    // desktop writes its keys: "Ctrl+O" where another desktop shows a
    // command-key symbol.
    const auto command = [](PopoverCommand which, const char* title, QKeyCombination shortcut) {
        PopoverRow row;
        row.title = popoverText(title);
        row.detail = QKeySequence(shortcut).toString(QKeySequence::NativeText);
        return PopoverCommandRow{which, row};
    };
    return {command(PopoverCommand::openStorage, "Open Storage…", Qt::CTRL | Qt::Key_O),
            command(PopoverCommand::newStorage, "New Storage…", Qt::CTRL | Qt::Key_N),
            command(PopoverCommand::settings, "Settings…", Qt::CTRL | Qt::Key_Comma),
            command(PopoverCommand::quit, "Quit Tessarine Mount", Qt::CTRL | Qt::Key_Q)};
}

QString PopoverPresenter::storageTitle(const MountedVolume& volume) {
    // An unnamed volume goes by its container's file name: "/data/photos.img" gives "photos.img".
    if (!volume.name.empty()) return QString::fromStdString(volume.name);
    return QString::fromStdString(std::filesystem::path(volume.containerPath).filename().string());
}

// The provider comes first, then the read-only mark. A writable local volume yields an empty
// string, for which the row draws no detail label.
QString PopoverPresenter::storageDetailText(const MountedVolume& volume) {
    QStringList parts;
    if (volume.cloudLocator) {
        parts.append(QString::fromUtf8(cloudProviderDisplayName(volume.cloudLocator->provider)));
    }
    if (volume.readOnly) parts.append(popoverText("read-only"));
    return parts.join(QString::fromUtf8(" · "));
}

PopoverRow PopoverPresenter::storageRow(const MountedVolume& volume) const {
    PopoverRow row;
    row.title = storageTitle(volume);
    row.detail = storageDetailText(volume);
    // Matched by key, so a row built while the eject runs still shows as busy.
    row.isWorking = ejecting_.contains(volume.key());
    // A cloud volume leaves this title empty, and with it the row has no button for more actions.
    if (!volume.cloudLocator) row.moreActionTitle = popoverText("Add to Saved Storages");
    row.infoAccessibilityLabel = popoverText("Show properties for %1").arg(row.title);
    row.ejectAccessibilityLabel = popoverText("Eject %1").arg(row.title);
    return row;
}

// Returns true when the volume was not yet in the set. A second call before endEject returns
// false, which tells the caller that an eject is already running.
bool PopoverPresenter::beginEject(const MountedVolumeKey& volume) { return ejecting_.insert(volume).second; }

// Has to run after a failed eject too, or the row would stay busy and beginEject would keep
// returning false. A key that is not in the set is ignored.
void PopoverPresenter::endEject(const MountedVolumeKey& volume) { ejecting_.erase(volume); }

}  // namespace tessarine
