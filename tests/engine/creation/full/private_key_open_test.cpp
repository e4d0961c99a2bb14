// A container whose only other key slot is a public key opens with the
// private key as a PKCS #12 file, through every open above the engine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>
#include <vector>

#include "engine/container/api/storage_api.h"
#include "engine/creation/tvc_storage_creation_options.h"
#include "engine/interface/errors/storage_error.h"
#include "engine/session/storage_session.h"
#include "tests/engine/creation/full/creation_fixture.h"
#include "tests/support/pkcs12_key_files.h"

namespace tessarine {
namespace {

using creation_test::ShmFolder;

// The PKCS #12 file is opened with the text typed as the password, which is
// not the container's password: only the key slot can accept it.
constexpr std::string_view kContainerPassword = "container secret";
constexpr std::string_view kKeyPassword = "key secret";
const std::vector<uint8_t> kContents = {'p', 'u', 'b', 'l', 'i', 'c', ' ', 'k', 'e', 'y', '\n'};

std::span<const uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

class Descriptor {
public:
    explicit Descriptor(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The key files, and a PKCS #12 file damaged in its middle.
class KeyFiles : public testing::Pkcs12KeyFiles {
public:
    KeyFiles() : Pkcs12KeyFiles({"user", "stranger"}, std::string(kKeyPassword)) {
        if (!made()) return;
        std::vector<uint8_t> damaged = read("user.p12");
        for (size_t at = damaged.size() / 2; at < damaged.size() / 2 + 64 && at < damaged.size(); ++at)
            damaged[at] ^= 0xA5;
        creation_test::writeWhole(file("damaged.p12"), damaged);
    }
};

class PrivateKeyOpen : public ::testing::Test {
protected:
    void SetUp() override {
        if (!keys_.made()) GTEST_SKIP() << "the openssl command could not make the keys";
        path_ = folder_.file("public-key.tvc");
        TVCStorageCreationOptions options(0xF0, uint32_t(TVCStorageCreationMode::xts), 8, 256, false, "", {});
        Descriptor certificate(keys_.file("user.cer"));
        ASSERT_GE(certificate.get(), 0);
        auto session = StorageSession::create(path_, bytesOf(kContainerPassword), 8ull << 20, options, {},
                                              {certificate.get()}, nullptr, false, nullptr);
        ASSERT_TRUE(session);
        session->writeFile("/note.txt", kContents);
        session->close();
    }

    StorageSession::KeyCredentials credentials(const Descriptor& key) const {
        StorageSession::KeyCredentials result;
        result.password = bytesOf(kKeyPassword);
        result.privateKeyDescriptors = {key.get()};
        return result;
    }

    // The engine's answer to the file open with one private key; an opened
    // storage reads through the container's descriptor while it is open.
    TVMTVCResult fileOpen(const Descriptor& container, const std::string& keyName, int32_t* handle) const {
        Descriptor key(keys_.file(keyName));
        const int32_t keys[] = {key.get()};
        return tvm_tvc_file_open_private_keys(container.get(), 1, bytesOf(kKeyPassword).data(), kKeyPassword.size(),
                                              nullptr, 0, keys, 1, nullptr, handle);
    }

    ShmFolder folder_;
    KeyFiles keys_;
    std::string path_;
};

std::vector<uint8_t> diskBytes(int fd, std::string_view password, const int32_t* keys, size_t keyCount) {
    TVMTVCDisk* disk = nullptr;
    TVMTVCProbeInfo info{};
    std::vector<uint8_t> bytes(64 * 1024);
    uint64_t count = 0;
    const TVMTVCResult opened = tvm_tvc_disk_open_private_keys(fd, 1, bytesOf(password).data(), password.size(),
                                                               nullptr, 0, keys, keyCount, -1, nullptr, &disk, &info);
    EXPECT_EQ(opened, (TVMTVCResult{0, 0}));
    if (opened.domain != 0) return {};
    EXPECT_EQ(tvm_tvc_probe_read(disk, 0, bytes.data(), bytes.size(), &count), (TVMTVCResult{0, 0}));
    EXPECT_EQ(count, bytes.size());
    tvm_tvc_probe_close(&disk);
    return bytes;
}

TEST_F(PrivateKeyOpen, TheFileOpenReadsTheStorageWithTheKey) {
    Descriptor container(path_);
    int32_t handle = -1;
    ASSERT_EQ(fileOpen(container, "user.p12", &handle), (TVMTVCResult{0, 0}));
    ASSERT_GE(handle, 0);
    const int32_t file = storage_apple_openFile(handle, "/note.txt", 0x9);
    ASSERT_GE(file, 0);
    std::vector<uint8_t> read(kContents.size() + 16);
    EXPECT_EQ(storage_apple_readFile(file, read.data(), 0, uint32_t(read.size())), int32_t(kContents.size()));
    read.resize(kContents.size());
    EXPECT_EQ(read, kContents);
    EXPECT_EQ(storage_apple_closeFile(file), 0);
    EXPECT_EQ(storage_apple_close(handle), 0);
}

TEST_F(PrivateKeyOpen, TheDiskOpenDecryptsAsThePasswordDoes) {
    Descriptor container(path_), key(keys_.file("user.p12"));
    const int32_t keys[] = {key.get()};
    const std::vector<uint8_t> withKey = diskBytes(container.get(), kKeyPassword, keys, 1);
    const std::vector<uint8_t> withPassword = diskBytes(container.get(), kContainerPassword, nullptr, 0);
    ASSERT_FALSE(withKey.empty());
    EXPECT_EQ(withKey, withPassword);
}

TEST_F(PrivateKeyOpen, ASessionReadsTheStorageWithTheKey) {
    Descriptor key(keys_.file("user.p12"));
    StorageSession session(path_, credentials(key), true);
    EXPECT_EQ(session.kind(), StorageSession::Kind::container);
    EXPECT_EQ(session.readFile("/note.txt"), kContents);
}

// Another user's key and a damaged file leave the slot closed: the engine
// cannot tell a key that does not fit from one it cannot read, and says so
// as for a wrong password; a key file that is empty is refused before.
TEST_F(PrivateKeyOpen, OtherKeysAreRefusedWithTheirTexts) {
    creation_test::writeWhole(keys_.file("empty.p12"), {});
    struct Case {
        const char* key;
        TVMTVCResult result;
        int32_t handle;
        std::string text;
    };
    const Case cases[] = {
        {"stranger.p12", {0, 0}, -2, StorageError::invalidPassword().description()},
        {"damaged.p12", {0, 0}, -2, StorageError::invalidPassword().description()},
        {"empty.p12", {1, EFBIG}, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        Descriptor container(path_);
        int32_t handle = 7;
        EXPECT_EQ(fileOpen(container, c.key, &handle), c.result);
        EXPECT_EQ(handle, c.handle);
        Descriptor key(keys_.file(c.key));
        try {
            StorageSession session(path_, credentials(key), true);
            ADD_FAILURE() << "opened";
        } catch (const StorageError& error) {
            EXPECT_EQ(error.description(), c.text);
        } catch (const std::exception& error) {
            EXPECT_TRUE(c.text.empty()) << error.what();
        }
    }
}

}  // namespace
}  // namespace tessarine
