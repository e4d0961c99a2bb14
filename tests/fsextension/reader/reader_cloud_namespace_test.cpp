// The shipped edition meets a cloud volume URL whose descriptor and
// credential are stored: it neither recognises nor loads it, and the
// provider is never asked.

#include <gtest/gtest.h>

#include "cloudcore/records/cloud_credential_records.h"
#include "engine/interface/policy/storage_build_policy_error.h"
#include "fsextension/cloud/cloud_namespace_volume.h"
#include "fsextension/cloud/cloud_resource_url.h"
#include "platform/keychain/keychain_json.h"
#include "tests/cloudcore/records/records_test_support.h"
#include "tests/fsextension/extension_access.h"
#include "tests/fsextension/fake_registry.h"
#include "tests/fsextension/module_rig.h"
#include "tests/support/cloud/fake_cloud_provider.h"
#include "tests/support/private_runtime_directory.h"

namespace fsextension_test {
namespace {

// Every record and service a working cloud mount would use is put in place first, so the refusal
// can come only from the edition itself.
TEST(ReaderCloudNamespace, ACloudVolumeURLIsNeitherRecognisedNorLoadedAndNoRequestIsMade) {
    tessarine::testing::TmpfsRecordsKeychain keychain;
    tessarine::testing::PrivateRuntimeDirectory runtime;
    tessarine::testing::FakeCloudProvider fake(tessarine::CloudProviderKind::googleDrive);
    fake.addAccessToken("OLD");
    fake.addChildren("root", {fake.child("f1", "one", false)});
    const tessarine::Uuid volumeID = *tessarine::Uuid::parse("1B2C3D4E-5F60-4172-8394-A5B6C7D8E9F0");
    // Filed under the same UUID text that ends the URL below, which is how the lookup finds it.
    tessarine::writeKeychainJSON(tessarine::kCloudVolumeService, volumeID.text(),
                                 tessarine::cloudNamespaceDescriptorJSON(
                                     {1, volumeID, tessarine::CloudProviderKind::googleDrive, "acct", "My Drive"}));
    // The stored access token is the one the fake provider was given, so a missing or wrong token
    // cannot explain an absence of requests.
    tessarine::storeCloudCredential(tessarine::CloudProviderKind::googleDrive, "acct", {"OLD", "r1", std::nullopt});
    const std::string url = "tessarine-cloud-volume://mount/" + volumeID.text();
    // Guards the test's premise: if the descriptor could not be found, the checks below would pass
    // for the wrong reason.
    ASSERT_TRUE(tessarine::loadCloudNamespaceOfURL(url));

    FileSystemServices services;
    services.registry = std::make_shared<FakeRegistryPort>();
    services.cloudNamespace = tessarine::loadCloudNamespaceOfURL;
    // Builds a real cloud volume aimed at the fake's settings, so any request it made would be
    // recorded there.
    services.makeCloudNamespaceVolume = [settings = fake.settings()](const tessarine::CloudNamespaceDescriptor& d) {
        return tessarine::fsextension::CloudNamespaceVolume::make(d, settings, {});
    };
    auto module = std::make_shared<TessarineFileSystem>(std::move(services));
    auto resource = std::make_shared<GenericURLResource>(url);
    auto probed = answer<ProbeResult>([&](Reply<ProbeResult> r) { module->probeResource(resource, r); });
    ASSERT_TRUE(probed.ok());
    // The probe itself succeeds; the refusal is its answer, not an error.
    EXPECT_EQ(probed.value().kind, ProbeResult::Kind::notRecognized);
    auto loaded = answer<VolumeRef>([&](Reply<VolumeRef> r) { module->loadResource(resource, {}, r); });
    ASSERT_FALSE(loaded.ok());
    // The load, unlike the probe, fails, and names the policy as the cause.
    EXPECT_EQ(loaded.error(), FSError::bridging(tessarine::StorageBuildPolicyError(
                                  tessarine::StorageBuildPolicyError::Kind::networkStorageUnavailable)));
    // Checked last, so it covers both the probe and the load.
    EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace fsextension_test
