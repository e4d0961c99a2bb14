#include "app/volumes/system/cloud_mount_keychain.h"

#include "app/records/record_items.h"
#include "app/volumes/cloud_mount_records.h"
#include "cloudcore/cloud_json_records.h"
#include "registry/hand_over_services.h"

namespace tessarine {

nlohmann::json cloudMountDescriptorJSON(const CloudMountDescriptor& descriptor) {
    return {{"version", descriptor.version},
            {"mountID", descriptor.mountID.text()},
            {"locator", cloudLocatorJSON(descriptor.locator)},
            {"createdAt", descriptor.createdAt}};
}

void storeCloudMountDescriptor(const CloudMountDescriptor& descriptor) {
    const std::string json = cloudMountDescriptorJSON(descriptor).dump();
    records::writeItem(kCloudMountService, descriptor.mountID.text(), records::bytesOf(json));
}

void removeCloudMountDescriptor(const Uuid& mountID) { records::removeItems(kCloudMountService, mountID.text()); }

void removeCloudMountFailure(const Uuid& mountID) { records::removeItems(kCloudMountFailureService, mountID.text()); }

void removeMountToken(std::string_view account) { records::removeItems(handover::kMountTokenService, account); }

std::shared_ptr<const CloudMountFailureRecord> decodeCloudMountFailure(std::string_view json, const Uuid& mountID) {
    const nlohmann::json value = nlohmann::json::parse(json, nullptr, false);
    if (!value.is_object()) return nullptr;
    try {
        auto record = std::make_shared<CloudMountFailureRecord>();
        record->version = value.at("version").get<int64_t>();
        const std::optional<Uuid> id = Uuid::parse(value.at("mountID").get<std::string>());
        if (!id) return nullptr;
        record->mountID = *id;
        record->code = value.at("code").get<std::string>();
        record->message = value.at("message").get<std::string>();
        record->createdAt = value.at("createdAt").get<double>();
        if (record->version != 1 || !(record->mountID == mountID)) return nullptr;
        return record;
    } catch (const nlohmann::json::exception&) {
        return nullptr;
    }
}

std::shared_ptr<const CloudMountFailureRecord> loadCloudMountFailure(const Uuid& mountID) {
    KeychainResult<KeychainData> item = KeychainBackend::shared().perform(
        [&](KeychainItems& items) { return items.read(kCloudMountFailureService, mountID.text()); });
    if (!item) return nullptr;
    const KeychainData& data = item.value();
    return decodeCloudMountFailure(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), mountID);
}

}  // namespace tessarine
