#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

void* reportDeviceError(void*) {
    errno = ECONNABORTED;
    perror("fuse: reading device");
    return nullptr;
}

// In a child: a worker is cancelled while its report waits on a full standard
// error pipe, as libfuse cancels its workers at the end of a session. The
// stream must still take a line afterwards.
[[noreturn]] void cancelAReportInFlight() {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) ::_exit(2);
    ::fcntl(pipeEnds[1], F_SETFL, O_NONBLOCK);
    const char filler[4096] = {};
    while (::write(pipeEnds[1], filler, sizeof filler) > 0) {
    }
    ::fcntl(pipeEnds[1], F_SETFL, 0);
    ::dup2(pipeEnds[1], STDERR_FILENO);
    pthread_t worker;
    if (pthread_create(&worker, nullptr, reportDeviceError, nullptr) != 0) ::_exit(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pthread_cancel(worker);
    pthread_join(worker, nullptr);
    ::fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK);
    char drained[4096];
    while (::read(pipeEnds[0], drained, sizeof drained) > 0) {
    }
    std::fprintf(stderr, "after the cancelled report\n");
    std::fflush(stderr);
    ::_exit(0);
}

TEST(FuseWorkerErrorReport, ACancelledReportLeavesTheErrorStreamUsable) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) cancelAReportInFlight();
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            FAIL() << "the error stream stayed locked after the cancelled report";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
