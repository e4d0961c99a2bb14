#include "guard/protocol/status_records.h"

#include <array>
#include <string_view>

#include "guard/protocol/guard_json.h"

namespace tessarine {
namespace {

using namespace guardjson;

constexpr std::array<std::string_view, 8> kReadinessValues = {
    "preferencesUnavailable", "policyNotApplied", "disabled",       "needsFullDiskAccess",
    "esUnavailable",          "limitedPrototype", "preparingIndex", "working"};

}  // namespace

const char* rawValue(StorageGuardReadiness readiness) noexcept { return kReadinessValues[size_t(readiness)].data(); }

OrderedJson encodeJSON(const StorageGuardStatus& status) {
    OrderedJson object = OrderedJson::object();
    object["instance"] = status.instance.text();
    object["revision"] = status.revision;
    if (status.desiredEnabled) object["desiredEnabled"] = *status.desiredEnabled;
    if (status.appliedEnabled) object["appliedEnabled"] = *status.appliedEnabled;
    object["esConnected"] = status.backendConnected;
    object["subscriptionsVerified"] = status.subscriptionsVerified;
    object["productionPolicyInstalled"] = status.productionPolicyInstalled;
    object["directoryIndexReady"] = status.directoryIndexReady;
    object["readiness"] = rawValue(status.readiness);
    object["openStorageProtectionAlwaysOn"] = status.openStorageProtectionAlwaysOn;
    object["diagnosticReplyLossSupported"] = status.diagnosticReplyLossSupported;
    object["managedFileOperationsSupported"] = status.managedFileOperationsSupported;
    object["serviceMakesOperationCalls"] = status.serviceMakesOperationCalls;
    object["exfatCreationOwnershipSupported"] = status.exfatCreationOwnershipSupported;
    object["exfatCleanupDiagnosticsSupported"] = status.exfatCleanupDiagnosticsSupported;
    object["readerOpenProtectionSupported"] = status.readerOpenProtectionSupported;
    return object;
}

void decodeJSON(const Json& object, StorageGuardStatus& status) {
    requireObject(object, "status");
    status.instance = uuidField(object, "instance");
    status.revision = integerField<uint64_t>(object, "revision");
    status.desiredEnabled = optionalFlagField(object, "desiredEnabled");
    status.appliedEnabled = optionalFlagField(object, "appliedEnabled");
    status.backendConnected = flagField(object, "esConnected");
    status.subscriptionsVerified = flagField(object, "subscriptionsVerified");
    status.productionPolicyInstalled = flagField(object, "productionPolicyInstalled");
    status.directoryIndexReady = flagField(object, "directoryIndexReady");
    status.readiness = enumField<StorageGuardReadiness>(object, "readiness", kReadinessValues);
    status.openStorageProtectionAlwaysOn = defaultFalseFlagField(object, "openStorageProtectionAlwaysOn");
    status.diagnosticReplyLossSupported = defaultFalseFlagField(object, "diagnosticReplyLossSupported");
    status.managedFileOperationsSupported = defaultFalseFlagField(object, "managedFileOperationsSupported");
    status.serviceMakesOperationCalls = defaultFalseFlagField(object, "serviceMakesOperationCalls");
    status.exfatCreationOwnershipSupported = defaultFalseFlagField(object, "exfatCreationOwnershipSupported");
    status.exfatCleanupDiagnosticsSupported = defaultFalseFlagField(object, "exfatCleanupDiagnosticsSupported");
    status.readerOpenProtectionSupported = defaultFalseFlagField(object, "readerOpenProtectionSupported");
}

OrderedJson encodeJSON(const StorageGuardNodeID& node) {
    OrderedJson object = OrderedJson::object();
    object["device"] = node.device;
    object["inode"] = node.inode;
    object["birthSeconds"] = node.birthSeconds;
    object["birthNanoseconds"] = node.birthNanoseconds;
    return object;
}

void decodeJSON(const Json& object, StorageGuardNodeID& node) {
    requireObject(object, "node");
    node.device = integerField<uint64_t>(object, "device");
    node.inode = integerField<uint64_t>(object, "inode");
    node.birthSeconds = integerField<int64_t>(object, "birthSeconds");
    node.birthNanoseconds = integerField<int64_t>(object, "birthNanoseconds");
}

bool StorageGuardStatus::openStorageProtectionReady() const noexcept {
    return openStorageProtectionAlwaysOn && desiredEnabled.has_value() &&
           (readiness == StorageGuardReadiness::working || readiness == StorageGuardReadiness::disabled) &&
           backendConnected && subscriptionsVerified && productionPolicyInstalled && directoryIndexReady;
}

}  // namespace tessarine
