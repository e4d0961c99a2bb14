// tessarinefs: probe, mount, check and format storages through the file-system host.
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fsextension/registry_port.h"
#include "fsextension/sector_probe_hand_over.h"
#include "fsextension/tessarine_file_system.h"
#include "platform/edition/application_version.h"
#include "platform/fskit/host.h"
#include "platform/thread/main_thread.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::printf("tessarinefs %.*s\n", int(tessarine::kApplicationVersion.size()),
                    tessarine::kApplicationVersion.data());
        return 0;
    }
    tessarine::MainThread::registerCurrent();
    tessarine::fskit::HostEnvironment environment;
    environment.makeFileSystem = [] {
        tessarine::fsextension::FileSystemServices services;
        services.registry = tessarine::makeKeychainRegistryPort();
        services.handedOver = tessarine::fsextension::makeHandedOverVolumeOpener(services.registry);
        return std::make_shared<tessarine::fsextension::TessarineFileSystem>(std::move(services));
    };
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return tessarine::fskit::runHost(arguments, environment);
}
