// tessarinefs: probe, mount, check and format storages through the file-system host.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloudcore/cloud_curl_transport.h"
#include "cloudcore/identity/cloud_file_provider_identity_codec.h"
#include "cloudcore/records/cloud_mount_records.h"
#include "engine/interface/c/engine_lock.h"
#include "engine/session/session_lock.h"
#include "fsextension/cloud/cloud_mount_backing.h"
#include "fsextension/cloud/cloud_provider_random_access_reader.h"
#include "fsextension/cloud/cloud_resource_url.h"
#include "fsextension/registry_port.h"
#include "fsextension/sector_probe_hand_over.h"
#include "fsextension/tessarine_file_system.h"
#include "platform/edition/application_version.h"
#include "platform/fskit/host.h"
#include "platform/thread/main_thread.h"

namespace {

// Goes to stdout with status 0 when help is asked for, and to stderr when the host reports wrong
// usage.
constexpr const char* kUsage =
    "usage: tessarinefs probe [-o OPTIONS] [-r] SOURCE [--source-fd N]\n"
    "       tessarinefs check [-o OPTIONS] [-r] [-f] SOURCE [--source-fd N]\n"
    "       tessarinefs mount [-o OPTIONS] [-r] SOURCE MOUNTPOINT [--ready-fd N] [--source-fd N]\n"
    "       tessarinefs probe [-o OPTIONS] --image FILE\n"
    "       tessarinefs mount [-o OPTIONS] [-r] --image FILE MOUNTPOINT [--ready-fd N]\n"
    "       tessarinefs --version\n"
    "--image serves FILE, a regular file, read-only as a disk.\n"
    "The host of the file-system layer: tessarine-mount starts it; people use tessarine-mount.\n";

}  // namespace

int main(int argc, char** argv) {
    // Recognised only as the sole argument; in any other combination the words go to runHost like
    // the rest.
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        // A string_view need not end in a zero byte, so the length is passed as the precision,
        // which printf expects as an int.
        std::printf("tessarinefs %.*s\n", int(tessarine::kApplicationVersion.size()),
                    tessarine::kApplicationVersion.data());
        return 0;
    }
    // Without TZ the C library checks /etc/localtime on every local-time
    // conversion, and the engine converts each entry's times: name the zone
    // file once (before any thread starts) so it is read once.
    if (!std::getenv("TZ")) setenv("TZ", ":/etc/localtime", 0);
    // Must run on this thread before any volume work: the metadata block source asks
    // MainThread::isCurrent and refuses its transfers there with EDEADLK.
    tessarine::MainThread::registerCurrent();
    tessarine::fskit::HostEnvironment environment;
    // Each call builds a new set of services, so two file systems made here do not share a
    // registry port.
    environment.makeFileSystem = [] {
        tessarine::fsextension::FileSystemServices services;
        services.registry = tessarine::makeKeychainRegistryPort();
        // The opener takes a share of the registry port, so the registry must be assigned first;
        // the other way round it would be given a null pointer.
        services.handedOver = tessarine::fsextension::makeHandedOverVolumeOpener(services.registry);
        services.loadCloudMountDescriptor = [](const tessarine::Uuid& mountID) {
            return tessarine::loadCloudMountDescriptor(mountID);
        };
        // Every backing gets its own HTTP client, with the timeouts the reader class declares. The
        // service settings are loaded at each call, not once at start-up.
        services.makeCloudBacking = [](const tessarine::CloudMountDescriptor& descriptor,
                                       bool forMount) -> std::shared_ptr<tessarine::fsextension::CloudReadBacking> {
            using Reader = tessarine::CloudProviderRandomAccessReader;
            return tessarine::fsextension::makeCloudMountBacking(
                descriptor, forMount,
                tessarine::makeCloudHTTPClient(
                    {.requestTimeout = Reader::kRequestTimeout, .resourceTimeout = Reader::kResourceTimeout}),
                tessarine::loadCloudServiceSettings());
        };
        // Stored without a wrapper: it answers none for a URL that is not a cloud volume URL,
        // before any descriptor is loaded.
        services.cloudNamespace = tessarine::loadCloudNamespaceOfURL;
        services.makeCloudNamespaceVolume = [](const tessarine::CloudNamespaceDescriptor& descriptor) {
            return tessarine::fsextension::CloudNamespaceVolume::make(
                descriptor, tessarine::loadCloudServiceSettings(),
                tessarine::CloudFileProviderIdentityCodec::encodeItemIdentifier);
        };
        return std::make_shared<tessarine::fsextension::TessarineFileSystem>(std::move(services));
    };
    // The program name is dropped, so the host sees the subcommand first.
    std::vector<std::string> arguments(argv + 1, argv + argc);
    // The lock figures below are read after this returns, so they cover the host's run.
    int status = tessarine::fskit::runHost(arguments, environment);
    if (status == tessarine::fskit::kHostExitUsage) std::fputs(kUsage, stderr);
    // The null test has to come first, since a string_view cannot be built from a null pointer.
    // Only the exact value "1" turns the figures on.
    if (const char* wanted = std::getenv("TESSARINE_LOCK_STATS"); wanted && std::string_view(wanted) == "1") {
        auto print = [](const char* name, const tessarine::bridge::EngineLockStatistics& lock) {
            // The waits are kept in nanoseconds and shown in milliseconds: 2500000 prints as
            // 2.500. The casts make the counters match %llu whatever their own integer type is.
            std::fprintf(stderr, "tessarinefs: %s: %llu takes, %llu waited, %.3f ms waiting in all, longest %.3f ms\n",
                         name, static_cast<unsigned long long>(lock.acquisitions),
                         static_cast<unsigned long long>(lock.contended), double(lock.waitNanoseconds) / 1e6,
                         double(lock.longestWaitNanoseconds) / 1e6);
        };
        // Both session lines come from this one snapshot; the engine-wide figures are fetched
        // separately.
        const tessarine::SessionLockStatistics sessions = tessarine::sessionLockStatistics();
        print("sessions' lock, calls", sessions.calls);
        print("sessions' lock, reads", sessions.reads);
        print("engine-wide lock", tessarine::bridge::engineLockStatistics());
    }
    // The host's status is the exit status, whether or not usage or figures were printed.
    return status;
}
