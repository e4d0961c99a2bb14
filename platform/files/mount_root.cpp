#include "platform/files/mount_root.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/files/path_names.h"
#include "platform/files/user_folders.h"

namespace tessarine {

namespace {

struct Account {
    std::string name;
    std::string home;
};

bool resourceShortage(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// Whether the local password file names `uid`; none when it cannot be read
// for want of descriptors or memory.
std::optional<bool> passwordFileNames(uid_t uid) {
    FILE* file = std::fopen("/etc/passwd", "re");
    if (!file) {
        if (resourceShortage(errno)) return std::nullopt;
        return false;
    }
    std::string buffer(1u << 16, '\0');
    passwd entry{};
    passwd* read = nullptr;
    bool named = false;
    int failure = 0;
    while ((failure = ::fgetpwent_r(file, &entry, buffer.data(), buffer.size(), &read)) == 0 && read)
        if (read->pw_uid == uid) {
            named = true;
            break;
        }
    std::fclose(file);
    if (!named && resourceShortage(failure)) return std::nullopt;
    return named;
}

// The account of `uid`: none inside when the database has no such user;
// none at all when the lookup failed (no descriptor or memory left, a
// database that cannot be reached), which must not pass for "no such user".
// NSS hides a failed source behind the next one's "not found" ("files
// systemd" answers so for an ordinary user when /etc/passwd cannot be
// opened), so "not found" stands only once the password file agrees.
std::optional<std::optional<Account>> lookUpAccount(uid_t uid) {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t size = suggested > 0 ? static_cast<size_t>(suggested) : 16384;
    for (;;) {
        std::string buffer(size, '\0');
        passwd entry{};
        passwd* found = nullptr;
        const int failure = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (failure == ERANGE && size < (1u << 20)) {
            size *= 4;
            continue;
        }
        if (found)
            return std::optional<Account>(
                Account{found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : ""});
        if (failure != 0 && failure != ENOENT && failure != ESRCH) return std::nullopt;
        const auto named = passwordFileNames(uid);
        if (!named || *named) return std::nullopt;
        return std::optional<Account>();
    }
}

std::optional<Account> accountOf(uid_t uid) { return lookUpAccount(uid).value_or(std::nullopt); }

bool usableUserName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> homeOfUser(uid_t uid) {
    const std::optional<Account> account = accountOf(uid);
    if (!account || account->home.empty() || account->home[0] != '/') return std::nullopt;
    return account->home;
}

std::string mountRoot(const std::optional<std::string>& setting) {
    if (const char* root = std::getenv("TESSARINE_MOUNT_ROOT"); root && *root) return absoluteInWorkingDirectory(root);
    if (setting && setting->starts_with("/")) return withoutTrailingSlashes(*setting);
    const uid_t uid = ::geteuid();
    const auto account = accountOf(uid);
    if (uid == 0) {
        std::string user;
        if (const char* sudoUser = std::getenv("SUDO_USER"); sudoUser && usableUserName(sudoUser)) user = sudoUser;
        if (user.empty() && account) user = account->name;
        if (usableUserName(user)) return "/media/" + user;
    }
    std::string home = userHomeDirectory();
    if (home.empty()) home = "/";
    home = withoutTrailingSlashes(home);
    return (home == "/" ? "" : home) + "/Tessarine";
}

std::optional<std::vector<std::string>> mountRootsOfUser(uid_t uid) {
    const auto lookup = lookUpAccount(uid);
    if (!lookup) return std::nullopt;
    std::vector<std::string> roots;
    const auto& account = *lookup;
    if (!account) return roots;
    if (usableUserName(account->name)) roots.push_back("/media/" + account->name);
    if (account->home.starts_with("/")) {
        const std::string home = withoutTrailingSlashes(account->home);
        roots.push_back((home == "/" ? "" : home) + "/Tessarine");
    }
    return roots;
}

bool liesBelow(std::string_view path, std::string_view root) {
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    if (root == "/") return path.size() > 1 && path.front() == '/';
    return path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/';
}

}  // namespace tessarine
