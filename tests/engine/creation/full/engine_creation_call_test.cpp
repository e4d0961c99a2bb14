/*
 * Checks that the C creation and opening calls refuse bad arguments with an exact error and leave
 * no trace. One file is opened twice, read-write and read-only, so that access mistakes can be
 * tried on the same file. A table of creation calls comes first, followed by the size check that
 * shows nothing was written, and then the opening calls. The order matters, because a byte is
 * written to the file after that check.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "engine/creation/tvc_storage_creation_options.h"
#include "tests/engine/creation/full/creation_fixture.h"

namespace tessarine {
namespace {

TEST(EngineCreationCall, RefusesBadArgumentsBeforeWriting) {
    creation_test::ShmFolder folder;
    const std::string path = folder.file("staged");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    int readOnlyFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(readOnlyFd, 0);
    uint8_t random[256] = {};
    // The arrays are passed with explicit lengths, so their zero bytes reach the call as data
    // instead of ending the text early.
    const uint8_t pw[] = {'p', 'w'}, nulPw[] = {'p', 0, 'w'}, nul[] = {'a', 0};
    const uint8_t salt[65] = {};
    // Builds options that differ only in the fields under test. The salt length comes before the
    // salt pointer here, but after it in the structure.
    auto record = [](uint32_t version, const uint8_t* description, size_t descriptionLength, size_t saltLength,
                     const uint8_t* saltBytes) {
        TVMTVCCreationOptions options{version, 0xF0,        0xBC000004,        8,         256,
                                      0,       description, descriptionLength, saltBytes, saltLength};
        return options;
    };
    struct Case {
        int descriptor;
        uint64_t size;
        const uint8_t* password;
        size_t length;
        TVMTVCCreationOptions options;
        TVMTVCResult expected;
    };
    // Each row spoils one thing: the version, the size, a zero byte in the password or
    // description, a 65-byte salt, a missing descriptor, or one without write access. Only the
    // last gives EBADF.
    const Case cases[] = {
        {fd, 1 << 20, pw, 2, record(2, pw, 0, 0, salt), {1, EINVAL}},
        {fd, 0, pw, 2, record(1, pw, 0, 0, salt), {1, EINVAL}},
        {fd, 1 << 20, nulPw, 3, record(1, pw, 0, 0, salt), {1, EINVAL}},
        {fd, 1 << 20, pw, 2, record(1, nul, 2, 0, salt), {1, EINVAL}},
        {fd, 1 << 20, pw, 2, record(1, pw, 0, 65, salt), {1, EINVAL}},
        {-1, 1 << 20, pw, 2, record(1, pw, 0, 0, salt), {1, EINVAL}},
        {readOnlyFd, 1 << 20, pw, 2, record(1, pw, 0, 0, salt), {1, EBADF}},
    };
    for (const Case& c : cases) {
        // Starts at 5 so that the -1 below can only have been written by the call.
        int32_t handle = 5;
        EXPECT_EQ(
            tvm_tvc_file_create_public_keys(c.descriptor, c.size, c.password, c.length, nullptr, 0, nullptr, 0,
                                            &c.options, random, sizeof random, nullptr, nullptr, nullptr, &handle),
            c.expected);
        EXPECT_EQ(handle, -1);
    }
    TVMTVCCreationOptions good = record(1, pw, 0, 0, salt);
    // Sound options but no place for the handle, which is refused as well.
    EXPECT_EQ(tvm_tvc_file_create_public_keys(fd, 1 << 20, pw, 2, nullptr, 0, nullptr, 0, &good, random, sizeof random,
                                              nullptr, nullptr, nullptr, nullptr),
              (TVMTVCResult{1, EINVAL}));
    struct stat status {};
    ASSERT_EQ(fstat(fd, &status), 0);
    // The file is still empty after all the refused calls.
    EXPECT_EQ(status.st_size, 0);
    // A read-write open wants a read-write descriptor; the private-key variant stays read-only.
    ASSERT_EQ(::write(fd, "x", 1), 1);
    int32_t handle = 5;
    EXPECT_EQ(tvm_tvc_file_open_key_files(readOnlyFd, 0, pw, 2, nullptr, 0, nullptr, &handle),
              (TVMTVCResult{1, EBADF}));
    // The descriptor is writable here, so EROFS comes from asking this variant for a read-write
    // open.
    EXPECT_EQ(tvm_tvc_file_open_private_keys(fd, 0, pw, 2, nullptr, 0, nullptr, 0, nullptr, &handle),
              (TVMTVCResult{1, EROFS}));
    EXPECT_EQ(handle, -1);
    ::close(readOnlyFd);
    ::close(fd);
}

}  // namespace
}  // namespace tessarine
