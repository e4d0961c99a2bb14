// cloud_probe_child KEYCHAIN-FOLDER DROPBOX-API DROPBOX-CONTENT URL
//
// Probes a cloud storage's mount URL in a process of its own, as
// `tessarinefs probe` does before a mount: over the test's keychain store
// (the folder of its records, as the test's tmpfs keychain lays it out) and a
// loopback Dropbox. Exits with the host's status.

#include <cstdio>
#include <memory>
#include <string>

#include "platform/fskit/host.h"
#include "platform/keychain/hand_over_keychain_items.h"
#include "tests/fsextension/cloud/cloud_storage_services.h"
#include "tests/support/cloud/fake_dropbox.h"
#include "tests/support/scoped_keychain_value.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: cloud_probe_child KEYCHAIN-FOLDER DROPBOX-API DROPBOX-CONTENT URL\n", stderr);
        return 2;
    }
    const std::string folder = argv[1];
    const tessarine::ScopedKeychainValue keychain(
        std::make_shared<tessarine::HandOverKeychainItems>(folder + "/keychain", folder.size() + 1));
    tessarine::CloudServiceSettings settings;
    settings.endpoints.dropboxAPI = argv[2];
    settings.endpoints.dropboxWeb = argv[2];
    settings.endpoints.dropboxContent = argv[3];
    settings.configuration.dropboxAppKey = tessarine::testing::FakeDropbox::kAppKey;
    const std::string url = argv[4];
    const std::optional<tessarine::Uuid> mountID = tessarine::Uuid::parse(url.substr(url.rfind('/') + 1));
    if (!mountID) return 2;
    auto fileSystem = std::make_shared<tessarine::fsextension::TessarineFileSystem>(
        fsextension_test::cloudStorageServices(settings, *mountID, ""));
    tessarine::fskit::HostEnvironment environment;
    environment.makeFileSystem = [fileSystem] { return fileSystem; };
    environment.printLine = [](const std::string& line) { std::puts(line.c_str()); };
    return tessarine::fskit::runHost({"probe", url}, environment);
}
