#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr uid_t kUnprivilegedUser = 65534;

// Whether the process sits in write(2) or writev(2) to its standard output
// or error: past exec and the start of main.
bool writingToThePipe(const std::string& proc) {
    std::ifstream in(proc + "/syscall");
    std::string number, descriptor;
    in >> number >> descriptor;
    return (number == "1" || number == "20") && (descriptor == "0x1" || descriptor == "0x2");
}

// The owner of /proc/PID/status of `program` run as an unprivileged user,
// caught while it blocks writing to a full pipe: the kernel gives a process
// that is not dumpable root's ownership there, and its own user's otherwise.
// None when the child could not be caught.
std::optional<uid_t> statusOwnerWhileBlocked(const std::string& program, const std::vector<std::string>& arguments) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return std::nullopt;
    ::fcntl(pipe[1], F_SETPIPE_SZ, 4096);
    const int capacity = ::fcntl(pipe[1], F_GETPIPE_SZ);
    ::fcntl(pipe[1], F_SETFL, O_NONBLOCK);
    const std::string filler(size_t(capacity), 'x');
    const bool full = ::write(pipe[1], filler.data(), filler.size()) == capacity;
    ::fcntl(pipe[1], F_SETFL, 0);

    std::vector<std::string> words = {program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t child = full ? ::fork() : -1;
    if (child == 0) {
        ::dup2(pipe[1], 1);
        ::dup2(pipe[1], 2);
        if (::setgroups(0, nullptr) == 0 && ::setgid(kUnprivilegedUser) == 0 && ::setuid(kUnprivilegedUser) == 0)
            ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    ::close(pipe[1]);
    std::optional<uid_t> owner;
    const std::string proc = "/proc/" + std::to_string(child);
    for (int attempt = 0; child > 0 && attempt < 3000 && !owner; ++attempt) {
        if (writingToThePipe(proc)) {
            struct stat facts {};
            if (::stat((proc + "/status").c_str(), &facts) == 0) owner = facts.st_uid;
        } else {
            ::usleep(10'000);
        }
    }
    if (child > 0) {
        ::kill(child, SIGKILL);
        int ignored = 0;
        ::waitpid(child, &ignored, 0);
    }
    ::close(pipe[0]);
    return owner;
}

TEST(TessarineMountProcess, OtherProcessesOfTheUserCannotTraceIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "the check runs the program as another user";
    if (::access(TESSARINE_MOUNT_EXE, X_OK) != 0) GTEST_SKIP() << "no tessarine-mount";
    const auto plain = statusOwnerWhileBlocked("/bin/echo", {"a line"});
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, kUnprivilegedUser) << "a dumpable process owns its status file";
    const auto mount = statusOwnerWhileBlocked(TESSARINE_MOUNT_EXE, {"--help"});
    ASSERT_TRUE(mount);
    EXPECT_EQ(*mount, 0u) << "tessarine-mount is not dumpable";
}

}  // namespace
