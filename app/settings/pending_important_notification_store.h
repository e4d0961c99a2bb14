#pragma once

#include <QCoro/QCoroTask>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tessarine {

// What a logout, restart or shutdown left undone, shown at the next launch.
struct PendingImportantNotificationRecord {
    int64_t version = 1;
    int64_t failedEjectionCount = 0;
    bool cleanupDidNotFinish = false;

    // Version 1 with something to report.
    bool isPending() const noexcept { return version == 1 && (failedEjectionCount > 0 || cleanupDidNotFinish); }
    friend bool operator==(const PendingImportantNotificationRecord&,
                           const PendingImportantNotificationRecord&) = default;
};

// The one file that carries the record from a terminating process to the next
// launch: written only by the user (folder 0700, file 0600, no links
// followed), replaced atomically.
class PendingImportantNotificationStore {
public:
    // None: there is no data folder, so saves fail and takes find nothing.
    explicit PendingImportantNotificationStore(std::optional<std::filesystem::path> file);

    // "<data folder>/Tessarine Mount/PendingImportantNotification.json"; none without a home.
    static std::optional<std::filesystem::path> defaultFilePath();
    // The application's store at the default place, made at first use.
    static PendingImportantNotificationStore& makeDefault();

    const std::optional<std::filesystem::path>& filePath() const noexcept { return file_; }

    // Merges the values into a pending record on disk (larger count, either
    // flag) and writes it, on a utility thread. Throws std::system_error when
    // the folder or the file cannot be written.
    QCoro::Task<> save(int64_t failedEjectionCount, bool cleanupDidNotFinish);
    // Blocking. The pending record, removing the file; none when there is no
    // file or its record is not pending. A file that cannot be read stays and
    // throws; one that cannot be decoded is removed and throws.
    std::optional<PendingImportantNotificationRecord> take() const;

    // The blocking half of save().
    void saveNow(int64_t failedEjectionCount, bool cleanupDidNotFinish) const;

private:
    std::optional<std::filesystem::path> file_;
};

}  // namespace tessarine
