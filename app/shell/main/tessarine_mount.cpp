#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app/shell/tessarine_mount_entry.h"
#include "app/shell/volume_manager_command_line.h"
#include "app/volumes/system/shared_volume_manager.h"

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
    // The command-line mount and eject run on the shared volume manager over
    // the live record. The file-system registration check is bound here once
    // it is built; until then its mode says so.
    services.makeVolumes = [] {
        return tessarine::makeVolumeManagerCommandLineVolumes(tessarine::sharedVolumeManager());
    };
    return tessarine::runTessarineMount(argc, argv, std::move(services));
}
