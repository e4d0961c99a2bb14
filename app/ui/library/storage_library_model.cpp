/*
 * Runs the library operations behind the window and keeps the state it shows. Reading the list,
 * adding, locating, removing and acting on an entry follow one pattern: begin() counts the
 * operation in running_, listAndApply() fetches a listing and hands it to apply(), and end() sets
 * or clears the error line and counts down. Operations may overlap, so listings are numbered and
 * an outdated one is dropped. A change announced during work is remembered and read once the count
 * is back at zero. The member coroutines hold a QPointer to the model, which may be gone when a
 * wait ends.
 */
#include "app/ui/library/storage_library_model.h"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>
#include <utility>

#include "app/runtime/error_texts.h"
#include "app/runtime/owned_task.h"
#include "app/ui/library/saved_storage_library.h"
#include "app/ui/library/saved_storage_library_error.h"
#include "engine/interface/policy/storage_build_policy.h"

namespace tessarine {
namespace {

std::string modelText(const char* text) { return QCoreApplication::translate("StorageLibrary", text).toStdString(); }

bool lists(const std::vector<SavedStorageItem>& items, const Uuid& id) {
    return std::any_of(items.begin(), items.end(), [&](const SavedStorageItem& item) { return item.id == id; });
}

}  // namespace

StorageLibraryModel::StorageLibraryModel(SavedStorageLibrary& library, bool supportsTVA,
                                         std::unique_ptr<Services> services, QObject* parent)
    : QObject(parent), library_(library), supportsTVA_(supportsTVA), services_(std::move(services)) {}

StorageLibraryModel::~StorageLibraryModel() = default;

// The id is not checked against the list here; the next applied listing drops a selection that no
// entry has.
void StorageLibraryModel::setSelection(std::optional<Uuid> selection) {
    if (selection_ == selection) return;
    selection_ = selection;
    Q_EMIT changed();
}

// A count rather than a flag, because remove() starts without asking isWorking() and add() and
// locate() begin after their panel closes, so operations can overlap. A begin() without its end()
// would leave the model busy and reload() refused for good.
void StorageLibraryModel::begin() {
    ++running_;
    Q_EMIT changed();
}

void StorageLibraryModel::end(std::optional<std::string> error) {
    // Replaced even by none, so a success also clears the text an earlier failure left.
    errorMessage_ = std::move(error);
    if (running_ > 0) --running_;
    Q_EMIT changed();
    // With two operations running, the first end() takes the count from 2 to 1 and the remembered
    // change waits for the second. The flag is cleared before reload(), whose own end() comes
    // through here again and would otherwise start another re-read.
    if (changedWhileWorking_ && !isWorking()) {
        changedWhileWorking_ = false;
        reload();
    }
}

void StorageLibraryModel::apply(uint64_t sequence, std::vector<SavedStorageItem> listed) {
    // The library answers in the order it was asked, but an operation that
    // started later may list first: an older listing never replaces a newer.
    if (sequence <= listingApplied_) return;
    // If listing 2 was applied first, listing 1 arrives with 1 <= 2 and is dropped; listing 3
    // would still be taken.
    listingApplied_ = sequence;
    items_ = std::move(listed);
    // The selection must name a listed entry, so it goes together with an entry that has left the
    // list.
    if (selection_ && !lists(items_, *selection_)) selection_.reset();
    Q_EMIT changed();
}

QCoro::Task<> StorageLibraryModel::listAndApply() {
    // The number is taken before the wait, so it records the order in which listings were asked
    // for, not the order in which they arrive.
    const uint64_t sequence = ++listingsStarted_;
    QPointer<StorageLibraryModel> self(this);
    std::vector<SavedStorageItem> listed = co_await library_.items();
    if (self) self->apply(sequence, std::move(listed));
}

void StorageLibraryModel::reload() {
    if (isWorking()) return;
    begin();
    startOwnedTask(this, [](TaskOwner<StorageLibraryModel> self) -> QCoro::Task<> {
        std::optional<std::string> failure;
        try {
            co_await self->listAndApply();
        } catch (const std::exception& error) {
            // A failed read leaves items_ as they were and shows the error beside the old list.
            failure = userFacingErrorText(error);
        }
        self->end(std::move(failure));
    });
}

void StorageLibraryModel::reloadForChange() {
    if (isWorking())
        changedWhileWorking_ = true;
    else
        reload();
}

void StorageLibraryModel::add() {
    StorageLibraryPanel panel{
        modelText("Choose Tessarine storages to add"), true, {std::string(rawValue(StorageCreationType::container))}};
    if (supportsTVA_) panel.extensions.emplace_back(rawValue(StorageCreationType::archive));
    startOwnedTask(this, [panel](TaskOwner<StorageLibraryModel> self) -> QCoro::Task<> {
        const std::vector<std::string> chosen = co_await self->services_->choose(panel);
        // A cancelled panel returns before begin(), so the busy flag and the earlier error text
        // stay untouched.
        if (chosen.empty()) co_return;
        self->begin();
        std::vector<std::string> refusals;
        for (const std::string& path : chosen) {
            // The try is inside the loop so that one refused file does not keep the following ones
            // from being added.
            try {
                // An entry already listed is passed over without a word.
                StorageURL url = StorageURL::fileURL(path);
                co_await self->library_.add(std::move(url), self->supportsTVA_);
            } catch (const std::exception& error) {
                const std::string text = userFacingErrorText(error);
                // Several files refused for the same reason leave one line of text, not one per
                // file.
                if (std::find(refusals.begin(), refusals.end(), text) == refusals.end()) refusals.push_back(text);
            }
        }
        // Read even when files were refused, since others may have been added. A failure to list
        // joins the refusals instead of replacing them.
        try {
            co_await self->listAndApply();
        } catch (const std::exception& error) {
            refusals.push_back(userFacingErrorText(error));
        }
        std::optional<std::string> failure;
        // Joins the texts with line breaks: "A" and "B" become "A\nB", and no refusals leave none,
        // which end() takes as success.
        for (const std::string& text : refusals) failure = failure ? *failure + "\n" + text : text;
        self->end(std::move(failure));
    });
}

void StorageLibraryModel::locate(const SavedStorageItem& item) {
    // The type and the id are copied out of `item` before the task starts; the reference may point
    // into items_, which a listing can replace while the panel is open.
    const StorageCreationType type = item.storageType;
    StorageLibraryPanel panel{modelText("Locate ") + item.displayFileName(), false, {std::string(rawValue(type))}};
    startOwnedTask(this, [panel, id = item.id](TaskOwner<StorageLibraryModel> self) -> QCoro::Task<> {
        const std::vector<std::string> chosen = co_await self->services_->choose(panel);
        if (chosen.empty()) co_return;
        self->begin();
        std::optional<std::string> failure;
        try {
            StorageURL url = StorageURL::fileURL(chosen.front());
            // The entry is addressed by its id, so a list that changed while the panel was open
            // does not matter here.
            co_await self->library_.replace(id, std::move(url), self->supportsTVA_);
            co_await self->listAndApply();
        } catch (const std::exception& error) {
            failure = userFacingErrorText(error);
        }
        self->end(std::move(failure));
    });
}

void StorageLibraryModel::remove(const Uuid& id) {
    begin();
    startOwnedTask(this, [id](TaskOwner<StorageLibraryModel> self) -> QCoro::Task<> {
        std::optional<std::string> failure;
        try {
            co_await self->library_.remove(id);
            co_await self->listAndApply();
            // apply() has already dropped a selection whose entry is no longer listed. This covers
            // one that still names the removed id, and it needs its own changed() because apply()
            // may have emitted before.
            if (self->selection_ == id) {
                self->selection_.reset();
                Q_EMIT self->changed();
            }
        } catch (const std::exception& error) {
            failure = userFacingErrorText(error);
        }
        self->end(std::move(failure));
    });
}

// Runs inside the begin() of withAvailableItem(). When it returns none and the model still exists,
// it has already called end() with the error; when it returns an entry, the operation is still
// open and the caller must end it.
QCoro::Task<std::optional<SavedStorageItem>> StorageLibraryModel::freshAvailable(const Uuid& id) {
    QPointer<StorageLibraryModel> self(this);
    try {
        co_await listAndApply();
    } catch (const std::exception& error) {
        if (self) self->end(userFacingErrorText(error));
        co_return std::nullopt;
    }
    if (!self) co_return std::nullopt;
    for (const SavedStorageItem& listed : items_) {
        if (listed.id != id) continue;
        // A missing file is treated like an id that is no longer listed: both leave the loop and
        // end with the file-not-found text.
        if (listed.isMissing()) break;
        co_return listed;
    }
    end(SavedStorageLibraryError(SavedStorageLibraryError::Kind::fileNotFound).description());
    co_return std::nullopt;
}

QCoro::Task<> StorageLibraryModel::withAvailableItem(SavedStorageItem item,
                                                     std::function<void(const SavedStorageItem&)> action) {
    // Asked before begin(), which would itself make the model busy.
    if (isWorking()) co_return;
    begin();
    QPointer<StorageLibraryModel> self(this);
    const std::optional<SavedStorageItem> fresh = co_await freshAvailable(item.id);
    if (!fresh || !self) co_return;
    // The old error is cleared and announced before the action, so it is not shown while the
    // action runs.
    errorMessage_.reset();
    Q_EMIT changed();
    if (action) action(*fresh);
    // The action may have destroyed the model, hence the second look at the pointer. Until this
    // end() a change announced by the action counts as made during work and is re-read afterwards.
    if (self) self->end(std::nullopt);
}

QCoro::Task<> StorageLibraryModel::open(SavedStorageItem item) {
    QPointer<StorageLibraryModel> self(this);
    // The action holds the pointer, not `this`, because it runs after the listing was awaited.
    std::function<void(const SavedStorageItem&)> action = [self](const SavedStorageItem& fresh) {
        if (self) self->openMountPrompt(fresh);
    };
    co_await withAvailableItem(std::move(item), std::move(action));
}

QCoro::Task<> StorageLibraryModel::showSource(SavedStorageItem item) {
    QPointer<StorageLibraryModel> self(this);
    std::function<void(const SavedStorageItem&)> action = [self](const SavedStorageItem& fresh) {
        if (self && fresh.url) self->services_->revealFile(fresh.url->path());
    };
    co_await withAvailableItem(std::move(item), std::move(action));
}

void StorageLibraryModel::openMountPrompt(const SavedStorageItem& item) {
    // An entry without a URL has no file to hand over and is passed over silently.
    if (item.url) services_->openStorage(*item.url);
}

// A missing entry offers locate and remove. A mounted one offers open, close, changePassword
// (disabled, as it is mounted), showSource and remove. While the model works the entries stay in
// place but are disabled, so the menu keeps its shape.
std::vector<StorageLibraryModel::ItemMenuEntry> StorageLibraryModel::itemMenu(const SavedStorageItem& item,
                                                                              MountState mount) const {
    const bool idle = !isWorking();
    std::vector<ItemMenuEntry> entries;
    if (item.isMissing()) {
        entries.push_back({ItemAction::locate, idle});
    } else {
        entries.push_back({ItemAction::open, idle});
        if (mount == MountState::mounted) entries.push_back({ItemAction::close, idle});
        const bool mayChange =
            mayChangePassword(item, mount, supportsTVA_, StorageBuildPolicy::allowsContainerMutations());
        entries.push_back({ItemAction::changePassword, idle && mayChange});
        entries.push_back({ItemAction::showSource, idle});
    }
    entries.push_back({ItemAction::remove, idle});
    return entries;
}

// MountState::mounting refuses as well as mounted, so the password cannot be changed while a mount
// is under way.
bool StorageLibraryModel::mayChangePassword(const SavedStorageItem& item, MountState mount, bool supportsTVA,
                                            bool allowsContainerMutations) {
    return allowsContainerMutations && mount == MountState::unmounted &&
           (item.storageType == StorageCreationType::container || supportsTVA);
}

}  // namespace tessarine
