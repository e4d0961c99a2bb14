// OpenSSL, the oracle of many suites here, loads its default provider by
// itself only until someone loads a provider by hand. A suite that loads and
// unloads providers would leave the suites after it without one, so the
// default provider is held for the whole run.
#include <gtest/gtest.h>
#include <openssl/provider.h>

namespace {

class OpensslDefaultProvider : public ::testing::Environment {
public:
    void SetUp() override { provider_ = OSSL_PROVIDER_load(nullptr, "default"); }
    void TearDown() override {
        if (provider_) OSSL_PROVIDER_unload(provider_);
        provider_ = nullptr;
    }

private:
    OSSL_PROVIDER* provider_ = nullptr;
};

[[maybe_unused]] ::testing::Environment* const kRegistered =
    ::testing::AddGlobalTestEnvironment(new OpensslDefaultProvider);

}  // namespace
