/*
 * Forwards each platform call to the closure of the same name and hands its result back unchanged.
 * The test fills the scripts, passes them in, and the platform keeps its own copy for life. What
 * the domain asked for is seen through whatever the closures capture.
 */
#pragma once

// The cloud domain's platform over closures a test sets before it makes the
// domain: ScriptedCloudDomainPlatform over CloudDomainScripts. A member the
// test leaves empty throws when the domain asks it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/cloud/domain/cloud_domain.h"

namespace tessarine::testing {

struct CloudDomainScripts {
    // A plain value, unlike the closures: it is fixed once the platform is made, and false unless
    // the test sets it.
    bool installed = false;
    std::function<std::vector<LegacyCloudNamespaceMount>()> namespaceMounts;
    // Returning nullopt is an answer the domain receives; leaving the closure itself empty makes
    // the call throw std::bad_function_call.
    std::function<std::optional<CloudNamespaceDescriptor>(const Uuid& volumeID)> loadDescriptor;
    std::function<void(const CloudNamespaceDescriptor& descriptor)> storeDescriptor;
    std::function<void(const Uuid& volumeID)> removeDescriptor;
    std::function<std::vector<CloudAccountRecord>()> connectedAccounts;
    std::function<Uuid()> newVolumeID;
    std::function<std::string(const std::string& url, const std::string& folderName)> mount;
    std::function<std::optional<std::string>(const std::string& path)> itemIdentifier;
    std::function<void(const std::string& path)> evict;
    std::function<void(const std::string& path)> show;
};

class ScriptedCloudDomainPlatform final : public CloudDomainPlatform {
public:
    // Changing the caller's scripts afterwards has no effect here; a closure that must answer
    // differently later has to capture shared state by reference or pointer.
    explicit ScriptedCloudDomainPlatform(CloudDomainScripts scripts) : s_(std::move(scripts)) {}

    bool installed() const override { return s_.installed; }
    std::vector<LegacyCloudNamespaceMount> namespaceMounts() const override { return s_.namespaceMounts(); }
    std::optional<CloudNamespaceDescriptor> loadDescriptor(const Uuid& volumeID) const override {
        return s_.loadDescriptor(volumeID);
    }
    // The method is const, yet the closure may still change what it captured by reference, which
    // lets a test keep stored descriptors in a map of its own.
    void storeDescriptor(const CloudNamespaceDescriptor& descriptor) const override { s_.storeDescriptor(descriptor); }
    void removeDescriptor(const Uuid& volumeID) const override { s_.removeDescriptor(volumeID); }
    std::vector<CloudAccountRecord> connectedAccounts() const override { return s_.connectedAccounts(); }
    Uuid newVolumeID() const override { return s_.newVolumeID(); }
    std::string mount(const std::string& url, const std::string& folderName) const override {
        return s_.mount(url, folderName);
    }
    std::optional<std::string> itemIdentifier(const std::string& path) const override {
        return s_.itemIdentifier(path);
    }
    void evict(const std::string& path) const override { s_.evict(path); }
    void show(const std::string& path) const override { s_.show(path); }

private:
    CloudDomainScripts s_;
};

}  // namespace tessarine::testing
