/*
 * Runs cFileChannel on real descriptors: temporary files, pipes and devices. Cases that need one
 * thread are plain functions called from a table, with stderr captured where a failure must also
 * leave a message. The pipe tests use a second thread that signals the transferring thread while
 * it moves data, so that one call has to survive interruptions and short transfers. Who closes a
 * descriptor depends on the channel's ownership flag, and each test closes what its channel does
 * not own.
 */
#include "engine/container/channels/file_channel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/crypto/base/stderr_capture.h"

namespace {

// A temporary file, removed with the object.
class ChannelTempFile {
public:
    // mkstemp fills in the X letters in place, so path_ holds the real name afterwards. An empty
    // TMPDIR counts as unset.
    explicit ChannelTempFile(const std::string& content = "") {
        const char* dir = std::getenv("TMPDIR");
        path_ = std::string(dir && *dir ? dir : "/tmp") + "/tessarine-channel-XXXXXX";
        int fd = mkstemp(path_.data());
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::close(fd);
    }
    ~ChannelTempFile() { unlink(path_.c_str()); }
    const char* path() const { return path_.c_str(); }
    // Each call gives a new descriptor with its own position, which the caller has to close.
    int open(int flags) const { return ::open(path_.c_str(), flags | O_CLOEXEC); }
    // Reads through a fresh descriptor, so the position of a channel under test has no influence.
    // One read takes at most 64 KiB, and a failed one gives an empty string.
    std::string content() const {
        int fd = open(O_RDONLY);
        std::string out(1 << 16, '\0');
        ssize_t n = read(fd, out.data(), out.size());
        ::close(fd);
        out.resize(n < 0 ? 0 : n);
        return out;
    }

private:
    std::string path_;
};

bool descriptorIsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

struct FileCase {
    const char* name;
    std::function<void()> run;
};

void readWriteSeekTruncateSync() {
    ChannelTempFile file("0123456789");
    int fd = file.open(O_RDWR);
    {
        // The second argument makes a channel read-only. The third, left out here, would make it
        // the owner of the descriptor.
        cFileChannel channel(fd, false);
        EXPECT_TRUE(channel.open(2));
        EXPECT_EQ(channel.getSize(), 10);
        // Zeroed, so the four bytes read below end in a terminator for the string comparison.
        char buffer[16] = {};
        EXPECT_EQ(channel.readBytesAt(buffer, 4, 3), 4);
        EXPECT_STREQ(buffer, "3456");
        EXPECT_EQ(channel.setPosition(0, 1), 0);  // positioned reads leave the position alone
        EXPECT_EQ(channel.setPosition(-2, 2), 8);
        EXPECT_EQ(channel.readBytes(buffer, 2), 2);
        EXPECT_EQ(std::string(buffer, 2), "89");
        EXPECT_EQ(channel.writeBytesAt("ab", 2, 10), 2);
        EXPECT_EQ(channel.setPosition(0, 1), 10);  // and so do positioned writes
        // The two bytes written at offset 10 made the file 12 long; writing from this position
        // then extends it to 14.
        EXPECT_EQ(channel.setPosition(0, 2), 12);
        EXPECT_EQ(channel.writeBytes("cd", 2), 2);
        EXPECT_EQ(channel.getSize(), 14);
        EXPECT_EQ(channel.sync(), 0);
        EXPECT_EQ(channel.truncate(5), 5);
        EXPECT_EQ(channel.getSize(), 5);
        EXPECT_EQ(channel.freeSpace(), 0);
        EXPECT_EQ(channel.deleteFile(), 0);  // no path: nothing to delete
    }
    EXPECT_EQ(file.content(), "01234");
    ::close(fd);
}

void invalidSeekModes() {
    ChannelTempFile file("abc");
    int fd = file.open(O_RDONLY);
    cFileChannel channel(fd, true);
    StderrCapture err;
    // Mode 3 is refused by the channel itself, while a position before the start gets as far as
    // lseek, so the two leave different messages.
    EXPECT_EQ(channel.setPosition(0, 3), -1);
    EXPECT_EQ(channel.setPosition(-10, 0), -1);
    std::string text = err.text();
    EXPECT_NE(text.find("Invalid seek mode 3"), std::string::npos) << text;
    EXPECT_NE(text.find("lseek failed"), std::string::npos) << text;
    ::close(fd);
}

void readOnlyDescriptorRefusesWrites() {
    ChannelTempFile file("abc");
    int fd = file.open(O_RDONLY);
    // The channel is not marked read-only, so the refusal has to come from the descriptor, and
    // errno tells why.
    cFileChannel channel(fd, false);
    StderrCapture err;
    errno = 0;
    EXPECT_EQ(channel.writeBytesAt("x", 1, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(channel.truncate(1), -1);
    std::string text = err.text();
    EXPECT_NE(text.find("write failed"), std::string::npos) << text;
    EXPECT_NE(text.find("ftruncate failed"), std::string::npos) << text;
    EXPECT_EQ(file.content(), "abc");
    ::close(fd);
}

void readOnlyChannelRefusesWritesOnAWritableDescriptor() {
    ChannelTempFile file("abc");
    int fd = file.open(O_RDWR);
    // The descriptor would accept writes here, so the channel's own flag must stop them.
    cFileChannel channel(fd, true);
    StderrCapture err;
    EXPECT_EQ(channel.writeBytesAt("x", 1, 0), -1);
    EXPECT_EQ(channel.truncate(0), -1);
    err.text();
    EXPECT_EQ(file.content(), "abc");
    ::close(fd);
}

void fullDeviceGivesEnospc() {
    // This device can be opened for writing, but each write to it fails as on a full disk.
    int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    // The skip returns from this function only; the cases after it still run.
    if (fd < 0) GTEST_SKIP() << "/dev/full is not available";
    cFileChannel channel(fd, false);
    StderrCapture err;
    errno = 0;
    EXPECT_EQ(channel.writeBytes("data", 4), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_NE(err.text().find("write failed"), std::string::npos);
    ::close(fd);
}

void readFailureAndShortRead() {
    ChannelTempFile file("12345");
    int writeOnly = file.open(O_WRONLY);
    char buffer[10];
    {
        cFileChannel channel(writeOnly, false);
        // The block ends this capture before the next one starts below.
        StderrCapture err;
        // A failed read returns 0 and not -1, unlike a failed write, so only the message tells it
        // from the end of the file.
        EXPECT_EQ(channel.readBytesAt(buffer, 5, 0), 0);
        EXPECT_NE(err.text().find("read failed"), std::string::npos);
    }
    int fd = file.open(O_RDONLY);
    cFileChannel channel(fd, true);
    StderrCapture err;
    EXPECT_EQ(channel.readBytesAt(buffer, 10, 0), 5);
    EXPECT_NE(err.text().find("Warning! 5 != 10"), std::string::npos);
    ::close(fd);
    ::close(writeOnly);
}

void reopensFromThePath() {
    ChannelTempFile file("hello");
    // Starts without a descriptor; the path is what lets the channel open one when it needs it.
    cFileChannel channel(-1, true, true, file.path());
    EXPECT_EQ(channel.getSize(), 5);  // reopens on demand
    int first = channel.descriptor();
    EXPECT_GE(first, 0);
    EXPECT_EQ(channel.close(), 0);
    EXPECT_EQ(channel.descriptor(), -1);
    // No file is opened between the close and this check, so the old number cannot have been given
    // out again.
    EXPECT_FALSE(descriptorIsOpen(first));
    EXPECT_TRUE(channel.open(18));
    char buffer[5];
    // The reopened descriptor starts at position 0, so the whole content is read.
    EXPECT_EQ(channel.readBytes(buffer, 5), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    {
        StderrCapture err;
        EXPECT_EQ(channel.writeBytes("x", 1), -1);  // reopened read-only, as the flag says
        err.text();
    }
    EXPECT_EQ(channel.deleteFile(), 0);
    EXPECT_EQ(access(file.path(), F_OK), -1);

    // The file is gone by now, so reopening must fail with a message, and the size is reported as
    // 0.
    cFileChannel missing(-1, false, true, file.path());
    StderrCapture err;
    EXPECT_FALSE(missing.open(2));
    EXPECT_EQ(missing.getSize(), 0);
    EXPECT_NE(err.text().find("Failed to reopen file '"), std::string::npos);
}

void leavesTheCallersDescriptorOpen() {
    ChannelTempFile file("abc");
    int fd = file.open(O_RDWR);
    {
        cFileChannel channel(fd, false);
        EXPECT_EQ(channel.close(), 0);
        EXPECT_TRUE(descriptorIsOpen(fd));
        EXPECT_TRUE(channel.open(2));  // still usable: close left it alone
    }
    EXPECT_TRUE(descriptorIsOpen(fd));
    { cFileChannel owner(fd, false, true); }
    // The owning channel closed it in its destructor, so the test must not close it again.
    EXPECT_FALSE(descriptorIsOpen(fd));
}

TEST(FileChannel, Cases) {
    const FileCase cases[] = {
        {"read, write, seek, truncate and sync", readWriteSeekTruncateSync},
        {"invalid seeks", invalidSeekModes},
        {"read-only descriptor refuses writes", readOnlyDescriptorRefusesWrites},
        {"read-only channel refuses writes", readOnlyChannelRefusesWritesOnAWritableDescriptor},
        {"/dev/full gives ENOSPC", fullDeviceGivesEnospc},
        {"read failure and short read", readFailureAndShortRead},
        {"reopens from the path", reopensFromThePath},
        {"leaves the caller's descriptor open", leavesTheCallersDescriptorOpen},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
    }
}

// A handler is needed even though it does nothing: by default SIGUSR1 ends the process, and an
// ignored signal would not interrupt a blocked call.
void ignoreSignal(int) {}

// Installs a handler without SA_RESTART, so blocked transfers see EINTR or
// return short.
class InterruptingSignal {
public:
    InterruptingSignal() {
        struct sigaction action {};
        action.sa_handler = ignoreSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &saved_);
        // A peer that gave up must not kill the test through a broken pipe.
        action.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &action, &savedPipe_);
    }
    // The peer thread must have been joined before this runs, since a late SIGUSR1 would then meet
    // the old handling.
    ~InterruptingSignal() {
        sigaction(SIGUSR1, &saved_, nullptr);
        sigaction(SIGPIPE, &savedPipe_, nullptr);
    }

private:
    struct sigaction saved_ {};
    struct sigaction savedPipe_ {};
};

// The first term alone repeats every 256 bytes; the second shifts it, so misplaced blocks show up.
// Byte 0 is 0, for instance, and byte 4096 is 16.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
}

TEST(FileChannel, ReadCompletesThroughShortReadsAndInterruptions) {
    InterruptingSignal signal;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // One mebibyte is far more than a pipe holds by default, so a single read call cannot deliver
    // it.
    std::vector<uint8_t> sent = pattern(1 << 20);
    // Taken before the thread starts, so that the signals reach the thread that waits in the read.
    pthread_t reader = pthread_self();
    std::thread writer([&] {
        for (size_t at = 0; at < sent.size(); at += 4096) {
            pthread_kill(reader, SIGUSR1);
            // A pipe on Linux takes 4096 bytes whole or not at all, so a different count means
            // failure. The total is a multiple of 4096, so the last piece ends exactly at the end.
            if (write(fds[1], sent.data() + at, 4096) != 4096) return;
        }
    });
    std::vector<uint8_t> received(sent.size());
    cFileChannel channel(fds[0], true);
    EXPECT_EQ(channel.readBytes(received.data(), received.size()), static_cast<int64_t>(sent.size()));
    ::close(fds[0]);
    // The read end is closed first: should the channel have stopped early, a blocked writer then
    // gets an error and ends, where the join would otherwise hang.
    writer.join();
    EXPECT_EQ(received, sent);
    ::close(fds[1]);
}

// Small reads are served from cached pages when they can be; pages that are
// missing, wholly or in part, are read from the file, and a descriptor that
// cannot tell whether its pages are cached reads as any other.
TEST(FileChannel, SmallPositionedReadsGetTheBytesWhetherCachedOrNot) {
    const std::vector<uint8_t> bytes = pattern(256 << 10);
    ChannelTempFile file(std::string(bytes.begin(), bytes.end()));
    const int fd = file.open(O_RDONLY);
    ASSERT_GE(fd, 0);
    // The kernel does not drop pages that still wait to be written, so they go to the disk first.
    ASSERT_EQ(fdatasync(fd), 0);
    cFileChannel channel(fd, true, true);
    for (int round = 0; round < 2; ++round) {  // evicted, then cached again
        // Length 0 reaches to the end of the file, so this asks for all pages from 128 KiB on to
        // be dropped.
        ASSERT_EQ(posix_fadvise(fd, 128 << 10, 0, POSIX_FADV_DONTNEED), 0);
        // The reads lie before the dropped range, across its start with 2048 bytes in front of it,
        // inside it, and 1024 bytes before the end of the file, where only those 1024 can be
        // returned.
        for (const uint64_t offset :
             {uint64_t(4096), uint64_t((128 << 10) - 2048), uint64_t(200 << 10), uint64_t((256 << 10) - 1024)}) {
            std::vector<uint8_t> got(8192, 0xEE);
            const uint64_t expected = std::min<uint64_t>(got.size(), bytes.size() - offset);
            ASSERT_EQ(channel.readBytesAt(got.data(), got.size(), offset), int64_t(expected)) << offset;
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + expected, bytes.begin() + offset)) << offset;
        }
    }

