/*
 * Stores secrets as files, one directory per service and one file per account, with names that
 * encodeName makes reversible or, when too long, hashed. A write builds a complete temporary file
 * in the service directory and then renames it into place, so a reader that opens an item gets one
 * whole version of it. Descriptors of the root and of the services are cached under mutex_ and
 * lent to the calls; when the directory turns out to have been removed, forgetIfRemoved drops the
 * cache and the call opens the store once more. write and the last step of consume also take a
 * ServiceLock, which works between processes, whereas mutex_ guards only this object's cache.
 */
#include "platform/keychain/hand_over_keychain_items.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/memory/wipe_secret.h"
#include "platform/files/private_directory.h"
#include "platform/files/write_all.h"
#include "platform/log/unified_log.h"

namespace tessarine {

namespace {

// Leaves room below the 255 bytes that Linux file systems commonly allow for a name; a hashed name
// needs only 65.
constexpr std::size_t maximumPlainName = 200;
// The account's length, least significant byte first, that precedes the account in the file of a
// hashed name.
constexpr std::size_t accountHeaderBytes = 4;
// Far above any record (the largest, a credential envelope, stays below 9 MiB),
// low enough that a stray file never costs more memory than this.
constexpr std::size_t maximumItemBytes = std::size_t{64} << 20;
// Bounds what a length read from a file can make hashedAccount allocate; write and add refuse
// longer accounts, so the length also fits its four bytes.
constexpr std::size_t maximumAccountBytes = std::size_t{1} << 20;

// A leading '.' is not plain, which keeps encoded names apart from temporary files and from "."
// and "..".
bool plainNameByte(char c, std::size_t position) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           (c == '.' && position > 0);
}

// Takes upper case only, the form encodeName writes, so "%2e" is refused where "%2E" is read.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The mark is unambiguous: encodeName escapes a '#' in the string itself as "%23", so an unhashed
// name never starts with it.
bool isHashedName(std::string_view name) { return !name.empty() && name[0] == '#'; }

// The answer for trouble with the store itself, kept apart from itemNotFound so that a caller does
// not take an unreachable item for an absent one.
KeychainError unavailable() { return KeychainError(KeychainError::interactionNotAllowed); }

// Reads the whole item file behind `fd`: 0, itemNotFound for something that
// is not an item, or an error number (positive).
int readItemFile(int fd, const struct stat& st, std::string_view account, bool hashed, KeychainData& data) {
    // The caller's fstat describes the open descriptor, not the name, so type and size belong to
    // the very file read below.
    if (!S_ISREG(st.st_mode)) return KeychainError::itemNotFound;
    // Checked before the buffer is made. The header and account allowance is granted to plain
    // names too, as the limit is only a bound on memory.
    if (static_cast<std::size_t>(st.st_size) > maximumItemBytes + accountHeaderBytes + maximumAccountBytes)
        return KeychainError::decodeFailed;
    KeychainData bytes(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Reads at explicit offsets, so a short read simply continues at `done` and the
        // descriptor's own position plays no part.
        ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (got < 0) {
            if (errno == EINTR) continue;
            // Saved first, because wiping may change errno.
            int error = errno;
            wipeInPlace(bytes);
            return error;
        }
        // The file ended before the size fstat gave; the length check after the loop turns this
        // into EIO.
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    // Item files are never changed in place, only replaced whole.
    if (done != bytes.size()) {
        wipeInPlace(bytes);
        return EIO;
    }
    if (hashed) {
        // A hashed name keeps its account in front of the data.
        bool matches = bytes.size() >= accountHeaderBytes;
        std::size_t length = 0;
        if (matches) {
            length = std::size_t{bytes[0]} | (std::size_t{bytes[1]} << 8) | (std::size_t{bytes[2]} << 16) |
                     (std::size_t{bytes[3]} << 24);
            // The order matters: the length must equal the account's and fit the file before
            // memcmp may read that many bytes. The subtraction cannot wrap, since at least four
            // bytes are known to be there.
            matches = length == account.size() && bytes.size() - accountHeaderBytes >= length &&
                      std::memcmp(bytes.data() + accountHeaderBytes, account.data(), length) == 0;
        }
        // Another account's data is never handed out on the strength of the hash alone; a mismatch
        // counts as no such item.
        if (!matches) {
            wipeInPlace(bytes);
            return KeychainError::itemNotFound;
        }
        // With a 300-byte account in a 1000-byte file, the data starts at 304 and is 696 bytes
        // long. It is copied out so that the whole first buffer can be wiped; `data` is assigned
        // only on success.
        KeychainData rest(bytes.begin() + static_cast<std::ptrdiff_t>(accountHeaderBytes + length), bytes.end());
        wipeInPlace(bytes);
        data = std::move(rest);
        return 0;
    }
    data = std::move(bytes);
    return 0;
}

// The account kept in a hashed item's file, or false. A length that the
// file cannot hold is logged as damage before anything of that size is made.
bool hashedAccount(int serviceFd, std::string_view service, const char* name, std::string& account) {
    // An item removed since the listing fails here and is left out without a log line.
    int fd = ::openat(serviceFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    uint8_t header[accountHeaderBytes];
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              ::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
    if (ok) {
        std::size_t length = std::size_t{header[0]} | (std::size_t{header[1]} << 8) | (std::size_t{header[2]} << 16) |
                             (std::size_t{header[3]} << 24);
        // Four bytes can claim almost 4 GiB, so the claim is checked before the string grows. A
        // header saying 500 in a 300-byte file needs 504 bytes and is reported as damage.
        if (length > maximumAccountBytes || accountHeaderBytes + length > static_cast<std::size_t>(st.st_size)) {
            unifiedLog("com.ombrix.tessarinemount", "keychain", LogLevel::error,
                       "hand-over item " + std::string(name) + " of " + std::string(service) +
                           " is damaged: an account of " + std::to_string(length) + " bytes in a file of " +
                           std::to_string(st.st_size) + " bytes");
            ok = false;
        } else {
            account.assign(length, '\0');
            // On a short read the string keeps its size but not the full account, so callers must
            // use it only when the answer is true.
            ok = ::pread(fd, account.data(), length, accountHeaderBytes) == static_cast<ssize_t>(length);
        }
    }
    ::close(fd);
    return ok;
}

// Holds the service directory's lock for the life of the object: the moves
// that must see an item and change it in one step (take this very item,
// replace) take it. A descriptor of its own, so that threads of one process
// exclude each other too.
class ServiceLock {
public:
    // Opening "." anew gives a separate open file description, which is what flock locks belong
    // to; a dup of serviceFd would share its lock with every other holder.
    explicit ServiceLock(int serviceFd) : fd_(::openat(serviceFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        // Waits without a time limit while another holder has the lock. A signal only restarts the
        // wait; any other failure closes the descriptor and ends the loop with held() false.
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~ServiceLock() {
        // Closing the descriptor also releases the lock.
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor number twice.
    ServiceLock(const ServiceLock&) = delete;
    ServiceLock& operator=(const ServiceLock&) = delete;
    // The constructor does not throw on failure, so callers must ask this before they change
    // anything.
    bool held() const noexcept { return fd_ >= 0; }

private:
    int fd_;
};

// Calls `visit` with the name of every item in the service directory
// (temporary and private names start with '.').
template <class Visit>
bool forEachItemName(int serviceFd, Visit&& visit) {
    // The stream gets its own descriptor because closedir closes it and readdir moves its
    // position; the cached serviceFd must suffer neither.
    int listFd = ::openat(serviceFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return false;
    DIR* dir = ::fdopendir(listFd);
    // fdopendir takes over the descriptor only when it succeeds, so here it is still ours to
    // close.
    if (dir == nullptr) {
        ::close(listFd);
        return false;
    }
    while (struct dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        // The name lives in the stream's buffer and may be overwritten by the next readdir, so a
        // visitor that keeps it must copy it.
        visit(entry->d_name);
    }
    ::closedir(dir);
    return true;
}

}  // namespace

// For example, ".a b" becomes "%2Ea%20b". A '/' is escaped as well, so no service or account can
// name a path outside its directory.
std::string HandOverKeychainItems::encodeName(std::string_view raw) {
    // A file needs a name, and "=" is free for this: a real '=' is written "%3D".
    if (raw.empty()) return "=";
    static const char digits[] = "0123456789ABCDEF";
    std::string name;
    name.reserve(raw.size());
    // Stops once the form is too long, so a huge string is not encoded in full only to be hashed.
    // 66 slashes give 198 bytes and stay readable; 67 give 201 and are hashed.
    for (std::size_t i = 0; i < raw.size() && name.size() <= maximumPlainName; ++i) {
        char c = raw[i];
        if (plainNameByte(c, i)) {
            name += c;
        } else {
            auto byte = static_cast<unsigned char>(c);
            name += '%';
            name += digits[byte >> 4];
            name += digits[byte & 15];
        }
    }
    if (name.size() <= maximumPlainName) return name;
    // Hashes the original string, not the partly built name, so strings that share a long
    // beginning still get different names.
    gchar* digest =
        g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(raw.data()), raw.size());
    std::string hashed = std::string("#") + digest;
    g_free(digest);
    return hashed;
}

// On false, `raw` may hold the part decoded so far.
bool HandOverKeychainItems::decodeName(std::string_view name, std::string& raw) {
    raw.clear();
    if (name == "=") return true;
    // A hash cannot be turned back; for such names accounts() asks hashedAccount instead.
    if (name.empty() || isHashedName(name)) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '%') {
            // Both digits must lie inside the name: in "a%2" the '%' is at 1 and 1 + 2 reaches the
            // size 3, so it is refused.
            if (i + 2 >= name.size()) return false;
            int high = hexValue(name[i + 1]);
            int low = hexValue(name[i + 2]);
            if (high < 0 || low < 0) return false;
            raw += static_cast<char>((high << 4) | low);
            i += 2;
        } else if (plainNameByte(c, i)) {
            raw += c;
        } else {
            return false;
        }
    }
    return true;
}

// Both branches set `firstOwned` to the last slash, or to 1 when that slash is the root's.
// "/srv/x/" becomes "/srv/x" with 4, so only "x" is ours; a runtime directory "/run/user/1000"
// gives 9, which makes both "1000" and "keychain" ours.
std::string HandOverKeychainItems::defaultDirectory(std::string::size_type& firstOwned) {
    const char* override = std::getenv("TESSARINE_KEYCHAIN_DIR");
    // A relative path is ignored, as it would name a different store in each working directory.
    if (override != nullptr && override[0] == '/') {
        std::string path(override);
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        std::string::size_type slash = path.rfind('/');
        firstOwned = slash == 0 ? 1 : slash;
        return path;
    }
    std::string runtime = runtimeDirectoryPath();
    std::string::size_type slash = runtime.rfind('/');
    firstOwned = slash == 0 ? 1 : slash;
    return runtime + "/keychain";
}

// The body sets both members, because directory_ is declared first: in the initialiser list,
// firstOwned_(0) would run after the call and overwrite its result.
HandOverKeychainItems::HandOverKeychainItems() : firstOwned_(0) { directory_ = defaultDirectory(firstOwned_); }

HandOverKeychainItems::HandOverKeychainItems(std::string directory, std::string::size_type firstOwned)
    : directory_(std::move(directory)), firstOwned_(firstOwned) {}

// No other call may still be running, since the descriptors lent out by serviceDirectory end here,
// the retired ones included.
HandOverKeychainItems::~HandOverKeychainItems() {
    for (auto& entry : serviceFds_) ::close(entry.second);
    for (int fd : retiredFds_) ::close(fd);
    if (rootFd_ >= 0) ::close(rootFd_);
}

// Must be called with mutex_ held, as serviceDirectory does, because it reads and sets rootFd_.
int HandOverKeychainItems::openRoot(bool create) {
    if (rootFd_ >= 0) return 0;
    int fd = -1;
    int error = openPrivateDirectoryPath(directory_, firstOwned_, create, fd);
    if (error != 0) {
        // Logs only the first refusal of this object; otherwise every later call on a refused
        // store would add a line.
        if (!refusalLogged_.exchange(true)) {
            unifiedLog("com.ombrix.tessarinemount", "keychain", LogLevel::error,
                       "hand-over item store " + directory_ + " refused: " + std::strerror(error));
        }
        return error;
    }
    rootFd_ = fd;
    return 0;
}

// `fd` stays owned by this object, so callers must not close it. The root is created even when
// `create` is false, which then concerns the service directory alone.
int HandOverKeychainItems::serviceDirectory(std::string_view service, bool create, int& fd) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = serviceFds_.find(service);
    if (found != serviceFds_.end()) {
        fd = found->second;
        return 0;
    }
    // Whatever keeps the store itself from opening makes the store unavailable;
    // only a missing service directory means "no items".
    if (openRoot(true) != 0) return EPERM;
    // Services are encoded like accounts, so "a/b" is the single directory "a%2Fb".
    std::string name = encodeName(service);
    int opened = -1;
    if (int error = openPrivateDirectoryAt(rootFd_, name.c_str(), create, opened); error != 0) return error;
    // The store never removes a service directory, so the descriptor stays valid.
    serviceFds_.emplace(std::string(service), opened);
    fd = opened;
    return 0;
}

bool HandOverKeychainItems::forgetIfRemoved(int serviceFd) {
    std::lock_guard<std::mutex> guard(mutex_);
    struct stat st {};
    // An open directory outlives its removal, but its link count drops to 0. If fstat fails
    // nothing is dropped, and the caller goes on with the error it had.
    if (::fstat(serviceFd, &st) != 0 || st.st_nlink > 0) return false;
    // Someone removed the store (the runtime directory goes at logout): open it
    // anew. Other threads may still hold the old descriptors; they are closed
    // with the store.
    for (auto& entry : serviceFds_) retiredFds_.push_back(entry.second);
    serviceFds_.clear();
    if (rootFd_ >= 0) retiredFds_.push_back(rootFd_);
    // Without this openRoot would return early and keep handing out the removed directory.
    rootFd_ = -1;
    return true;
}

// Gives names such as ".t4711-0". The counter separates the threads using this object; two store
// objects in one process can still meet on a name, which O_EXCL in writeTemporary detects.
std::string HandOverKeychainItems::temporaryName(char kind) {
    char name[64];
    std::snprintf(name, sizeof name, ".%c%ld-%lu", kind, static_cast<long>(::getpid()), counter_.fetch_add(1));
    return name;
}

int HandOverKeychainItems::writeTemporary(int serviceFd, std::string_view account, bool hashed,
                                          std::span<const uint8_t> data, std::string& name) {
    int fd = -1;
    // A name already taken, perhaps by a file left behind, costs one attempt and the counter moves
    // on. Other errors go back at once; writeFreshTemporary needs ENOENT to notice a removed
    // directory.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        name = temporaryName('t');
        fd = ::openat(serviceFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST && errno != EINTR) return errno;
    }
    if (fd < 0) return EEXIST;
    int error = 0;
    if (hashed) {
        // An account of 300 bytes is stored as 44, 1, 0, 0, since 44 + 1 * 256 = 300; readItemFile
        // and hashedAccount put it together the same way.
        uint8_t header[accountHeaderBytes] = {
            static_cast<uint8_t>(account.size()), static_cast<uint8_t>(account.size() >> 8),
            static_cast<uint8_t>(account.size() >> 16), static_cast<uint8_t>(account.size() >> 24)};
        if (!writeAll(fd, header, sizeof header) || !writeAll(fd, account.data(), account.size())) error = errno;
    }
    if (error == 0 && !writeAll(fd, data.data(), data.size())) error = errno;
    // close can be the first to report a failed write. EINTR does not count, as Linux has already
    // released the descriptor.
    if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    // After a failure no temporary file is left to the caller; after 0 the caller must rename or
    // unlink it.
    if (error != 0) ::unlinkat(serviceFd, name.c_str(), 0);
    return error;
}

// The temporary file lies in the directory `serviceFd` names on return, which may be a reopened
// one, so the caller must rename relative to that descriptor.
int HandOverKeychainItems::writeFreshTemporary(std::string_view service, std::string_view account, bool hashed,
                                               std::span<const uint8_t> data, int& serviceFd, std::string& name) {
    for (int attempt = 0;; ++attempt) {
        if (serviceDirectory(service, true, serviceFd) != 0) return EPERM;
        int error = writeTemporary(serviceFd, account, hashed, data, name);
        // Retries only once, and only when the directory really is gone, so a store removed again
        // and again cannot keep the loop running.
        if (error == ENOENT && attempt == 0 && forgetIfRemoved(serviceFd)) continue;
        return error;
    }
}

void HandOverKeychainItems::write(std::string_view service, std::string_view account, std::span<const uint8_t> data) {
    if (data.size() > maximumItemBytes || account.size() > maximumAccountBytes) throw unavailable();
    int serviceFd = -1;
    std::string name = encodeName(account);
    std::string temporary;
    // All the data is written before the lock is taken, so other processes wait only for the
    // rename.
    if (writeFreshTemporary(service, account, isHashedName(name), data, serviceFd, temporary) != 0) throw unavailable();
    // An atomic replace: readers see the old item or the new one, never none.
    ServiceLock lock(serviceFd);
    if (!lock.held() || ::renameat(serviceFd, temporary.c_str(), serviceFd, name.c_str()) != 0) {
        ::unlinkat(serviceFd, temporary.c_str(), 0);
        throw unavailable();
    }
}

// Takes no ServiceLock: the kernel checks that the name is free and fills it in one step, so of
// two adds at once one gets duplicateItem.
void HandOverKeychainItems::add(std::string_view service, std::string_view account, std::span<const uint8_t> data) {
    if (data.size() > maximumItemBytes || account.size() > maximumAccountBytes) throw unavailable();
    int serviceFd = -1;
    std::string name = encodeName(account);
    std::string temporary;
    if (writeFreshTemporary(service, account, isHashedName(name), data, serviceFd, temporary) != 0) throw unavailable();
    // Publishes the complete item under its name only when the name is free.
    int result = ::renameat2(serviceFd, temporary.c_str(), serviceFd, name.c_str(), RENAME_NOREPLACE);
    if (result != 0 && errno == EINVAL) {
        // A file system without RENAME_NOREPLACE: link, which never replaces either.
        result = ::linkat(serviceFd, temporary.c_str(), serviceFd, name.c_str(), 0);
        // Once linked, the item has two names and the temporary one must go either way; errno is
        // kept across the unlink for the check below.
        int error = errno;
        ::unlinkat(serviceFd, temporary.c_str(), 0);
        errno = error;
    }
    if (result != 0) {
        int error = errno;
        ::unlinkat(serviceFd, temporary.c_str(), 0);
        throw KeychainError(error == EEXIST ? KeychainError::duplicateItem : KeychainError::interactionNotAllowed);
    }
}

// On 0 the caller owns `fd` and must close it, while `serviceFd` remains the store's.
int HandOverKeychainItems::openItem(std::string_view service, const std::string& name, int& serviceFd, int& fd) {
    for (int attempt = 0;; ++attempt) {
        if (int error = serviceDirectory(service, false, serviceFd); error != 0)
            return error == ENOENT ? KeychainError::itemNotFound : KeychainError::interactionNotAllowed;
        fd = ::openat(serviceFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) return 0;
        // A symbolic link at the name ends here too: O_NOFOLLOW makes the open fail with ELOOP,
        // which is not reported as a missing item.
        if (errno != ENOENT) return KeychainError::interactionNotAllowed;
        // A missing name may only mean that the cached directory was removed and the store made
        // anew elsewhere, so look there once before answering.
        if (attempt == 0 && forgetIfRemoved(serviceFd)) continue;
        return KeychainError::itemNotFound;
    }
}

// Needs no lock: a replace renames a new file over the name, and the open descriptor stays with
// the old, complete one.
KeychainResult<KeychainData> HandOverKeychainItems::read(std::string_view service, std::string_view account) {
    std::string name = encodeName(account);
    int serviceFd = -1, fd = -1;
    if (int status = openItem(service, name, serviceFd, fd); status != 0) return KeychainError(status);
    struct stat st {};
    KeychainData data;
    int error = ::fstat(fd, &st) != 0 ? errno : readItemFile(fd, st, account, isHashedName(name), data);
    ::close(fd);
    // These two are already statuses for the caller; any other nonzero value is an errno and
    // becomes interactionNotAllowed.
    if (error == KeychainError::itemNotFound || error == KeychainError::decodeFailed) return KeychainError(error);
    if (error != 0) return unavailable();
    return data;
}

int HandOverKeychainItems::checkedServiceDirectory(std::string_view service, int& serviceFd) {
    // Listing a removed directory just finds nothing and gives no error to react to, so remove,
    // count and accounts check for removal beforehand.
    int error = serviceDirectory(service, false, serviceFd);
    if (error == 0 && forgetIfRemoved(serviceFd)) error = serviceDirectory(service, false, serviceFd);
    return error;
}

void HandOverKeychainItems::remove(std::string_view service, std::optional<std::string_view> account) {
    int serviceFd = -1;
    if (checkedServiceDirectory(service, serviceFd) != 0) return;
    // An empty account is still an account and removes only "="; no account at all removes every
    // item of the service.
    if (account) {
        ::unlinkat(serviceFd, encodeName(*account).c_str(), 0);
        return;
    }
    // Names are collected first so that the directory does not change while readdir walks it.
    // Temporary files are not among them, so a write in progress keeps its file.
    std::vector<std::string> names;
    forEachItemName(serviceFd, [&](const char* name) { names.emplace_back(name); });
    for (const std::string& name : names) ::unlinkat(serviceFd, name.c_str(), 0);
}

// Counts names without opening the files, so an item that accounts() leaves out as damaged is
// still counted.
int HandOverKeychainItems::count(std::string_view service) {
    int serviceFd = -1;
    if (checkedServiceDirectory(service, serviceFd) != 0) return 0;
    int items = 0;
    forEachItemName(serviceFd, [&](const char*) { ++items; });
    return items;
}

std::vector<std::string> HandOverKeychainItems::accounts(std::string_view service) {
    std::vector<std::string> names;
    int serviceFd = -1;
    if (checkedServiceDirectory(service, serviceFd) != 0) return names;
    forEachItemName(serviceFd, [&](const char* name) {
        std::string account;
        if (isHashedName(name) ? hashedAccount(serviceFd, service, name, account) : decodeName(name, account))
            names.push_back(std::move(account));
    });
    return names;
}

KeychainResult<bool> HandOverKeychainItems::exists(std::string_view service, std::string_view account) {
    std::string name = encodeName(account);
    for (int attempt = 0;; ++attempt) {
        int serviceFd = -1;
        if (int error = serviceDirectory(service, false, serviceFd); error != 0) {
            if (error == ENOENT) return false;
            return unavailable();
        }
        struct stat st {};
        // Looks at the name only; unlike read, it checks neither the file's type nor the account
        // recorded under a hashed name.
        if (::fstatat(serviceFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
        if (errno != ENOENT) return unavailable();
        if (attempt == 0 && forgetIfRemoved(serviceFd)) continue;
        return false;
    }
}

// Reads and asks `accept` without the lock, then locks and checks that the name still holds the
// same file. When two consumers accept the same item, the first unlinks it and the second finds
// the name gone and answers itemNotFound.
KeychainResult<KeychainData> HandOverKeychainItems::consume(std::string_view service, std::string_view account,
                                                            const Accept& accept) {
    std::string name = encodeName(account);
    int serviceFd = -1, fd = -1;
    if (int status = openItem(service, name, serviceFd, fd); status != 0) return KeychainError(status);
    // The descriptor stays open until the end: while it is, no other file can
    // get this inode number, so the comparison below names exactly this item.
    struct stat readStat {};
    KeychainData data;
    int error = ::fstat(fd, &readStat) != 0 ? errno : readItemFile(fd, readStat, account, isHashedName(name), data);
    // readItemFile has left `data` empty here, so there is nothing to wipe.
    if (error != 0) {
        ::close(fd);
        bool status = error == KeychainError::itemNotFound || error == KeychainError::decodeFailed;
        return KeychainError(status ? error : KeychainError::interactionNotAllowed);
    }
    // For refusals after a successful read. The status is worked out before the call, so the close
    // in here cannot disturb the errno it came from.
    auto refuse = [&](int32_t status) {
        ::close(fd);
        wipeInPlace(data);
        return KeychainResult<KeychainData>(KeychainError(status));
    };
    bool accepted = false;
    // `accept` is the caller's code and may throw; the descriptor and the secret are dealt with
    // before the exception goes on, and the item stays stored.
    try {
        accepted = accept(data);
    } catch (...) {
        ::close(fd);
        wipeInPlace(data);
        throw;
    }
    // A declined item stays in the store and looks to this caller as if it were absent.
    if (!accepted) return refuse(KeychainError::itemNotFound);
    // The name is never let go of while it holds another item: under the lock
    // no replace can come between the look and the unlink, and an add finds
    // the name taken until the item is gone.
    ServiceLock lock(serviceFd);
    if (!lock.held()) return refuse(KeychainError::interactionNotAllowed);
    struct stat nameStat {};
    if (::fstatat(serviceFd, name.c_str(), &nameStat, AT_SYMLINK_NOFOLLOW) != 0)
        return refuse(errno == ENOENT ? KeychainError::itemNotFound : KeychainError::interactionNotAllowed);
    // Replaced after we read it: the newer item stays.
    if (nameStat.st_ino != readStat.st_ino || nameStat.st_dev != readStat.st_dev)
        return refuse(KeychainError::itemNotFound);
    // The data is returned only after this unlink succeeds; if the name has vanished since the
    // look, the caller gets itemNotFound and the copy is wiped.
    if (::unlinkat(serviceFd, name.c_str(), 0) != 0)
        return refuse(errno == ENOENT ? KeychainError::itemNotFound : KeychainError::interactionNotAllowed);
    ::close(fd);
    return data;
}

}  // namespace tessarine
