/*
 * Runs the sidebar's reload cycle and its context menu. A reload takes a generation number,
 * discovers on the background executor and returns to the main one, where the snapshot and the
 * sources are replaced together. Building a menu stores its target in a binding under a fresh tag;
 * a command later finds the binding by that tag and checks it against the state held by then. A
 * reload between opening the menu and picking an item can therefore turn the command into a logged
 * error.
 */
#include "findersync/volume_sidebar_extension.h"

#include <algorithm>
#include <limits>

#include "base/values/storage_names.h"
#include "engine/crypto/hashes/sha256_digest.h"
#include "platform/files/path_names.h"
#include "platform/text/localized_texts.h"
#include "platform/url/url_components.h"

namespace tessarine {
namespace {

constexpr const char* kMenuTitle = "Tessarine Mount";
constexpr std::string_view kShowSourceKey = "Show Source in Finder";
constexpr const char* kForgetTitle = "Forget Saved Password\u2026";
constexpr const char* kPrivate = "<private>";
// Caps the indices and hashes in the log line, not the count: ten selected items give
// selectedCount=10 with four indices and four hashes.
constexpr size_t kHashedSelections = 4;

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) text += (i ? "," : "") + parts[i];
    return text;
}

}  // namespace

std::shared_ptr<VolumeSidebarExtension> VolumeSidebarExtension::make(Ports ports) {
    return std::shared_ptr<VolumeSidebarExtension>(new VolumeSidebarExtension(std::move(ports)));
}

// The counter starts at 0 and reloadVolumes raises it before use, so the first reload has
// generation 1.
VolumeSidebarExtension::VolumeSidebarExtension(Ports ports)
    : ports_(std::move(ports)), latestGeneration_(std::make_shared<std::atomic<uint64_t>>(0)) {}

std::string VolumeSidebarExtension::root() const { return ports_.discovery.mountRoot(); }

void VolumeSidebarExtension::reloadVolumes() {
    // Raised before the work is queued, so a reload that is still waiting sees a newer number when
    // its turn comes and skips its discovery.
    const uint64_t generation = ++*latestGeneration_;
    std::weak_ptr<VolumeSidebarExtension> weak = weak_from_this();
    // The task gets copies of the discovery ports, the main executor and the counter, and only a
    // weak pointer to the extension. It therefore touches no member from the background thread and
    // does not keep the extension alive.
    ports_.background([generation, latest = latestGeneration_, discovery = ports_.discovery, main = ports_.main,
                       weak = std::move(weak)] {
        // A newer reload is queued behind this one: its result would be dropped anyway.
        if (latest->load() != generation) return;
        VolumeSidebarDiscovery found = discoverMountedStorages(discovery);
        main([generation, weak, found = std::move(found)]() mutable {
            if (const std::shared_ptr<VolumeSidebarExtension> self = weak.lock())
                self->applyReload(generation, std::move(found));
        });
    });
}

void VolumeSidebarExtension::applyReload(uint64_t generation, VolumeSidebarDiscovery discovery) {
    // The check in the background task is not enough, since a newer reload can be asked for during
    // the discovery or while the result waits for the main executor. If reload 2 is requested
    // while 1 is discovering, 1 has already passed the first check and is dropped here.
    if (generation != latestGeneration_->load()) return;
    snapshot_ = std::move(discovery.snapshot);
    sources_ = std::move(discovery.sources);
    std::set<std::string> monitored;
    for (const auto& [mountPoint, source] : sources_) monitored.insert(mountPoint);
    const std::optional<std::set<std::string>> current = ports_.host.monitoredDirectories();
    // The host is told only of a change. Before the first assignment it reports none, which
    // differs even from an empty set, so the first applied reload always assigns the folders.
    if (!current || *current != monitored) ports_.host.setMonitoredDirectories(monitored);
    ports_.log.info("Registered " + std::to_string(sources_.size()) +
                    " Tessarine volume(s); shared-state=" + std::to_string(snapshot_ ? snapshot_->storages.size() : 0));
}

std::optional<std::string> VolumeSidebarExtension::resolveSidebarTarget(
    const std::optional<std::vector<std::string>>& selected) const {
    // The menu acts on a single volume, so no list, an empty one and a multiple selection all give
    // no target.
    if (!selected || selected->size() != 1) return std::nullopt;
    const std::optional<std::string> path = localFilePath(selected->front());
    if (!path) return std::nullopt;
    const std::string mountPoint = normalizePath(*path);
    // The path must equal a mount point in the sources: a folder inside a mounted volume is not a
    // target.
    if (!isValidSidebarMountPoint(mountPoint, root()) || !sources_.contains(mountPoint)) return std::nullopt;
    return mountPoint;
}

