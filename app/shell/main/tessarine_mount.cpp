#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app/shell/tessarine_mount_entry.h"

namespace {

// Where volumes are mounted: TESSARINE_MOUNT_ROOT, else /media/<user> for
// root (the user sudo ran for), else ~/Tessarine.
std::string commandLineMountRoot() {
    if (const char* root = std::getenv("TESSARINE_MOUNT_ROOT"); root && *root) return root;
    if (::geteuid() == 0) {
        const char* user = std::getenv("SUDO_USER");
        if (user && *user) return std::string("/media/") + user;
        const passwd* entry = ::getpwuid(::geteuid());
        return std::string("/media/") + (entry ? entry->pw_name : "root");
    }
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "") + "/Tessarine";
}

}  // namespace

int main(int argc, char** argv) {
    // Not traceable by other processes of the same user: the process holds
    // passwords and talks to the protection service on the user's behalf.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    tessarine::TessarineMountServices services;
    services.edition = tessarine::buildEdition();
    services.mountRoot = commandLineMountRoot;
    services.protection = tessarine::StorageGuardCommandServices::live();
    // The volume manager and the file-system registration check are bound
    // here once they are built; until then those modes say so.
    return tessarine::runTessarineMount(argc, argv, std::move(services));
}
