/*
 * Checks the popover's texts and its eject bookkeeping on the presenter alone, without a view or
 * an event loop. Section titles, counts, command rows and the file system row come from static
 * functions. Storage rows come from an instance, because beginEject and endEject change what
 * storageRow reports as working. An empty label or action title in a row means that the row offers
 * no such control.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ui/shell/popover_presenter.h"
#include "tests/app/volumes/volume_test_support.h"

namespace tessarine {
namespace {

using PopoverExtensionStatus = VolumeManager::ExtensionStatus;

// Derives both paths from the name: "Ledger" gives /home/ada/Ledger.tvc and /media/ada/Ledger.
// Passing a provider adds a cloud locator, and that alone makes it a cloud volume for the
// presenter.
MountedVolume presentedVolume(const std::string& name, bool readOnly,
                              std::optional<CloudProviderKind> provider = std::nullopt) {
    MountedVolume volume = testing::mountedVolume(name, "/home/ada/" + name + ".tvc", "/media/ada/" + name);
    volume.readOnly = readOnly;
    if (provider) volume.cloudLocator = CloudObjectLocator{*provider, "account", "file", name, 0};
    return volume;
}

TEST(PopoverPresenter, CountTextAndEmptySection) {
    const struct {
        std::size_t count;
        const char* text;
    } counts[] = {{0, "0 storages"}, {1, "1 storage"}, {2, "2 storages"}, {11, "11 storages"}};
    // The 11 is there for the plural rule: the singular belongs to exactly 1, not to every number
    // that ends in 1.
    for (const auto& row : counts) EXPECT_EQ(PopoverPresenter::storageCountText(row.count).toStdString(), row.text);
    EXPECT_EQ(PopoverPresenter::noStoragesText().toStdString(), "No mounted storages");
    EXPECT_EQ(PopoverPresenter::storagesSectionTitle().toStdString(), "MOUNTED STORAGES");
    EXPECT_EQ(PopoverPresenter::fileSystemSectionTitle().toStdString(), "FILE SYSTEM");
}

// A status that is not known yet raises no alarm, so the row does not flash up before the first
// refresh. For a registered module the elected flag decides: true hides the row, false shows it.
TEST(PopoverPresenter, FileSystemSectionFollowsTheExtensionStatus) {
    const struct {
        PopoverExtensionStatus status;
        bool shown;
    } table[] = {
        {PopoverExtensionStatus::unknown(), false},        {PopoverExtensionStatus::notRegistered(), true},
        {PopoverExtensionStatus::registered(true), false}, {PopoverExtensionStatus::registered(false), true},
        {PopoverExtensionStatus::enabled(), false},        {PopoverExtensionStatus::disabled(), true},
    };
    // The kind is printed as a number next to the flag, since the two registered rows differ only
    // in the flag.
    for (const auto& row : table) {
        EXPECT_EQ(PopoverPresenter::fileSystemNeedsAttention(row.status), row.shown)
            << "kind " << static_cast<int>(row.status.kind) << " elected " << row.status.elected;
    }
    const PopoverRow attention = PopoverPresenter::fileSystemRow();
    EXPECT_EQ(attention.title.toStdString(), "Tessarine File System");
    EXPECT_EQ(attention.detail.toStdString(), "Needs attention");
    EXPECT_EQ(attention.detailTone, PopoverRow::Tone::attention);
    EXPECT_TRUE(attention.infoAccessibilityLabel.isEmpty() && attention.ejectAccessibilityLabel.isEmpty() &&
                attention.moreActionTitle.isEmpty());
}

// Detail joins the provider's name and the read-only mark with a middle dot, and leaves out
// whichever does not apply, so a writable local storage has none. Saving is offered for local
// storages only, whether read-only or not.
TEST(PopoverPresenter, StorageRowsByKindOfStorage) {
    const struct {
        MountedVolume volume;
        const char* detail;
        bool offersSaving;
    } table[] = {
        {presentedVolume("Ledger", true), "read-only", true},
        {presentedVolume("Ledger", false), "", true},
        {presentedVolume("Boxed", false, CloudProviderKind::box), "Box", false},
        {presentedVolume("Drop", true, CloudProviderKind::dropbox), "Dropbox · read-only", false},
        {presentedVolume("One", false, CloudProviderKind::oneDrive), "OneDrive", false},
        {presentedVolume("Yan", false, CloudProviderKind::yandexDisk), "Yandex Disk", false},
        {presentedVolume("Goo", true, CloudProviderKind::googleDrive), "Google Drive · read-only", false},
    };
    // One presenter serves all rows and no eject is begun on it, so isWorking has to stay false
    // throughout.
    PopoverPresenter presenter;
    for (const auto& row : table) {
        const PopoverRow shown = presenter.storageRow(row.volume);
        const std::string name = row.volume.name;
        EXPECT_EQ(shown.title.toStdString(), name);
        EXPECT_EQ(shown.detail.toStdString(), row.detail) << name;
        EXPECT_EQ(shown.detailTone, PopoverRow::Tone::secondary);
        EXPECT_EQ(shown.moreActionTitle.toStdString(), row.offersSaving ? "Add to Saved Storages" : "") << name;
        EXPECT_EQ(shown.infoAccessibilityLabel.toStdString(), "Show properties for " + name);
        EXPECT_EQ(shown.ejectAccessibilityLabel.toStdString(), "Eject " + name);
        EXPECT_FALSE(shown.isWorking);
    }
}

// With an empty name the title falls back to the file name of the container, extension included.
// The "%1" in it is deliberate: QString::arg would treat it as a placeholder if the name were put
// into a text that is then filled in again.
TEST(PopoverPresenter, AVolumeWithoutNameOrMountPointStillGetsARow) {
    MountedVolume nameless = testing::mountedVolume("", "/home/ada/Tax %1 2024.tvc", "");
    nameless.readOnly = true;
    const PopoverRow row = PopoverPresenter().storageRow(nameless);
    EXPECT_EQ(row.title.toStdString(), "Tax %1 2024.tvc");
    EXPECT_EQ(row.detail.toStdString(), "read-only");
    EXPECT_EQ(row.ejectAccessibilityLabel.toStdString(), "Eject Tax %1 2024.tvc");
}

TEST(PopoverPresenter, EjectingIsPerVolumeAndRefusesASecondStart) {
    // Two copies of one storage file share the identifier, not the volume.
    MountedVolume copy = presentedVolume("Ledger", false);
    // Copied before the path is changed, so the two volumes differ in containerPath and nothing
    // else. Their keys must differ for that reason alone.
    MountedVolume other = copy;
    other.containerPath = "/backup/Ledger.tvc";
    PopoverPresenter presenter;
    EXPECT_TRUE(presenter.beginEject(copy.key()));
    // The refusal is what keeps a double click from starting two ejects; a caller must start one
    // only when this returns true.
    EXPECT_FALSE(presenter.beginEject(copy.key())) << "a second click while the eject runs";
    EXPECT_TRUE(presenter.storageRow(copy).isWorking);
    EXPECT_FALSE(presenter.storageRow(other).isWorking);
    // Each successful beginEject needs its endEject. Without it the row would stay working and
    // every later eject of that volume would be refused.
    presenter.endEject(copy.key());
    EXPECT_FALSE(presenter.storageRow(copy).isWorking);
    EXPECT_TRUE(presenter.beginEject(copy.key()));
}

TEST(PopoverPresenter, CommandRowsInOrderWithTheirShortcutTexts) {
    std::vector<std::pair<std::string, std::string>> shown;
    std::vector<PopoverCommand> commands;
    // Titles and commands are gathered in the same pass and compared as two lists, so a row whose
    // text and command do not belong together fails one of them.
    for (const PopoverCommandRow& command : PopoverPresenter::commandRows()) {
        shown.emplace_back(command.row.title.toStdString(), command.row.detail.toStdString());
        commands.push_back(command.command);
        EXPECT_TRUE(command.row.ejectAccessibilityLabel.isEmpty() && command.row.infoAccessibilityLabel.isEmpty() &&
                    command.row.moreActionTitle.isEmpty());
    }
    EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{{"Open Storage…", "Ctrl+O"},
                                                                       {"New Storage…", "Ctrl+N"},
                                                                       {"Settings…", "Ctrl+,"},
                                                                       {"Quit Tessarine Mount", "Ctrl+Q"}}));
    EXPECT_EQ(commands, (std::vector<PopoverCommand>{PopoverCommand::openStorage, PopoverCommand::newStorage,
                                                     PopoverCommand::settings, PopoverCommand::quit}));
}

}  // namespace
}  // namespace tessarine
