/*
 * Carries a small JSON record of unfinished shutdown work from one process to a later launch.
 * Saving merges a record that is still pending on disk into the new values, then replaces the file
 * through a folder descriptor already checked for owner and mode. Taking reads the file, removes
 * it, and only then reports the record or the decoding failure. Failed system calls become
 * std::system_error and malformed content std::invalid_argument; saving swallows both while it
 * reads the old file, taking lets both out.
 */
#include "app/settings/pending_important_notification_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "app/runtime/blocking_work.h"
#include "platform/files/file_replacement.h"
#include "platform/files/private_directory.h"
#include "platform/files/system_files.h"
#include "platform/files/unique_fd.h"
#include "platform/files/user_folders.h"

namespace tessarine {
namespace {

constexpr const char* kPendingFolderName = "Tessarine Mount";
constexpr const char* kPendingFileName = "PendingImportantNotification.json";
// A file of 65536 bytes still passes the size test in readPendingFile(); one byte more fails with
// EFBIG.
constexpr size_t kPendingFileLimit = 64 * 1024;

[[noreturn]] void failPending(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Throws std::invalid_argument unless the text is a record of the stored form.
PendingImportantNotificationRecord decodePendingRecord(const std::string& text) {
    // With exceptions off, malformed text parses to a discarded value, which is not an object, so
    // it ends in the same std::invalid_argument as valid JSON of another shape.
    const nlohmann::json object = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!object.is_object()) throw std::invalid_argument("the pending notification record is not a JSON object");
    const auto version = object.find("version");
    const auto count = object.find("failedEjectionCount");
    const auto cleanup = object.find("cleanupDidNotFinish");
    // is_number_integer() refuses 1.0 as well as text, so a count must be stored as a whole
    // number. The version's value is not judged here: a record of version 2 decodes, and
    // isPending() turns it down later.
    if (version == object.end() || !version->is_number_integer() || count == object.end() ||
        !count->is_number_integer() || cleanup == object.end() || !cleanup->is_boolean()) {
        throw std::invalid_argument("the pending notification record lacks a required field");
    }
    return {version->get<int64_t>(), count->get<int64_t>(), cleanup->get<bool>()};
}

// The file's bytes; none when it does not exist. Links are not followed.
std::optional<std::string> readPendingFile(const std::filesystem::path& file) {
    // O_NONBLOCK keeps the open from waiting for a writer when the name belongs to a FIFO; the
    // S_ISREG test below then refuses it. A link as the last component fails with ELOOP and so
    // throws, unlike a missing file.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        failPending(errno, "cannot open " + file.string());
    }
    struct stat facts {};
    if (::fstat(fd.get(), &facts) != 0) failPending(errno, "cannot read " + file.string());
    if (!S_ISREG(facts.st_mode)) failPending(EINVAL, file.string() + " is not a regular file");
    // Refuses a file known to be too large before reading it; the limit given to readToEnd covers
    // one that grows after fstat.
    if (facts.st_size > static_cast<off_t>(kPendingFileLimit)) failPending(EFBIG, file.string() + " is too large");
    std::string bytes;
    if (!readToEnd(fd.get(), bytes, kPendingFileLimit)) {
        if (errno == EFBIG) failPending(EFBIG, file.string() + " is too large");
        failPending(errno, "cannot read " + file.string());
    }
    return bytes;
}

// Writes `bytes` as `name` in the folder, through a temporary file renamed over it.
void replacePendingFile(int folder, const std::string& name, const std::string& bytes) {
    // replaceFileAt hands back the error number itself, with 0 for success, so errno is not
    // consulted.
    if (const int error = replaceFileAt(folder, name, bytes, {.syncFolder = true}); error != 0)
        failPending(error, "cannot replace " + name);
}

// Opens the record's folder, making it (mode 0700) with any missing folders
// above it. The folder itself must be the user's own and no link; its mode
// is narrowed to 0700.
UniqueFd openPendingFolder(const std::filesystem::path& folder) {
    const std::filesystem::path above = folder.parent_path();
    std::error_code error;
    std::filesystem::create_directories(above, error);
    if (error) failPending(error.value(), "cannot create " + above.string());
    // There is no O_NOFOLLOW here: the folders above may be reached through links. The stricter
    // rule holds for the record's own folder only.
    UniqueFd aboveFd(::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (aboveFd.get() < 0) failPending(errno, "cannot open " + above.string());
    const std::string name = folder.filename().string();
    // EEXIST is the usual case after the first save. It does not say what has the name, so the
    // openat below must still refuse a link or anything that is not a directory.
    if (::mkdirat(aboveFd.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        failPending(errno, "cannot create " + folder.string());
    }
    UniqueFd fd(::openat(aboveFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) failPending(errno, "cannot open " + folder.string());
    struct stat facts {};
    if (::fstat(fd.get(), &facts) != 0) failPending(errno, "cannot open " + folder.string());
    if (facts.st_uid != ::geteuid()) failPending(EPERM, folder.string() + " belongs to another user");
    // Any group or other bit triggers the change: 0755 & 077 is 055, so the folder becomes 0700,
    // while 0700 gives 0 and is left alone. Working on the descriptor ensures that the folder
    // checked is the folder changed.
    if ((facts.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
        failPending(errno, "cannot protect " + folder.string());
    return fd;
}

}  // namespace

PendingImportantNotificationStore::PendingImportantNotificationStore(std::optional<std::filesystem::path> file)
    : file_(std::move(file)) {}

std::optional<std::filesystem::path> PendingImportantNotificationStore::defaultFilePath() {
    const std::string data = userDataDirectory();
    // Without this test the path would be relative and the record would land under the current
    // directory.
    if (data.empty()) return std::nullopt;
    return std::filesystem::path(data) / kPendingFolderName / kPendingFileName;
}

PendingImportantNotificationStore& PendingImportantNotificationStore::makeDefault() {
    // The path is worked out once, at the first call; a later change of the environment does not
    // move the store.
    static PendingImportantNotificationStore store(defaultFilePath());
    return store;
}

QCoro::Task<> PendingImportantNotificationStore::save(int64_t failedEjectionCount, bool cleanupDidNotFinish) {
    // The work holds its own copy of the store, so the pool thread does not reach back into this
    // object.
    auto work = [store = *this, failedEjectionCount, cleanupDidNotFinish] {
        store.saveNow(failedEjectionCount, cleanupDidNotFinish);
    };
    co_await runBlockingWork(WorkPriority::utility, std::move(work));
}

void PendingImportantNotificationStore::saveNow(int64_t failedEjectionCount, bool cleanupDidNotFinish) const {
    if (!file_) failPending(ENOENT, "there is no folder for application data");
    // A negative count becomes 0. With no cleanup flag either, the record is not pending, yet it
    // is still written; take() later removes it and returns none.
    PendingImportantNotificationRecord record{1, std::max<int64_t>(failedEjectionCount, 0), cleanupDidNotFinish};
    try {
        if (const std::optional<std::string> stored = readPendingFile(*file_)) {
            const PendingImportantNotificationRecord previous = decodePendingRecord(*stored);
            // Merging keeps an earlier report that nobody has taken yet. With 3 failures and no
            // flag on disk, saving 1 and true writes 3 and true: the counts are not added up. A
            // stored record of another version is not pending and is overwritten without merging.
            if (previous.isPending()) {
                record.failedEjectionCount = std::max(record.failedEjectionCount, previous.failedEjectionCount);
                record.cleanupDidNotFinish = record.cleanupDidNotFinish || previous.cleanupDidNotFinish;
            }
        }
    } catch (const std::exception&) {
        // A file that cannot be read or decoded is replaced.
    }

    // From here on failures reach the caller, since nothing has been stored yet.
    const UniqueFd folder = openPendingFolder(file_->parent_path());
    nlohmann::ordered_json object;
    object["version"] = record.version;
    object["failedEjectionCount"] = record.failedEjectionCount;
    object["cleanupDidNotFinish"] = record.cleanupDidNotFinish;
    replacePendingFile(folder.get(), file_->filename().string(), object.dump());
}

std::optional<PendingImportantNotificationRecord> PendingImportantNotificationStore::take() const {
    if (!file_) return std::nullopt;
    // A read failure leaves through here, before the unlink, which is why an unreadable file stays
    // in place.
    const std::optional<std::string> stored = readPendingFile(*file_);
    if (!stored) return std::nullopt;
    std::optional<PendingImportantNotificationRecord> record;
    // The decoding failure is held back until the file has been unlinked. Thrown at once, it would
    // leave the broken file to fail again at the next take.
    std::exception_ptr failure;
    try {
        record = decodePendingRecord(*stored);
    } catch (...) {
        failure = std::current_exception();
    }
    ::unlink(file_->c_str());
    if (failure) std::rethrow_exception(failure);
    if (!record->isPending()) return std::nullopt;
    return record;
}

}  // namespace tessarine
