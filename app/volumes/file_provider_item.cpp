/*
 * Runs the given blocking lookup on a worker and turns its answer into a bool; a URL whose lookup
 * throws counts as a local file.
 */
#include "app/volumes/file_provider_item.h"

#include "app/runtime/blocking_work.h"

namespace tessarine {

QCoro::Task<bool> isFileProviderItem(StorageURL url, FileProviderDomainLookup lookup) {
    if (!lookup) co_return false;
    auto ask = [url = std::move(url), lookup = std::move(lookup)] {
        try {
            return lookup(url).has_value();
        } catch (...) {
            return false;
        }
    };
    co_return co_await runBlockingWork(WorkPriority::userInitiated, std::move(ask));
}

}  // namespace tessarine
