// A status exchange with the protection service's control server on a fresh
// connection (the peer checks of both sides included) against a bare
// SOCK_SEQPACKET connect-send-echo-close, in the same run. The ratio is the
// figure to watch (goal: at most 20). Needs root, as the server does.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "app/protection/storage_guard_client.h"
#include "bench/bench_guard_server.h"
#include "guard/control/control_server.h"
#include "guard/control/storage_guard_control_failure.h"

namespace {

using namespace tessarine;

// Compares the time of a guard status request with that of a plain echo over a Unix socket. One
// Setting, built on first use and shared by the three benchmarks, owns the control server and a
// thread that answers one message per connection. The listener is bound before that thread starts,
// and the destructor raises the stop flag before making the connection that releases the thread
// from accept. Two benchmarks time each round alone, while the third alternates them and reports
// ratios as counters.
struct Setting {
    bench::BenchGuardServer guard;
    std::string echoPath;
    int echoListener = -1;
    std::thread echo;
    std::atomic<bool> stopping{false};
    bool ready = false;

    Setting() {
        ready = guard.ready();
        echoPath = guard.folder() + "/echo.sock";
        echoListener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copying one byte less than the field holds leaves the last byte of the zeroed address as
        // terminator.
        std::strncpy(address.sun_path, echoPath.c_str(), sizeof address.sun_path - 1);
        // Once listen has succeeded, clients can connect and wait in the backlog even if the
        // thread has not reached accept yet.
        ready = ready && ::bind(echoListener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(echoListener, 64) == 0;
        echo = std::thread([this] {
            for (;;) {
                const int peer = ::accept4(echoListener, nullptr, nullptr, SOCK_CLOEXEC);
                // The flag is read after accept returns, so the waking connection is closed
                // unanswered and the loop ends. A failed accept ends it too.
                if (peer < 0 || stopping) {
                    if (peer >= 0) ::close(peer);
                    return;
                }
                char buffer[256];
                const ssize_t length = ::recv(peer, buffer, sizeof buffer, 0);
                // SOCK_SEQPACKET keeps message boundaries, so one recv takes the whole request.
                // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE.
                if (length > 0) ::send(peer, buffer, static_cast<size_t>(length), MSG_NOSIGNAL);
                ::close(peer);
            }
        });
    }
    ~Setting() {
        // Must come before the wake-up: otherwise the thread could echo that round, block in
        // accept again and leave join waiting.
        stopping = true;
        echoRound();  // wakes the echo thread
        echo.join();
        ::close(echoListener);
    }
    bool echoRound() const {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, echoPath.c_str(), sizeof address.sun_path - 1);
        // The message is 8 bytes, seven characters and the terminator, and the round counts only
        // if all 8 come back.
        char buffer[256] = "status?";
        bool answered = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                        ::send(fd, buffer, 8, MSG_NOSIGNAL) == 8 && ::recv(fd, buffer, sizeof buffer, 0) == 8;
        ::close(fd);
        return answered;
    }
    bool statusRound() const {
        return std::holds_alternative<StorageGuardStatus>(fetchStorageGuardStatus(guard.endpoint()));
    }
};

Setting& setting() {
    static Setting instance;
    return instance;
}

void BM_StatusOnFreshConnection(benchmark::State& state) {
    // The user check comes first, so without root the Setting is not even built here.
    if (::geteuid() != 0 || !setting().ready) return state.SkipWithError("needs root and a started control server");
    for (auto _ : state)
        if (!setting().statusRound()) return state.SkipWithError("status exchange failed");
}
BENCHMARK(BM_StatusOnFreshConnection)->Unit(benchmark::kMicrosecond);

void BM_BareSeqpacketEcho(benchmark::State& state) {
    if (::geteuid() != 0 || !setting().ready) return state.SkipWithError("needs root and a started control server");
    for (auto _ : state)
        if (!setting().echoRound()) return state.SkipWithError("echo failed");
}
BENCHMARK(BM_BareSeqpacketEcho)->Unit(benchmark::kMicrosecond);

// Takes a copy because nth_element reorders it. An even count yields the upper middle value: 1, 2,
// 3, 4 gives 3.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// Both alternating in one measurement; the counter is the status's median
// over the echo's, so a single round stalled by a busy machine does not move it.
void BM_StatusToEchoRatio(benchmark::State& state) {
    if (::geteuid() != 0 || !setting().ready) return state.SkipWithError("needs root and a started control server");
    std::vector<double> status, echo;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        setting().statusRound();
        status.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        start = std::chrono::steady_clock::now();
        setting().echoRound();
        echo.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    const double echoMedian = median(echo);
    state.counters["ratio"] = echoMedian > 0 ? median(status) / echoMedian : 0;
    // The same over the sums, stalls included.
    const double echoTotal = std::accumulate(echo.begin(), echo.end(), 0.0);
    // Status times of 100, 100 and 400 against echoes of 10 each give a ratio of 10 above but 20
    // here.
    state.counters["meanRatio"] = echoTotal > 0 ? std::accumulate(status.begin(), status.end(), 0.0) / echoTotal : 0;
}
BENCHMARK(BM_StatusToEchoRatio)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
