/*
 * Marks file systems with fanotify and turns the kernel's event records into paths of storage
 * files. The constructor sets the marks, fills marked_ and starts the thread last, so the thread
 * reads the members without a lock. run waits for events or the stop pipe, handle splits a buffer
 * into events and their records, and noticeNamed turns a record into a folder descriptor, a path
 * and a call of appeared. The destructor wakes the thread through the pipe and joins it, so no
 * handler may destroy the watch.
 */
#include "guard/runtime/storage_file_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "base/values/storage_names.h"
#include "guard/capture/captured_storage.h"

namespace tessarine {
namespace {

// A new file can match more than once, on creation and again when its writer closes it, so
// appeared must bear repeats of one path.
constexpr uint64_t kWatchedEvents = FAN_CREATE | FAN_MOVED_TO | FAN_CLOSE_WRITE;

// The 8 bytes of a file system id, as statfs and the event records give it.
template <class Fsid>
uint64_t fsidOf(const Fsid& fsid) {
    // The two sources use different types for these bytes; as an integer they can be compared.
    uint64_t value = 0;
    static_assert(sizeof value == sizeof fsid);
    std::memcpy(&value, &fsid, sizeof value);
    return value;
}

}  // namespace

StorageFileWatch::StorageFileWatch(const std::vector<ClosedStorageFileSystem>& fileSystems, Handlers handlers,
                                   std::vector<std::string>& unwatched)
    : handlers_(std::move(handlers)),
      notify_(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME,
                              O_RDONLY | O_CLOEXEC | O_LARGEFILE)) {
    if (!notify_.valid()) {
        const std::string why = std::strerror(errno);
        for (const auto& fileSystem : fileSystems) unwatched.push_back(fileSystem.mountPoint + ": " + why);
        return;
    }
    for (const auto& fileSystem : fileSystems) {
        // open_by_handle_at takes no O_PATH descriptor.
        UniqueFd mount(::open(fileSystem.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct statfs volume {};
        if (!mount.valid() || ::fstatfs(mount.get(), &volume) != 0 ||
            ::fanotify_mark(notify_.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kWatchedEvents, AT_FDCWD,
                            fileSystem.mountPoint.c_str()) != 0) {
            unwatched.push_back(fileSystem.mountPoint + ": " + std::strerror(errno));
            continue;
        }
        marked_.push_back({fsidOf(volume.f_fsid), std::move(mount)});
    }
    int stop[2];
    // Without a mark or a pipe no thread starts: watching() stays false and the destructor has
    // nothing to stop.
    if (marked_.empty() || ::pipe2(stop, O_CLOEXEC) != 0) return;
    stopRead_.reset(stop[0]);
    stopWrite_.reset(stop[1]);
    thread_ = std::thread([this] { run(); });
}

StorageFileWatch::~StorageFileWatch() {
    if (!thread_.joinable()) return;
    [[maybe_unused]] ssize_t written = ::write(stopWrite_.get(), "x", 1);
    thread_.join();
}

void StorageFileWatch::run() {
    alignas(fanotify_event_metadata) char buffer[65536];
    for (;;) {
        pollfd waits[2] = {{notify_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The stop is looked at before the events, so a steady flow of events cannot delay the
        // destructor beyond the buffer in hand.
        if (waits[1].revents) return;
        const ssize_t length = ::read(notify_.get(), buffer, sizeof buffer);
        if (length > 0) handle(buffer, size_t(length));
    }
}

// Records with names are not padded to any alignment: each header is copied
// out before it is read.
void StorageFileWatch::handle(const char* buffer, size_t length) {
    size_t at = 0;
    while (length - at >= sizeof(fanotify_event_metadata)) {
        fanotify_event_metadata event{};
        std::memcpy(&event, buffer + at, sizeof event);
        // A size below the header could leave `at` standing still, and one beyond the buffer would
        // make `length - at` wrap round.
        if (event.event_len < event.metadata_len || event.event_len > length - at ||
            event.metadata_len < sizeof(fanotify_event_metadata))
            return;
        const char* begin = buffer + at;
        at += event.event_len;
        if (event.mask & FAN_Q_OVERFLOW) {
            if (handlers_.missed) handlers_.missed();
            continue;
        }
        size_t offset = event.metadata_len;
        while (event.event_len - offset >= sizeof(fanotify_event_info_header)) {
            fanotify_event_info_header header{};
            std::memcpy(&header, begin + offset, sizeof header);
            // A zero length would repeat this record without end; one past the event would read
            // into the next.
            if (header.len < sizeof header || header.len > event.event_len - offset) break;
            if (header.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME) noticeNamed(begin + offset, header.len);
            offset += header.len;
        }
    }
}

// One DFID_NAME record: the file system's id, the folder's handle, the name.
void StorageFileWatch::noticeNamed(const char* record, size_t length) {
    constexpr size_t kHandleAt = offsetof(fanotify_event_info_fid, handle);
    if (length < kHandleAt + sizeof(file_handle)) return;
    __kernel_fsid_t fsid{};
    std::memcpy(&fsid, record + offsetof(fanotify_event_info_fid, fsid), sizeof fsid);
    file_handle head{};
    std::memcpy(&head, record + kHandleAt, sizeof head);
    // Example: the id ends at byte 12 and the handle's header takes 8, so a handle of 8 bytes puts
    // the name at 28.
    const size_t nameAt = kHandleAt + sizeof(file_handle) + head.handle_bytes;
    if (head.handle_bytes > MAX_HANDLE_SZ || nameAt >= length) return;
    const size_t nameLength = ::strnlen(record + nameAt, length - nameAt);
    // No zero byte before the record's end means the name is cut off, so it is dropped.
    if (nameLength == length - nameAt) return;
    const std::string name(record + nameAt, nameLength);
    if (!isStorageFileName(name)) return;
    alignas(file_handle) unsigned char handleBytes[sizeof(file_handle) + MAX_HANDLE_SZ];
    std::memcpy(handleBytes, record + kHandleAt, sizeof(file_handle) + head.handle_bytes);
    const uint64_t id = fsidOf(fsid);
    for (const Marked& marked : marked_) {
        if (marked.fsid != id) continue;
        // The mount's descriptor tells the kernel which file system the handle belongs to. A
        // folder deleted since fails here as well.
        UniqueFd folder(
            ::open_by_handle_at(marked.mount.get(), reinterpret_cast<file_handle*>(handleBytes), O_PATH | O_CLOEXEC));
        if (!folder.valid()) {
            if (handlers_.unresolved) handlers_.unresolved();
            return;
        }
        // appeared is called without a test and must be set; missed and unresolved may be empty.
        if (const auto path = descriptorPath(folder.get())) handlers_.appeared(appendingPathComponent(*path, name));
        return;
    }
}

}  // namespace tessarine