// Describes the selection by positions and hashes only: paths stay out of the log.
void VolumeSidebarExtension::logSidebarContext(const std::optional<std::vector<std::string>>& selected,
                                               const std::optional<std::string>& targeted) const {
    std::vector<std::string> known;
    if (snapshot_)
        for (const VolumeSidebarSnapshot::Storage& storage : snapshot_->storages)
            for (std::string& point : storage.mountPoints()) known.push_back(std::move(point));
    // Sorting makes an index depend on which mount points the snapshot has and not on the order of
    // its storages. With /m/B listed before /m/A, the index of /m/A is still 0.
    std::sort(known.begin(), known.end());
    // Gives -1 for a missing URL, for one that names no local file and for a path that is no mount
    // point of the snapshot.
    auto indexOf = [&](const std::optional<std::string>& url) -> long {
        const std::optional<std::string> path = url ? localFilePath(*url) : std::nullopt;
        if (!path) return -1;
        const auto found = std::find(known.begin(), known.end(), normalizePath(*path));
        return found == known.end() ? -1 : long(found - known.begin());
    };
    std::vector<std::string> indices;
    std::vector<std::string> hashes;
    const size_t count = selected ? selected->size() : 0;
    for (size_t i = 0; i < std::min(count, kHashedSelections); ++i) {
        const std::string& url = (*selected)[i];
        indices.push_back(std::to_string(indexOf(url)));
        const std::optional<std::string> path = localFilePath(url);
        // A URL without a local path is hashed as its own text, so hashes and indices keep the
        // same length and order.
        hashes.push_back(sha256Hex(normalizePath(path ? *path : url)));
    }
    ports_.log.info("Sidebar context: targetIndex=" + std::to_string(indexOf(targeted)) +
                    " selectedCount=" + std::to_string(count) + " selectedIndices=" + joined(indices) +
                    " selectionHashes=" + joined(hashes));
}

std::optional<VolumeSidebarMenu> VolumeSidebarExtension::menuForMenuKind(int kind) {
    if (kind != kSidebarItemMenu) return std::nullopt;
    const std::optional<std::vector<std::string>> selected = ports_.host.selectedItemURLs();
    const std::optional<std::string> targeted = ports_.host.targetedURL();
    logSidebarContext(selected, targeted);
    const std::optional<std::string> target = resolveSidebarTarget(selected);
    if (!target) {
        ports_.log.info("Sidebar selection is absent, ambiguous or outside registered mounts");
        return std::nullopt;
    }
    const std::string mountRoot = root();
    std::optional<VolumeSidebarMenuBinding> binding = makeMenuBinding(*target, sources_, snapshot_, mountRoot);
    if (!binding) {
        ports_.log.info(std::string("Ignoring sidebar target outside registered Tessarine mounts: ") + kPrivate);
        return std::nullopt;
    }
    const std::optional<VolumeSidebarSnapshot::Storage> storage =
        snapshot_ ? snapshot_->storage(*target, mountRoot) : std::nullopt;
    // Gives no menu once the counter is at its end, because raising it further would overflow a
    // signed integer.
    if (nextMenuTag_ == std::numeric_limits<int64_t>::max()) return std::nullopt;
    const int64_t tag = nextMenuTag_++;
    // Must be worked out before the binding is moved into the map below.
    const bool revealable = !binding->source.isNativeVolume() && hasStorageExtension(binding->source.filePath);
    // Replaces the whole map, so only the newest menu can still act. After menus with tags 1 and
    // 2, a command with tag 1 finds no binding and ends in the error log.
    menuBindings_ = {{tag, std::move(*binding)}};

    VolumeSidebarMenu menu{kMenuTitle, {}};
    using Action = VolumeSidebarMenuItem::Action;
    // A source file with a storage extension is shown by this process itself. Otherwise, as for a
    // native volume, the application is asked by URL, which needs a storage in the snapshot
    // because the URL carries its token.
    if (revealable)
        menu.items.push_back({std::string(localizedVolumeText(kShowSourceKey)), Action::showSourceDirectly, tag});
    else if (storage)
        menu.items.push_back({std::string(localizedVolumeText(kShowSourceKey)), Action::showSourceThroughHost, tag});
    // The separator never comes first: with a storage present, one of the two branches above has
    // already added a show item.
    if (storage && storage->hasSavedPassword) {
        menu.items.push_back({"", Action::separator, 0});
        menu.items.push_back({kForgetTitle, Action::forgetSavedPassword, tag});
    }
    // Reached with no items when the source cannot be shown directly and the snapshot has no
    // storage for it. The tag is used up and the previous binding is gone by then.
    if (menu.items.empty()) return std::nullopt;
    return menu;
}

void VolumeSidebarExtension::showSourceDirectly(int64_t tag) {
    const auto binding = menuBindings_.find(tag);
    // Looks at the current sources again, so a volume unmounted or mounted from another file since
    // the menu opened is not revealed.
    const std::optional<VolumeSidebarSource> source =
        binding == menuBindings_.end() ? std::nullopt : currentSource(binding->second, sources_);
    if (!source || source->isNativeVolume() || !hasStorageExtension(source->filePath)) {
        ports_.log.error("Show command has no current menu target");
        return;
    }
    ports_.log.info(std::string("Revealing source container ") + kPrivate);
    ports_.host.revealFile(source->filePath);
}

void VolumeSidebarExtension::showSourceThroughHost(int64_t tag) {
    dispatchSidebarAction(VolumeSidebarAction::showSource, tag);
}

void VolumeSidebarExtension::forgetSavedPassword(int64_t tag) {
    dispatchSidebarAction(VolumeSidebarAction::forgetSavedPassword, tag);
}

void VolumeSidebarExtension::dispatchSidebarAction(VolumeSidebarAction action, int64_t tag) {
    const auto binding = menuBindings_.find(tag);
    // The URL is built when the item is picked, from the snapshot and sources held then; the
    // binding supplies only what the menu was opened for.
    const std::optional<std::string> url =
        binding == menuBindings_.end() ? std::nullopt
                                       : makeSidebarActionURL(action, snapshot_, sources_, binding->second, root());
    if (!url) {
        ports_.log.error("Volume sidebar action has stale menu state");
        return;
    }
    ports_.log.info("Dispatching " + std::string(rawValue(action)) + " for captured menu target " + kPrivate);
    if (!ports_.host.openURL(*url)) ports_.log.error("Could not dispatch volume sidebar action");
}

}  // namespace tessarine
