/*
 * Keeps one process-wide copy of the mount table's text behind a mutex and hands it out by shared
 * pointer. currentMountTable polls the table it holds open without waiting, and reads again only
 * when that poll reports a change or fails. mountTableText sends this process's own table there
 * and reads other paths directly.
 */
#include "platform/files/mount_table.h"

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/files/mount_table_watch.h"
#include "platform/files/system_files.h"

namespace tessarine {
namespace {

constexpr int kReadAttempts = 8;

bool changeReported(MountTableWatch& table) {
    return table.wait(0) != MountTableWatch::Wait::timedOut;  // a failed poll is unknown: read again
}

struct Cache {
    std::mutex lock;
    std::optional<MountTableWatch> table;
    uint64_t reads = 0;
    bool changing = false;  // the last read saw a change: read again next time
    MountTableText current;
};

}  // namespace

MountTableText currentMountTable() {
    static Cache cache;
    std::lock_guard guard(cache.lock);
    if (!cache.table) {
        cache.table.emplace(kProcessMountTable);
        if (!cache.table->valid()) {
            cache.table.reset();
            return {};
        }
    }
    if (cache.current.text && !cache.changing && !changeReported(*cache.table)) return cache.current;
    // A fresh string for each refresh: earlier callers may still hold the previous one, which must
    // not change under them.
    auto text = std::make_shared<std::string>();
    cache.changing = true;
    // A mount landing during read 1 shows in the poll behind it, so read 2 follows. After eight
    // disturbed reads the last text is kept and `changing` stays true, which forces a read on the
    // next call.
    for (int attempt = 0; attempt < kReadAttempts && cache.changing; ++attempt) {
        if (!cache.table->read(*text)) {
            // Dropping the table closes its descriptor, which may overwrite errno, so the cause is
            // put back afterwards. The next call opens the table anew.
            const int error = errno;
            cache.table.reset();
            cache.current = {};
            errno = error;
            return {};
        }
        cache.changing = changeReported(*cache.table);
    }
    cache.current = {std::move(text), ++cache.reads};
    return cache.current;
}

std::shared_ptr<const std::string> mountTableText(const std::string& path) {
    if (path == kProcessMountTable) return currentMountTable().text;
    std::optional<std::string> text = readSystemFile(path, SIZE_MAX);
    if (!text) return nullptr;
    return std::make_shared<const std::string>(std::move(*text));
}

}  // namespace tessarine
