// Downloads 1 GiB from a loopback server through the cloud client's
// download() and through a bare libcurl transfer into a file, in the same
// run (goal: the client's throughput at least 0.9 of the bare transfer's), and
// how much the client's download raises the peak resident set (goal: less
// than 16 MiB: the body is streamed, never held).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cloudcore/cloud_curl_transport.h"

namespace {

// Times the same body over loopback through two download paths and turns the results into an exit
// status. BulkServer sends the body from its own thread, while main runs bareSeconds and
// clientSeconds one at a time against its url, both writing to one temporary path. The server
// shares the process, so its memory is part of the resident set that peakResidentKiB reads.
constexpr int64_t kBodyBytes = int64_t(1) << 30;

// Answers every request on 127.0.0.1 with kBodyBytes of a repeated pattern.
class BulkServer {
public:
    // The port is left at zero so the kernel picks a free one, and getsockname reads it back for
    // url(). The thread starts last, once the socket is listening and port_ is set.
    BulkServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        ::listen(listener_, 4);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown wakes a blocked accept4 with an error, which ends serve(). Without it the join
    // could wait forever.
    ~BulkServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/bulk"; }

private:
    // Serves one connection at a time, so a second client waits in the listen queue until the
    // current body is sent or its peer goes away.
    void serve() {
        std::vector<char> chunk(1 << 20, 'z');
        while (!stopping_) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            char head[4096];
            std::string request;
            // A request may arrive in pieces, so reading goes on until the blank line that ends
            // its headers, or until the peer closes.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::recv(fd, head, sizeof head, 0);
                if (got <= 0) break;
                request.append(head, size_t(got));
            }
            const std::string status =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBodyBytes) + "\r\nConnection: close\r\n\r\n";
            ::send(fd, status.data(), status.size(), MSG_NOSIGNAL);
            // With full sends this takes 1024 rounds of 1 MiB. MSG_NOSIGNAL makes a client that
            // hangs up early show as a failed send, not a SIGPIPE that would kill the benchmark.
            for (int64_t sent = 0; sent < kBodyBytes;) {
                const ssize_t put = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                if (put <= 0) break;
                sent += put;
            }
            ::close(fd);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
};

// libcurl always passes 1 as the element size, so count is the byte length. Returning less than
// count, as on a full disk, makes libcurl abort the transfer with an error.
size_t writeToFile(char* data, size_t, size_t count, void* file) {
    return std::fwrite(data, 1, count, static_cast<std::FILE*>(file));
}

// Uses a fresh easy handle per call, so connection setup is part of the measured time.
double bareSeconds(const std::string& url, const std::string& path) {
    CURL* easy = curl_easy_init();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &writeToFile);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, file);
    const auto start = std::chrono::steady_clock::now();
    const CURLcode code = curl_easy_perform(easy);
    // Closed before the clock is read, so flushing the stdio buffer counts as part of the
    // transfer.
    std::fclose(file);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    curl_easy_cleanup(easy);
    if (code != CURLE_OK) std::fprintf(stderr, "bare transfer failed: %s\n", curl_easy_strerror(code));
    return seconds;
}

double clientSeconds(tessarine::CloudHTTPClient& client, const std::string& url, const std::string& path) {
    int64_t last = 0;
    const auto start = std::chrono::steady_clock::now();
    const tessarine::CloudHTTPResponse response = client.download({"GET", url, {}, std::nullopt, std::nullopt}, path,
                                                                  [&last](int64_t done, int64_t) { last = done; }, {});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The last reported progress must equal the full body size, which catches a 200 response that
    // was cut short.
    if (response.status != 200 || last != kBodyBytes) std::fprintf(stderr, "client download incomplete\n");
    return seconds;
}

// On Linux ru_maxrss is in KiB and is a high-water mark: it never falls, so a difference of two
// readings shows only growth beyond the earlier peak.
long peakResidentKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Declared before the client, so it is destroyed after it.
    BulkServer server;
    const std::string path = "/tmp/tessarine-cloud-download-bench-" + std::to_string(::getpid());
    const std::shared_ptr<tessarine::CloudHTTPClient> client = tessarine::makeCloudHTTPClient();
    // A warm-up of each, then alternating rounds; the best round of each counts.
    double bare = bareSeconds(server.url(), path);
    // Read after the bare warm-up and before the client's first download, so what libcurl and the
    // server thread have already used is not charged to the client.
    const long baseline = peakResidentKiB();
    double ours = clientSeconds(*client, server.url(), path);
    const long peakGrowth = peakResidentKiB() - baseline;
    // The warm-up times seed the minima, so each side's best is taken from four runs.
    for (int round = 0; round < 3; ++round) {
        bare = std::min(bare, bareSeconds(server.url(), path));
        ours = std::min(ours, clientSeconds(*client, server.url(), path));
    }
    ::unlink(path.c_str());
    // Both values are seconds for the same body, so bare over ours is the client's relative
    // throughput: 1.0 s against 1.25 s gives 0.8, which misses the goal.
    const double ratio = bare / ours;
    std::printf("bare libcurl: %.0f MiB/s; cloud client: %.0f MiB/s; ratio %.3f (goal >= 0.9): %s\n", 1024 / bare,
                1024 / ours, ratio, ratio >= 0.9 ? "met" : "NOT MET");
    std::printf("peak resident set growth of the client's download: %ld KiB (goal < 16384 KiB): %s\n", peakGrowth,
                peakGrowth < 16384 ? "met" : "NOT MET");
    client->close();
    return ratio >= 0.9 && peakGrowth < 16384 ? 0 : 1;
}
