#include "platform/files/mount_root.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace tessarine {

namespace {

struct Account {
    std::string name;
    std::string home;
};

std::optional<Account> accountOf(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return Account{found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : ""};
}

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

bool usableUserName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

std::string mountRoot(const std::optional<std::string>& setting) {
    if (const char* root = std::getenv("TESSARINE_MOUNT_ROOT"); root && *root == '/')
        return withoutTrailingSlashes(root);
    if (setting && setting->starts_with("/")) return withoutTrailingSlashes(*setting);
    const uid_t uid = ::geteuid();
    const auto account = accountOf(uid);
    if (uid == 0) {
        std::string user;
        if (const char* sudoUser = std::getenv("SUDO_USER"); sudoUser && usableUserName(sudoUser)) user = sudoUser;
        if (user.empty() && account) user = account->name;
        if (usableUserName(user)) return "/media/" + user;
    }
    std::string home;
    if (const char* variable = std::getenv("HOME"); variable && *variable == '/') home = variable;
    if (home.empty() && account) home = account->home;
    if (home.empty()) home = "/";
    home = withoutTrailingSlashes(home);
    return (home == "/" ? "" : home) + "/Tessarine";
}

std::vector<std::string> mountRootsOfUser(uid_t uid) {
    std::vector<std::string> roots;
    const auto account = accountOf(uid);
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
