// tessarine-mount --mount with what the mount window takes besides the
// password: a private key in a PKCS #12 file that openssl made, and a key
// file, over a real protection service and the real tessarinefs.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/app/shell/end_to_end/mount_end_to_end_fixture.h"
#include "tests/support/pkcs12_key_files.h"

namespace tessarine {
namespace {

// The PKCS #12 file's password, given as the mount's password; the
// container's own password ("pw") is never typed.
constexpr const char* kKeyPassword = "key secret";
constexpr const char* kIncorrect = "error: The password for \u201cKeyed\u201d is incorrect.";

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

class KeyMountEndToEnd : public MountEndToEnd {
protected:
    void SetUp() override {
        MountEndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        keys = std::make_unique<testing::Pkcs12KeyFiles>(std::initializer_list<const char*>{"user", "stranger"},
                                                         kKeyPassword);
        if (!keys->made()) GTEST_SKIP() << "the openssl command could not make the keys";
        std::vector<uint8_t> damaged = keys->read("user.p12");
        for (size_t at = damaged.size() / 2; at < damaged.size() / 2 + 64 && at < damaged.size(); ++at)
            damaged[at] ^= 0xA5;
        writeBytes(keys->file("damaged.p12"), damaged);
        path = storage("Keyed.tvc");
        container = fsextension_test::makeWrappedImage(fsextension_test::Image::fat32, work.path, work.tree, path, {},
                                                       keys->read("user.cer"));
        ASSERT_TRUE(container);
    }

    // A failed mount leaves nothing mounted, no host, and nothing in the store.
    void expectRefused(const std::vector<std::string>& arguments, const std::string& password,
                       const std::string& text) {
        const testing::ChildRun run = testing::runChild(TESSARINE_MOUNT_EXE, arguments, childOptions(password));
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.standardOutput.find(text), std::string::npos) << run.standardOutput << run.standardError;
        expectNothingLeftOf(path);
        EXPECT_TRUE(store.items().empty()) << joined(store.items());
    }

    std::unique_ptr<testing::Pkcs12KeyFiles> keys;
    std::string path;
    std::unique_ptr<testing::PlaintextContainer> container;
};

TEST_F(KeyMountEndToEnd, ThePrivateKeyMountsTheStorageAndItReadsExact) {
    const std::string point =
        mount(path, childOptions(kKeyPassword), nullptr, {"--private-key", keys->file("user.p12")});
    ASSERT_FALSE(point.empty());
    std::string differences;
    EXPECT_EQ(testing::runProgram({"diff", "-r", point, work.tree}, &differences), 0) << differences;
    EXPECT_TRUE(store.items().empty()) << joined(store.items());
    const testing::ChildRun eject = command({"--eject", path});
    EXPECT_EQ(eject.status, 0) << eject.standardOutput << eject.standardError;
    expectNothingLeftOf(path);
}

// The engine cannot tell another user's key from a PKCS #12 file it cannot
// read, and says either as it says a wrong password; a file that is not
// there is refused before the password is asked for, naming it.
TEST_F(KeyMountEndToEnd, AnotherKeyADamagedKeyAndAMissingOneMountNothing) {
    const std::string missing = keys->file("absent.p12");
    struct Case {
        std::string key;
        std::string text;
    };
    const Case cases[] = {
        {keys->file("stranger.p12"), kIncorrect},
        {keys->file("damaged.p12"), kIncorrect},
        {missing, "error: \u201c" + missing + "\u201d cannot be used as a private key: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        expectRefused({"--mount", path, "--private-key", c.key}, kKeyPassword, c.text);
    }
    // Without its key the PKCS #12 file's password opens nothing.
    expectRefused({"--mount", path}, kKeyPassword, kIncorrect);
}

TEST_F(KeyMountEndToEnd, AKeyFileMountsWithThePasswordAndIsNeeded) {
    const std::string keyFile = work.path + "/storage.key";
    writeBytes(keyFile, {'k', 'e', 'y', ' ', 'f', 'i', 'l', 'e', '\n'});
    const std::string keyed = storage("KeyFile.tvc");
    auto withKeyFile = fsextension_test::makeWrappedImage(fsextension_test::Image::fat32, work.path, work.tree, keyed,
                                                          {}, {}, keyFile);
    ASSERT_TRUE(withKeyFile);
    const std::string point = mount(keyed, childOptions("pw"), nullptr, {"--key-file", keyFile});
    ASSERT_FALSE(point.empty());
    std::string differences;
    EXPECT_EQ(testing::runProgram({"diff", "-r", point, work.tree}, &differences), 0) << differences;
    const testing::ChildRun eject = command({"--eject", keyed});
    EXPECT_EQ(eject.status, 0) << eject.standardOutput << eject.standardError;
    expectNothingLeftOf(keyed);

    const testing::ChildRun without = command({"--mount", keyed}, "pw");
    EXPECT_EQ(without.status, 1);
    EXPECT_NE(without.standardOutput.find("error: The password for \u201cKeyFile\u201d is incorrect."),
              std::string::npos)
        << without.standardOutput << without.standardError;
    expectNothingLeftOf(keyed);
}

}  // namespace
}  // namespace tessarine
