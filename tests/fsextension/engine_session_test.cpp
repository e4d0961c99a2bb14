#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/interface/errors/storage_error.h"
#include "platform/random/random_uuid.h"
#include "registry/credential_envelope.h"
#include "sector/tvc_key_file_capability.h"
#include "tests/fsextension/extension_access.h"
#include "tests/fsextension/volume_harness.h"
#include "tests/support/wipe_observer.h"

namespace fsextension_test {
namespace {

using tessarine::StorageError;
using tessarine::fsextension::CloudSource;
using tessarine::fsextension::EngineOpenRequest;
using tessarine::fsextension::PathSource;
using tessarine::fsextension::VolumeSource;

std::vector<uint8_t> sessionBytes(std::string_view text) { return {text.begin(), text.end()}; }

class SilentCloud final : public tessarine::fsextension::CloudReadBacking {
public:
    std::optional<std::string> failure() const override { return std::nullopt; }
    std::optional<tessarine::CloudMountFailureCode> failureCode() const override { return std::nullopt; }
    uint64_t totalSize() const override { return 0; }
    void close() override {}
    void storeFailureRecord(const tessarine::CloudMountFailureRecord&) override {}
    void deleteMountRecords() override {}
};

// What one engine open was given.
struct SeenOpen {
    std::string password;
    bool keyOpen = false;
    std::vector<std::string> keyFileContents;
    size_t privateKeys = 0;
    bool cloud = false;
};

std::string contentsOf(int fd) {
    std::string out(256, '\0');
    ssize_t got = pread(fd, out.data(), out.size(), 0);
    out.resize(got > 0 ? size_t(got) : 0);
    return out;
}

// A volume over a recording engine and the fake registry.
struct SessionRig {
    explicit SessionRig(VolumeSource s = PathSource{"/storage.tvc"}, bool readOnly = false)
        : source(std::move(s)), readOnly(readOnly) {}

    void build(const std::vector<std::string>& options = {}) {
        volume = std::make_shared<TessarineVolume>(
            source, "V", FSUuid{id.bytes()}, readOnly, std::nullopt, registry, [this](const EngineOpenRequest& r) {
                SeenOpen seen;
                seen.password.assign(reinterpret_cast<const char*>(r.password.data()), r.password.size());
                seen.keyOpen = r.keyOpen;
                for (int fd : r.keyFileDescriptors) seen.keyFileContents.push_back(contentsOf(fd));
                seen.privateKeys = r.privateKeyDescriptors.size();
                seen.cloud = r.cloud != nullptr;
                opens.push_back(seen);
                if (failWith) throw StorageError::invalidPassword();
                return std::static_pointer_cast<tessarine::fsextension::VolumeSession>(session);
            });
        volume->setLogObserver([this](const std::string& line) { lines.push_back(line); });
        volume->applyVolumeOptions(options);
    }
    Result<ItemRef> activate() {
        return answer<ItemRef>([&](Reply<ItemRef> r) { volume->activate({}, r); });
    }
    bool logged(const std::string& text) const {
        for (auto& line : lines)
            if (line == text) return true;
        return false;
    }
    size_t count(const std::string& call) const {
        return size_t(std::count(registry->calls.begin(), registry->calls.end(), call));
    }

