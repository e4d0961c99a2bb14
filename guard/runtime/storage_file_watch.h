#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "guard/runtime/closed_storage_file_systems.h"
#include "platform/files/unique_fd.h"

namespace tessarine {

// Learns of storage files as they appear on the given file systems: a file
// created, moved into place, or closed after writing, under a storage name
// (fanotify marks on whole file systems, which report the folder and name).
// The handlers run on the watch's own thread.
class StorageFileWatch {
public:
    struct Handlers {
        std::function<void(const std::string& path)> appeared;
        // The kernel's queue overflowed: storage files may have appeared unseen.
        std::function<void()> missed;
        // A storage name appeared in a folder that cannot be opened from its
        // handle (that takes CAP_DAC_READ_SEARCH, which root in a container
        // may lack).
        std::function<void()> unresolved;
    };
    // `unwatched` gets "<mount point>: <why>" for each file system that could
    // not be marked.
    StorageFileWatch(const std::vector<ClosedStorageFileSystem>& fileSystems, Handlers handlers,
                     std::vector<std::string>& unwatched);
    ~StorageFileWatch();
    StorageFileWatch(const StorageFileWatch&) = delete;
    StorageFileWatch& operator=(const StorageFileWatch&) = delete;

    // At least one file system is marked and the thread runs.
    bool watching() const { return thread_.joinable(); }

private:
    struct Marked {
        uint64_t fsid = 0;
        UniqueFd mount;  // for opening the folders the events name
    };
    void run();
    void handle(const char* buffer, size_t length);
    void noticeNamed(const char* record, size_t length);

    Handlers handlers_;
    UniqueFd notify_;
    UniqueFd stopRead_, stopWrite_;
    std::vector<Marked> marked_;
    std::thread thread_;
};

}  // namespace tessarine
