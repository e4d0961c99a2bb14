#include "guard/events/mount_table_source.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace tessarine {

MountTableEventSource::~MountTableEventSource() {
    if (watcher_.joinable()) {
        table_->stop();
        watcher_.join();
    }
}

bool MountTableEventSource::connect(Handler handler, std::string& reason) {
    if (watcher_.joinable()) {
        reason = "the mount table is watched already";
        return false;
    }
    table_.emplace(mountInfoPath_, true);
    if (!table_->valid()) {
        reason = mountInfoPath_ + ": " + std::strerror(errno);
        return false;
    }
    watcher_ = std::thread([this, handler = std::move(handler)] { watch(handler); });
    return true;
}

void MountTableEventSource::watch(Handler handler) {
    // The kernel signals a change until the table has been read again.
    std::string text;
    table_->read(text);
    while (table_->wait(-1) == MountTableWatch::Wait::changed) {
        table_->read(text);
        // A mount and an unmount look alike here; the rule for both is the same.
        GuardEventMessage message;
        message.action = GuardEventAction::notification;
        message.kind = GuardEventKind::mount;
        message.sequence = ++sequence_;
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        message.monotonicNanoseconds =
            static_cast<uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(now.tv_nsec);
        handler(message);
    }
}

}  // namespace tessarine
