#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace tessarine {

// Watches and cancels the creation of a new storage. The engine reports
// progress and asks whether to stop through the two plain callbacks; the
// handler gets each growing fraction once, called outside the lock.
class StorageCreationControl {
public:
    explicit StorageCreationControl(std::function<void(double)> progressHandler)
        : progressHandler_(std::move(progressHandler)) {}
    StorageCreationControl(const StorageCreationControl&) = delete;
    StorageCreationControl& operator=(const StorageCreationControl&) = delete;

    // Ignored once publication has started.
    void cancel();
    bool isCancelled() const;
    std::function<bool()> cancellationClosure() const {
        return [this] { return isCancelled(); };
    }
    // Marks the start of publishing the new file; CancellationError when
    // cancelled or already publishing.
    void beginPublication();

    // True when the operation must stop.
    bool report(int32_t completed, int32_t total);

    // The storage API's progress callback: 1 stop, 0 go on.
    static int32_t progressCallback(void* context, const char* unused, int32_t completed, int32_t total);
    // The open-control record's shouldCancel: 1 when cancelled.
    static int32_t cancellationCallback(void* context);

private:
    mutable std::mutex lock_;
    bool cancelled_ = false;
    bool publicationStarted_ = false;
    double lastReportedProgress_ = -1.0;
    std::function<void(double)> progressHandler_;
};

}  // namespace tessarine
