#pragma once

// The storage library window's state and every library operation it starts:
// the listed entries, the selected one, the busy flag and the error line.
// Main actor; the file work is the library's. Every change of a field the
// window shows emits changed().

#include <QCoro/QCoroTask>
#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/library/saved_storage_item.h"

namespace tessarine {

class SavedStorageLibrary;

// An open panel for storage files.
struct StorageLibraryPanel {
    std::string message;
    bool severalFiles = false;
    // File-name extensions without dots.
    std::vector<std::string> extensions;
};

class StorageLibraryModel final : public QObject {
    Q_OBJECT

public:
    // What the model reaches beyond the library; the coordinator's
    // CoordinatorLibraryServices in the application.
    class Services {
    public:
        virtual ~Services() = default;

        // The chosen paths in the panel's order; empty when cancelled.
        virtual QCoro::Task<std::vector<std::string>> choose(StorageLibraryPanel panel) = 0;
        // The coordinator's open flow of one local storage file; not awaited.
        virtual void openStorage(const StorageURL& url) = 0;
        // Shows the file selected in the file manager.
        virtual void revealFile(const std::string& path) = 0;
    };

    // What an entry's menu offers, in its order.
    enum class ItemAction { locate, open, close, changePassword, showSource, remove };
    struct ItemMenuEntry {
        ItemAction action;
        bool enabled = true;
        friend bool operator==(const ItemMenuEntry&, const ItemMenuEntry&) = default;
    };

    StorageLibraryModel(SavedStorageLibrary& library, bool supportsTVA, std::unique_ptr<Services> services,
                        QObject* parent = nullptr);
    ~StorageLibraryModel() override;

    const std::vector<SavedStorageItem>& items() const noexcept { return items_; }
    const std::optional<Uuid>& selection() const noexcept { return selection_; }
    void setSelection(std::optional<Uuid> selection);
    // True while an operation the model started runs.
    bool isWorking() const noexcept { return running_ > 0; }
    const std::optional<std::string>& errorMessage() const noexcept { return errorMessage_; }
    bool supportsTVA() const noexcept { return supportsTVA_; }

    // Re-reads the list; dropped while the model is working.
    void reload();
    // A change announced by the library or the password store: re-read now,
    // or once the running work ends, whose listing may predate the change.
    void reloadForChange();
    // The open panel, then every chosen file is added; files the library
    // refuses leave their text in the error line and the others are added.
    void add();
    // The open panel, then the entry points at the chosen file.
    void locate(const SavedStorageItem& item);
    void remove(const Uuid& id);

    // Each re-reads the list, then acts on the fresh entry of `item`'s id;
    // dropped while the model is working.
    QCoro::Task<> open(SavedStorageItem item);
    QCoro::Task<> showSource(SavedStorageItem item);
    QCoro::Task<> withAvailableItem(SavedStorageItem item, std::function<void(const SavedStorageItem&)> action);
    // Hands the file to the coordinator's open flow.
    void openMountPrompt(const SavedStorageItem& item);

    // Whether a volume has the entry's file, or a mount of it is under way.
    enum class MountState { unmounted, mounting, mounted };
    std::vector<ItemMenuEntry> itemMenu(const SavedStorageItem& item, MountState mount) const;
    // "Change Password…" needs an edition that writes storages, no mount of
    // the file, and a container unless archives are supported.
    static bool mayChangePassword(const SavedStorageItem& item, MountState mount, bool supportsTVA,
                                  bool allowsContainerMutations);

Q_SIGNALS:
    void changed();

private:
    // One running operation: the error it ends with, none for success.
    void begin();
    void end(std::optional<std::string> error);
    // Applies a listing unless a newer one was applied already.
    void apply(uint64_t sequence, std::vector<SavedStorageItem> listed);
    QCoro::Task<> listAndApply();
    QCoro::Task<std::optional<SavedStorageItem>> freshAvailable(const Uuid& id);

    SavedStorageLibrary& library_;
    bool supportsTVA_;
    std::unique_ptr<Services> services_;
    std::vector<SavedStorageItem> items_;
    std::optional<Uuid> selection_;
    std::optional<std::string> errorMessage_;
    int running_ = 0;
    bool changedWhileWorking_ = false;
    uint64_t listingsStarted_ = 0;
    uint64_t listingApplied_ = 0;
};

}  // namespace tessarine