    VolumeSource source;
    bool readOnly;
    tessarine::Uuid id = tessarine::randomUuid();
    std::shared_ptr<FakeRegistryPort> registry = std::make_shared<FakeRegistryPort>();
    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
    bool failWith = false;
    std::vector<SeenOpen> opens;
    std::vector<std::string> lines;
    std::shared_ptr<TessarineVolume> volume;
};

// A key file on disk and its capability transfer.
struct KeyFile {
    KeyFile() {
        char pattern[] = "/tmp/tessarine-keyfile-XXXXXX";
        int fd = mkstemp(pattern);
        path = pattern;
        EXPECT_EQ(write(fd, "key material", 12), 12);
        close(fd);
        transfer = tessarine::TVCKeyFileCapability::fromSelectedPath(path).transferData();
    }
    ~KeyFile() { unlink(path.c_str()); }
    std::string path;
    std::vector<uint8_t> transfer;
};

// The password comes from the first source that has one: the mount option's
// token, the cloud mount token, the registration's password, its envelope.
TEST(VolumeEngineSession, PasswordSourcesInOrder) {
    KeyFile key;
    const tessarine::Uuid mountID = tessarine::randomUuid();
    struct Case {
        const char* label;
        bool option, cloud, registration, envelope;
        std::string expected;  // empty: no password at all
        bool registrationSpent;
    };
    const Case cases[] = {
        {"option first", true, true, true, false, "opt-pw", false},
        {"cloud token next", false, true, true, false, "cloud-pw", false},
        {"registration password", false, false, true, false, "reg-pw", true},
        {"registration envelope", false, false, false, true, "env-pw", true},
        {"nothing on a path", false, false, false, false, "", false},
        {"nothing on a cloud storage", false, true, false, false, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        bool cloudSource = c.cloud;
        SessionRig rig(cloudSource ? VolumeSource(CloudSource{std::make_shared<SilentCloud>(), FSUuid{mountID.bytes()}})
                                   : VolumeSource(PathSource{"/storage.tvc"}));
        const std::string account = rig.id.text();
        if (c.option) rig.registry->mountTokens["tok"] = "opt-pw";
        if (c.cloud && c.expected == "cloud-pw") rig.registry->mountTokens[mountID.text()] = "cloud-pw";
        if (c.cloud && c.option) rig.registry->mountTokens[mountID.text()] = "cloud-pw";
        if (c.registration) rig.registry->registrations[account] = {"Vault", "reg-pw", std::nullopt, std::nullopt};
        if (c.envelope) {
            const std::string token = tessarine::randomUuid().text();
            rig.registry->registrations[account] = {"Vault", "", token, 1};
            const std::vector<std::vector<uint8_t>> keyFiles{key.transfer};
            rig.registry->fileCredentials[token] = tessarine::SectorProbeCredentialEnvelope::encodeCredentials(
                sessionBytes("env-pw"), keyFiles, std::nullopt);
        }
        rig.build(c.option ? std::vector<std::string>{"-o", "token=tok"} : std::vector<std::string>{});
        auto activated = rig.activate();
        if (c.expected.empty()) {
            ASSERT_FALSE(activated.ok());
            EXPECT_TRUE(activated.error().isPOSIX(EACCES));
            EXPECT_TRUE(rig.opens.empty());
            // The volume's identifier, never the cloud mount's.
            EXPECT_TRUE(rig.logged("no password available (no mount option and no registration for " + account + ")"));
            continue;
        }
        ASSERT_TRUE(activated.ok()) << activated.error().message;
        ASSERT_EQ(rig.opens.size(), 1u);
        EXPECT_EQ(rig.opens[0].password, c.expected);
        EXPECT_EQ(rig.opens[0].keyOpen, c.envelope);
        EXPECT_EQ(rig.opens[0].cloud, cloudSource);
        if (c.envelope) {
            EXPECT_EQ(rig.opens[0].keyFileContents, std::vector<std::string>{"key material"});
        }
        EXPECT_FALSE(TessarineVolumeAccess::hasPendingPassword(*rig.volume));
        EXPECT_EQ(rig.registry->registrations.count(account), c.registrationSpent ? 0u : size_t(c.registration));
        EXPECT_TRUE(rig.registry->fileCredentials.empty());
        EXPECT_EQ(rig.logged("password taken from the cloud mount token " + mountID.text()), c.expected == "cloud-pw");
        EXPECT_EQ(rig.logged("password taken from the app's registration for " + account), c.expected == "reg-pw");
        EXPECT_EQ(rig.count("removeCloudMountFailure"), size_t(cloudSource));
        // The option's token and a cloud token are spent only when they were asked for.
        EXPECT_EQ(rig.registry->mountTokens.count(mountID.text()), size_t(c.cloud && c.option));
    }
}

// One-time material is spent at the first attempt; the password waits in the
// volume for the next one, and the registration stays until an open succeeds.
TEST(VolumeEngineSession, FailedOpenKeepsThePasswordAndTheRegistration) {
    for (bool viaToken : {true, false}) {
        SCOPED_TRACE(viaToken ? "token" : "registration");
        SessionRig rig;
        const std::string account = rig.id.text();
        rig.registry->registrations[account] = {"Vault", viaToken ? "unused" : "wrong", std::nullopt, std::nullopt};
        if (viaToken) rig.registry->mountTokens["tok"] = "wrong";
        rig.build(viaToken ? std::vector<std::string>{"-o", "token=tok"} : std::vector<std::string>{});
        EXPECT_TRUE(rig.registry->mountTokens.empty());
        rig.failWith = true;
        auto first = rig.activate();
        ASSERT_FALSE(first.ok());
        EXPECT_EQ(first.error(), FSError::bridging(StorageError::invalidPassword().posixError()));
        EXPECT_TRUE(TessarineVolumeAccess::hasPendingPassword(*rig.volume));
        EXPECT_EQ(rig.registry->registrations.count(account), 1u);
        EXPECT_EQ(rig.volume->currentSession(), nullptr);

        rig.failWith = false;
        ASSERT_TRUE(rig.activate().ok());
        ASSERT_EQ(rig.opens.size(), 2u);
        EXPECT_EQ(rig.opens[1].password, "wrong");
        // The retry asked the store nothing.
        EXPECT_EQ(rig.count("loadContainerRegistration"), viaToken ? 0u : 1u);
        EXPECT_FALSE(TessarineVolumeAccess::hasPendingPassword(*rig.volume));
        EXPECT_EQ(rig.registry->registrations.count(account), viaToken ? 1u : 0u);

        // A second open finds the session and does nothing.
        size_t lines = rig.lines.size();
        ASSERT_TRUE(rig.activate().ok());
        EXPECT_EQ(rig.opens.size(), 2u);
        for (size_t i = lines; i < rig.lines.size(); ++i)
            EXPECT_EQ(rig.lines[i].find("engine session"), std::string::npos);
    }
}

TEST(VolumeEngineSession, PasswordHoldingUPlus0000IsRefusedNotCut) {
    SessionRig rig;
    rig.registry->mountTokens["tok"] = std::string("ab\0cd", 5);
    rig.build({"-o", "token=tok"});
    auto activated = rig.activate();
    ASSERT_FALSE(activated.ok());
    EXPECT_TRUE(activated.error().isPOSIX(EINVAL));
    EXPECT_TRUE(rig.opens.empty());
}

// Every envelope is checked before anything opens and erased on every path.
// A key-block backup is refused: the registry's decoders answer EINVAL for it
// in a kind-3 request, before the volume's ENOTSUP check.
TEST(VolumeEngineSession, CredentialEnvelopes) {
    using namespace tessarine::SectorProbeCredentialEnvelope;
    KeyFile key, privateKey;
    const std::vector<std::vector<uint8_t>> keyFiles{key.transfer};
    const std::vector<std::vector<uint8_t>> privateKeys{privateKey.transfer};
    const std::vector<uint8_t> backup(32, 9);
    std::vector<uint8_t> kind5 = sessionBytes("TVMTVC");
    kind5.insert(kind5.end(), {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    struct Case {
        const char* label;
        std::vector<uint8_t> blob;
        bool readOnly;
        int expected;  // 0: opens
    };
    const Case cases[] = {
        {"seven bytes", sessionBytes("TVMTVC\x03"), false, EINVAL},
        {"kind 5", kind5, false, ENOTSUP},
        {"legacy kind 4 asked as kind 3", encodeCredentials(sessionBytes("pw"), keyFiles, backup), false, EINVAL},
        // The registry's decoders refuse a header backup in a kind-3 request
        // before the volume's own refusal could see it.
        {"key-block backup, legacy", encodeCredentials(sessionBytes("pw"), keyFiles, backup), true, EINVAL},
        {"key-block backup, current", encodeCertificateCredentials(sessionBytes("pw"), keyFiles, privateKeys, backup),
         true, EINVAL},
        {"current layout", encodeCertificateCredentials(sessionBytes("pw"), keyFiles, privateKeys, std::nullopt), false,
         0},
    };
    std::optional<tessarine::ScopedWipeObserver> erased(std::in_place);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SessionRig rig(PathSource{"/storage.tvc"}, c.readOnly);
        const std::string account = rig.id.text();
        const std::string token = tessarine::randomUuid().text();
        rig.registry->registrations[account] = {"Vault", "", token, 1};
        rig.registry->fileCredentials[token] = c.blob;
        erased->clear();
        rig.build();
        auto activated = rig.activate();
        const auto envelopes = erased->wipes(c.blob.size());
        EXPECT_EQ(envelopes.size(), 1u);
        for (const auto& envelope : envelopes) EXPECT_TRUE(envelope.zeroed);
        EXPECT_TRUE(rig.registry->fileCredentials.empty());
        EXPECT_FALSE(TessarineVolumeAccess::hasPendingPassword(*rig.volume));
        if (c.expected) {
            ASSERT_FALSE(activated.ok());
            EXPECT_TRUE(activated.error().isPOSIX(c.expected)) << activated.error().summary();
            EXPECT_TRUE(rig.opens.empty());
            EXPECT_EQ(rig.registry->registrations.count(account), 1u);
        } else {
            ASSERT_TRUE(activated.ok()) << activated.error().message;
            ASSERT_EQ(rig.opens.size(), 1u);
            EXPECT_TRUE(rig.opens[0].keyOpen);
            EXPECT_EQ(rig.opens[0].password, "pw");
            EXPECT_EQ(rig.opens[0].privateKeys, 1u);
            EXPECT_EQ(rig.registry->registrations.count(account), 0u);
        }
    }
    erased.reset();

    // A registration of another form is stale; a cloud storage takes no envelope.
    SessionRig stale;
    stale.registry->registrations[stale.id.text()] = {"Vault", "", tessarine::randomUuid().text(), 2};
    stale.build();
    auto refused = stale.activate();
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().isPOSIX(ESTALE));

    SessionRig cloud(CloudSource{std::make_shared<SilentCloud>(), FSUuid{}});
    const std::string token = tessarine::randomUuid().text();
    cloud.registry->registrations[cloud.id.text()] = {"Vault", "", token, 1};
    cloud.registry->fileCredentials[token] = encodeCredentials(sessionBytes("pw"), keyFiles, std::nullopt);
    cloud.build();
    auto cloudRefused = cloud.activate();
    ASSERT_FALSE(cloudRefused.ok());
    EXPECT_TRUE(cloudRefused.error().isPOSIX(ENOTSUP));
}

// An unreadable registration counts as none; a store failure other than a
// missing item is logged by its status alone.
TEST(VolumeEngineSession, UnreadableRegistrationIsNoneAndLogged) {
    for (int32_t status : {KeychainError::interactionNotAllowed, KeychainError::itemNotFound}) {
        SessionRig rig;
        rig.registry->registrations[rig.id.text()] = {"Vault", "secret-pw", std::nullopt, std::nullopt};
        rig.registry->registrationReadFailure = status;
        rig.build();
        auto activated = rig.activate();
        ASSERT_FALSE(activated.ok());
        EXPECT_TRUE(activated.error().isPOSIX(EACCES));
        EXPECT_EQ(rig.logged("container registration unreadable: keychain status " + std::to_string(status)),
                  status != KeychainError::itemNotFound);
        for (auto& line : rig.lines) EXPECT_EQ(line.find("secret-pw"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace fsextension_test
