#pragma once

// A provider client whose every operation is unavailable; tests override the
// few they script.

#include "cloudcore/cloud_provider_api.h"

namespace tessarine::testing {

class UnavailableCloudClient : public CloudProviderAPI {
public:
    CloudProviderKind provider() const noexcept override { return CloudProviderKind::box; }
    CloudProviderItemPage cloudItems(const std::string&, const std::optional<std::string>&, std::stop_token) override {
        throwCloudOperationUnavailable();
    }
    CloudBytes cloudRead(const std::string&, const std::string&, uint64_t, uint64_t, uint64_t,
                         std::stop_token) override {
        throwCloudOperationUnavailable();
    }
    void cloudDownload(const std::string&, const std::string&, uint64_t, const std::filesystem::path&,
                       const CloudProgress&, const std::optional<CloudRegisterTask>&, std::stop_token) override {
        throwCloudOperationUnavailable();
    }
    CloudProviderItem createFolder(const std::string&, const std::string&, const std::string&,
                                   std::stop_token) override {
        throwCloudOperationUnavailable();
    }
    CloudProviderItem uploadFile(const std::filesystem::path&, const std::string&, const std::string&,
                                 CloudConflictPolicy, const std::string&, const std::optional<CloudDate>&,
                                 const CloudProgress&, std::stop_token) override {
        throwCloudOperationUnavailable();
    }
    CloudProviderItem copyItem(const CloudItemReference&, const std::string&, const std::string&, CloudConflictPolicy,
                               std::stop_token) override {
        throwCloudOperationUnavailable();
    }
    CloudProviderItem moveItem(const CloudItemReference&, const std::optional<std::string>&,
                               const std::optional<std::string>&, std::stop_token) override {
        throwCloudOperationUnavailable();
    }
    void deleteItem(const CloudItemReference&, std::stop_token) override { throwCloudOperationUnavailable(); }
    void close() override {}
};

}  // namespace tessarine::testing