    const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(zero, 0);
    cFileChannel device(zero, true, true);
    for (int round = 0; round < 2; ++round) {
        // The filler differs from the zeros the device delivers, so a buffer left unfilled is
        // noticed.
        std::vector<uint8_t> got(4096, 0xEE);
        ASSERT_EQ(device.readBytesAt(got.data(), got.size(), 8192), 4096);
        EXPECT_EQ(got, std::vector<uint8_t>(4096, 0));
    }
}

TEST(FileChannel, WriteCompletesThroughInterruptions) {
    InterruptingSignal signal;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<uint8_t> sent = pattern(1 << 21);
    pthread_t writerThread = pthread_self();
    std::vector<uint8_t> received;
    std::thread reader([&] {
        uint8_t chunk[1000];
        while (received.size() < sent.size()) {
            pthread_kill(writerThread, SIGUSR1);
            // Small reads drain the pipe slowly, so the writer keeps blocking while signals
            // arrive.
            ssize_t n = read(fds[0], chunk, sizeof chunk);
            if (n <= 0) break;
            received.insert(received.end(), chunk, chunk + n);
        }
    });
    cFileChannel channel(fds[1], false);
    EXPECT_EQ(channel.writeBytes(sent.data(), sent.size()), static_cast<int64_t>(sent.size()));
    ::close(fds[1]);
    // With the write end closed, the reader meets the end of the data even if the channel wrote
    // too little, so the join returns. Only after it may this thread look at the received bytes.
    reader.join();
    EXPECT_EQ(received, sent);
    ::close(fds[0]);
}

// Only a channel that may write flushes: the fsync of a pipe fails, so a
// read-only channel over one succeeds only by asking nothing of the file.
TEST(FileChannel, SyncFlushesOnlyAWritableChannel) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Neither channel owns its end of the pipe, so the test closes both.
    cFileChannel reading(fds[0], true, false);
    EXPECT_EQ(reading.sync(), 0);
    cFileChannel writing(fds[1], false, false);
    EXPECT_NE(writing.sync(), 0);
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
