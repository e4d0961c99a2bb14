/*
 * Moves one directory entry into an already opened Trash: an info file created exclusively
 * reserves the item name, then a single rename puts the entry beside it. The info text is built
 * once before the loop, since it depends on the source path, the Trash's place and the time, but
 * not on the name being tried. A name taken in either folder sends the loop on to the next
 * candidate. A failure after the reservation takes the info file back before it is thrown, so no
 * record is meant to stay without its item.
 */
#include "app/protection/trash_item_move.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/errors/platform_error.h"
#include "guard/capture/captured_storage.h"
#include "platform/files/unique_fd.h"
#include "platform/files/write_all.h"

namespace tessarine {
namespace {

// Bounds the search for a free name: the candidates run from "name" to "name 1000", then the move
// ends with EEXIST.
constexpr int kMostItemNames = 1000;
constexpr const char* kInfoExtension = ".trashinfo";

[[noreturn]] void throwTrashError(int code) { throw PlatformError::posix(code); }

// RFC 2396 escaping as the Trash specification asks: unreserved characters
// and "/" stay, every other byte becomes %XX.
std::string escapedTrashPath(const std::string& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    // The byte is read as unsigned so that the shift below gives 0 to 15 for values from 0x80 up
    // as well. A space becomes %20, and the two UTF-8 bytes C3 A9 become %C3%A9.
    for (const unsigned char byte : path) {
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') ||
                           std::string_view("-_.!~*'()/").find(char(byte)) != std::string_view::npos;
        if (plain) {
            escaped += char(byte);
        } else {
            escaped += '%';
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 15];
        }
    }
    return escaped;
}

// The folder a Trash on a volume's top folder records paths from: the top
// of "<top>/.Trash-<uid>" or "<top>/.Trash/<uid>"; none for the home Trash,
// which records absolute paths.
std::optional<std::string> trashTopFolder(const std::string& filesPath) {
    // "/mnt/usb/.Trash-1000/files" and "/mnt/usb/.Trash/1000/files" both give "/mnt/usb"; the
    // second form needs one step more, because the user's folder lies below ".Trash".
    const std::string trash = deletingLastPathComponent(filesPath);
    if (trash.ends_with("/.local/share/Trash")) return std::nullopt;
    const std::string above = deletingLastPathComponent(trash);
    if (lastPathComponent(trash).starts_with(".Trash-")) return above;
    if (lastPathComponent(above) == ".Trash") return deletingLastPathComponent(above);
    return std::nullopt;
}

// "name", then "name 2.ext", "name 3.ext", ...: the extension stays last.
std::string itemName(const std::string& name, int attempt) {
    if (attempt == 1) return name;
    const size_t dot = name.rfind('.');
    // A dot at the start makes no extension, so ".profile" becomes ".profile 2". Only the last dot
    // counts: "a.tar.gz" becomes "a.tar 2.gz".
    const bool hasExtension = dot != std::string::npos && dot > 0;
    const std::string stem = hasExtension ? name.substr(0, dot) : name;
    const std::string extension = hasExtension ? name.substr(dot) : std::string();
    return stem + " " + std::to_string(attempt) + extension;
}

}  // namespace

std::string trashInfoText(const std::string& sourcePath, const std::string& filesPath, std::time_t deletedAt) {
    std::string recorded = sourcePath;
    if (const auto top = trashTopFolder(filesPath)) {
        // The root already ends in a slash; adding another would give "//", which an ordinary
        // absolute path does not start with. With top "/mnt/usb", "/mnt/usb/docs/a.txt" is
        // recorded as "docs/a.txt"; a path outside the top stays absolute.
        const std::string prefix = *top == "/" ? "/" : *top + "/";
        if (sourcePath.starts_with(prefix)) recorded = sourcePath.substr(prefix.size());
    }
    struct tm local {};
    char date[32] = "";
    ::localtime_r(&deletedAt, &local);
    ::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    return "[Trash Info]\nPath=" + escapedTrashPath(recorded) + "\nDeletionDate=" + date + "\n";
}

std::string moveIntoTrashFolder(int sourceDirectory, const std::string& name, const std::string& sourcePath,
                                int filesDirectory, const std::string& filesPath, std::time_t deletedAt,
                                const StorageGuardFileCalls& calls) {
    // "info" is looked up from the held "files" folder, never by path.
    const UniqueFd trash(::openat(filesDirectory, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!trash.valid()) throwTrashError(errno);
    const UniqueFd info(::openat(trash.get(), "info", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!info.valid()) throwTrashError(errno);
    const std::string text = trashInfoText(sourcePath, filesPath, deletedAt);
    for (int attempt = 1; attempt <= kMostItemNames; ++attempt) {
        const std::string item = itemName(name, attempt);
        const std::string infoName = item + kInfoExtension;
        // The info name is ten bytes longer than the item name, so it is checked on its own rather
        // than taken to pass with it.
        if (!isPlainEntryName(item) || !isPlainEntryName(infoName)) throwTrashError(ENAMETOOLONG);
        const UniqueFd record(
            calls.openat(info.get(), infoName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!record.valid()) {
            // O_EXCL makes the creation itself the reservation: of two moves trying the same name
            // at once, one gets EEXIST and goes on to the next.
            if (errno == EEXIST) continue;
            throwTrashError(errno);
        }
        // The result is ignored so that the error which led here is the one reported. Callers save
        // errno first, because the unlink can overwrite it.
        const auto removeRecord = [&] { calls.unlinkat(info.get(), infoName.c_str(), 0); };
        struct stat existing {};
        // An item can lie in "files" without an info file, so that folder is looked at too; a
        // dangling link also counts as taken. A look that fails counts as free, and
        // RENAME_NOREPLACE below still keeps an existing item from being replaced.
        if (::fstatat(filesDirectory, item.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
            removeRecord();
            continue;
        }
        // The record is written and synced before the rename, so an item does not reach "files"
        // ahead of the text that tells where it came from.
        if (!writeAll(record.get(), text.data(), text.size()) || ::fsync(record.get()) != 0) {
            const int error = errno ? errno : EIO;
            removeRecord();
            throwTrashError(error);
        }
        // One call only: the permit allows one rename, so a failure is final.
        if (calls.renameat2(sourceDirectory, name.c_str(), filesDirectory, item.c_str(), RENAME_NOREPLACE) != 0) {
            // renameat2 reports EINVAL when the file system does not support the flag, which
            // callers see as ENOTSUP.
            const int error = errno == EINVAL ? ENOTSUP : errno;
            removeRecord();
            throwTrashError(error);
        }
        return appendingPathComponent(filesPath, item);
    }
    throwTrashError(EEXIST);
}

}  // namespace tessarine
