/*
 * Carries out HTTP exchanges with libcurl, one easy handle for each Transfer.
 * makeCloudHTTPClient() builds a TransportState and hands the client a set of functions that share
 * it. Exchanges and uploads go through exchange(), which gathers the body in memory, uses the
 * shared connections and registers the transfer so that closing can cancel it. Downloads go
 * through download(), which streams to a file and stays outside both the sharing and the registry.
 * In either case the Transfer is configured when constructed, given its source or destination, and
 * then run by perform(), which turns flags left by the callbacks into exceptions.
 */
#include "cloudcore/cloud_curl_transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <set>

#include "base/errors/cancellation_error.h"
#include "base/errors/platform_error.h"
#include "cloudcore/cloud_access_error.h"
#include "cloudcore/cloud_url.h"
#include "platform/files/system_files.h"
#include "platform/files/write_all.h"

namespace tessarine {
namespace {

// Codes of the URL loading system that have no constant in CloudTransportError.
constexpr int kCancelledCode = -999;
constexpr int kInsecureAddressCode = -1022;

void initialiseCurlOnce() {
    // The static makes concurrent first callers wait for one initialisation. A failure is
    // remembered as well, so later calls throw without trying again.
    static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    if (!initialised) throw CloudAccessError::operationFailed("The network library could not be initialised.");
}

// Connections, DNS answers and TLS sessions shared by the exchanges of one client.
class CurlShare {
public:
    CurlShare() : share_(curl_share_init()) {
        if (!share_) throw CloudAccessError::operationFailed("The network library could not be initialised.");
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
        // The callbacks find the mutexes through this pointer, so the object must stay at its
        // address; the deleted copy operations see to that.
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    // libcurl does not free a share that an easy handle still uses, so the transfers must be gone
    // before the state that holds this object.
    ~CurlShare() { curl_share_cleanup(share_); }
    CurlShare(const CurlShare&) = delete;
    CurlShare& operator=(const CurlShare&) = delete;
    CURLSH* get() const noexcept { return share_; }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        // There is one mutex for each kind of data. The access mode is ignored, so readers exclude
        // one another too.
        static_cast<CurlShare*>(self)->locks_[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<CurlShare*>(self)->locks_[data].unlock(); }

    CURLSH* share_;
    std::mutex locks_[CURL_LOCK_DATA_LAST];
};

// "scheme://host" of a URL, the most of a URL any text of ours shows.
std::string urlOrigin(const std::string& url) {
    const std::optional<CloudURLOrigin> origin = cloudURLOrigin(url);
    return origin ? origin->scheme + "://" + origin->host : std::string();
}

bool isLoopbackAddress(const char* address) {
    in_addr v4{};
    if (::inet_pton(AF_INET, address, &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, address, &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

struct CurlEasyDeleter {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct CurlListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

bool isSuccessStatus(long status) { return status >= 200 && status <= 299; }

class Transfer;

// What one client's transfers share, and the exchanges close() cancels.
struct TransportState {
    CloudTransportOptions options;
    // Borrowed: a clock passed in the options must outlive the client and its functions.
    CloudClock* clock = nullptr;
    std::string caBundle;  // empty: the library's default trust
    CurlShare share;
    // Guards both active and closed.
    std::mutex activeLock;
    // The pointers stay valid because perform() takes a transfer out before its owner can destroy
    // it.
    std::set<Transfer*> active;
    bool closed = false;

    void closeAll();
};

// One easy handle, its callbacks and what they gather.
class Transfer final : public CloudTransferTask {
public:
    // The state and the request are kept by reference and must outlive the transfer. The handle
    // receives this object's address for its callbacks, so the object must not move.
    Transfer(TransportState& state, const CloudHTTPRequest& request, std::stop_token stop, bool shared)
        : state_(state), request_(request), stop_(std::move(stop)), shared_(shared), easy_(curl_easy_init()) {
        if (!easy_) throw CloudAccessError::operationFailed("The network library could not be initialised.");
        configure();
    }
    ~Transfer() override {
        if (sourceFd_ >= 0) ::close(sourceFd_);
    }

    // This and cancelForClose() only set an atomic flag, so another thread may call them; the
    // transfer ends when onProgress() next sees the flag.
    void cancel() override { cancelled_ = true; }
    void cancelForClose() { closedByClient_ = true; }

    // A body streamed from memory or from an open descriptor.
    void sendBytes(const CloudBytes& bytes) {
        // Only the address is kept, so the bytes must live until perform() returns.
        memorySource_ = &bytes;
        setUploadSize(curl_off_t(bytes.size()));
    }
    void sendFile(const std::filesystem::path& file) {
        // configure() may already have set an empty memory body for a POST or PUT; clearing it
        // makes onRead() turn to the descriptor.
        memorySource_ = nullptr;
        sourceFd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (sourceFd_ < 0) throw PlatformError::posix(errno);
        struct stat facts {};
        if (::fstat(sourceFd_, &facts) != 0) throw PlatformError::posix(errno);
        setUploadSize(curl_off_t(facts.st_size));
    }
    void reportUploads(CloudProgress progress) { uploadProgress_ = std::move(progress); }
    // Streams a 2xx body into the descriptor; other bodies are dropped.
    void writeInto(int fd, CloudProgress progress) {
        destinationFd_ = fd;
        downloadProgress_ = std::move(progress);
    }

    // Runs the transfer; throws its failure.
    CloudHTTPResponse perform() {
        if (shared_) {
            const std::lock_guard lock(state_.activeLock);
            // Checked under the lock that closeAll() takes, so a transfer is either refused here
            // or already registered when the flags are set.
            if (state_.closed) throw CloudAccessError::closed();
            state_.active.insert(this);
        }
        const CURLcode code = curl_easy_perform(easy_.get());
        if (shared_) {
            const std::lock_guard lock(state_.activeLock);
            state_.active.erase(this);
        }
        // The caller's cancellation goes before every other cause.
        if (stop_.stop_requested() || cancelled_) throw CancellationError();
        // Tested before the libcurl code, which would say only that a callback failed and lose the
        // system's reason.
        if (writeErrno_ != 0) throw PlatformError::posix(writeErrno_);
        if (refusedAddress_)
            throw CloudTransportError(kInsecureAddressCode, "The cloud address does not use a secure connection.",
                                      urlOrigin(request_.url));
        // Closing matters only if it really interrupted the transfer; one that had finished by
        // then still returns its answer.
        if (code == CURLE_ABORTED_BY_CALLBACK && closedByClient_)
            throw CloudTransportError(kCancelledCode, "The cloud request was cancelled.", urlOrigin(request_.url));
        if (code != CURLE_OK) throwTransportFailure(code);
        long status = 0;
        curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
        // libcurl reports 0 when no status line arrived.
        if (status < 100 || status > 999) throw CloudAccessError::invalidHTTPResponse();
        // Stays -1 when the server gave no length.
        curl_off_t length = -1;
        curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        // The headers are moved out here and takeBody() moves the body, so a Transfer serves for
        // one run.
        return CloudHTTPResponse{int(status), std::move(headers_), int64_t(length)};
    }

    CloudBytes takeBody() { return std::move(body_); }

private:
    void configure() {
        CURL* easy = easy_.get();
        const CloudTransportOptions& options = state_.options;
        const double requestTimeout = request_.timeout.value_or(options.requestTimeout);
        // The total limit never falls below the request's own time-out: 60 s against a resource
        // limit of 30 s gives 60 s.
        const double resourceTimeout = std::max(requestTimeout, options.resourceTimeout);
        curl_easy_setopt(easy, CURLOPT_URL, request_.url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request_.followRedirects ? 1L : 0L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
        // Keeps libcurl from using signals for its time-outs, which would be unsound with several
        // threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(std::ceil(requestTimeout * 1000)));
        // Idle time: less than a byte a second for that long ends the transfer.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // The option takes whole seconds and 0 would turn the idle check off, so 0.2 s is rounded
        // up to 1.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max(1L, long(std::ceil(requestTimeout))));
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(std::ceil(resourceTimeout * 1000)));
        if (!state_.caBundle.empty()) {
            // NOCOPY makes libcurl read the bundle in place, so the string in the state must not
            // change while a transfer runs.
            curl_blob blob{state_.caBundle.data(), state_.caBundle.size(), CURL_BLOB_NOCOPY};
            curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
        }
        if (shared_) curl_easy_setopt(easy, CURLOPT_SHARE, state_.share.get());

        if (request_.method == "HEAD") {
            // Tells libcurl to expect no body. Setting just the method name would leave it waiting
            // for the bytes that Content-Length announces.
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else if (request_.method != "GET") {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
        }
        curl_slist* list = nullptr;
        for (const auto& [name, value] : request_.headers) {
            // "Name;" is how the library sends a field with an empty value.
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            list = curl_slist_append(list, line.c_str());
        }
        // A name with nothing after the colon removes libcurl's own field, so uploads do not pause
        // for a 100 Continue.
        list = curl_slist_append(list, "Expect:");
        // libcurl keeps the pointer and does not copy the list, so the member holds it until the
        // handle is done.
        headerList_.reset(list);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
        if (request_.body) {
            sendBytes(*request_.body);
        } else if (request_.method == "POST" || request_.method == "PUT" || request_.method == "PATCH") {
            // "Content-Length: 0": servers refuse a bodiless POST without it (411).
            static const CloudBytes kNoBody;
            // The empty body is static because sendBytes() keeps its address beyond this function.
            sendBytes(kNoBody);
        }

        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onData);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::beforeRequest);
        curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
    }

    void setUploadSize(curl_off_t size) {
        CURL* easy = easy_.get();
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, size);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::onRead);
        curl_easy_setopt(easy, CURLOPT_READDATA, this);
        // An upload keeps the request's method ("PUT" is the library's own).
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
    }

    [[noreturn]] void throwTransportFailure(CURLcode code) {
        long osErrno = 0;
        curl_easy_getinfo(easy_.get(), CURLINFO_OS_ERRNO, &osErrno);
        const std::string reason = curl_easy_strerror(code);
        const std::string origin = urlOrigin(request_.url);
        switch (code) {
            case CURLE_OPERATION_TIMEDOUT:
                throw CloudTransportError(CloudTransportError::kTimedOut, reason, origin);
            case CURLE_COULDNT_RESOLVE_HOST:
                throw CloudTransportError(CloudTransportError::kCannotFindHost, reason, origin);
            case CURLE_COULDNT_CONNECT:
                // An unreachable network means this machine has no route, which is reported apart
                // from a host that refuses or does not answer.
                throw CloudTransportError(osErrno == ENETUNREACH ? CloudTransportError::kNotConnectedToInternet
                                                                 : CloudTransportError::kCannotConnectToHost,
                                          reason, origin);
            case CURLE_PARTIAL_FILE:
            case CURLE_GOT_NOTHING:
            case CURLE_SEND_ERROR:
            case CURLE_RECV_ERROR:
                throw CloudTransportError(CloudTransportError::kNetworkConnectionLost, reason, origin);
            case CURLE_WEIRD_SERVER_REPLY:
            case CURLE_UNSUPPORTED_PROTOCOL:
            case CURLE_BAD_CONTENT_ENCODING:
                // These codes mean that the answer itself could not be used, so they become the
                // same error as a missing status rather than a connection failure.
                throw CloudAccessError::invalidHTTPResponse();
            default:
                throw CloudTransportError(CloudTransportError::kUnknown, reason, origin);
        }
    }

    // Every hop, redirects included, goes over TLS or to a loopback address.
    static int beforeRequest(void* self, char* primaryIP, char*, int, int) {
        // Runs once the connection stands but before the request is sent, so a refused address
        // does not receive the headers with the token. Plain HTTP is judged by the address
        // actually connected to, not by the host name.
        Transfer& transfer = *static_cast<Transfer*>(self);
        char* url = nullptr;
        curl_easy_getinfo(transfer.easy_.get(), CURLINFO_EFFECTIVE_URL, &url);
        const std::string origin = url ? urlOrigin(url) : std::string();
        if (origin.starts_with("https://") || (origin.starts_with("http://") && isLoopbackAddress(primaryIP)))
            return CURL_PREREQFUNC_OK;
        transfer.refusedAddress_ = true;
        return CURL_PREREQFUNC_ABORT;
    }

    static size_t onHeader(char* data, size_t, size_t count, void* self) {
        Transfer& transfer = *static_cast<Transfer*>(self);
        std::string_view line(data, count);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        // A new status line starts the fields of another answer (a redirect, 100 Continue).
        if (line.starts_with("HTTP/")) {
            // After a redirect, perform() thus returns the fields of the last answer alone.
            transfer.headers_.clear();
        } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            // Repeated fields are all kept, in the order received.
            transfer.headers_.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        return count;
    }

    static size_t onData(char* data, size_t, size_t count, void* self) {
        Transfer& transfer = *static_cast<Transfer*>(self);
        // Without a destination the body gathers in memory whatever the status, so callers can
        // read the text of an error answer.
        if (transfer.destinationFd_ < 0) {
            transfer.body_.insert(transfer.body_.end(), data, data + count);
            return count;
        }
        long status = 0;
        curl_easy_getinfo(transfer.easy_.get(), CURLINFO_RESPONSE_CODE, &status);
        // Returning the full count tells libcurl that the data was taken. An error page thus stays
        // out of the file, and a cancelled transfer is left for onProgress() to end.
        if (!isSuccessStatus(status) || transfer.cancelled_ || transfer.stop_.stop_requested()) return count;
        if (!writeAll(transfer.destinationFd_, data, count)) {
            transfer.writeErrno_ = errno;
            return CURL_WRITEFUNC_ERROR;
        }
        transfer.bytesWritten_ += int64_t(count);
        if (transfer.downloadProgress_) {
            curl_off_t expected = -1;
            curl_easy_getinfo(transfer.easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
            transfer.downloadProgress_(transfer.bytesWritten_, int64_t(expected));
        }
        return count;
    }

    static size_t onRead(char* buffer, size_t, size_t count, void* self) {
        Transfer& transfer = *static_cast<Transfer*>(self);
        if (transfer.memorySource_) {
            const CloudBytes& bytes = *transfer.memorySource_;
            // With 10 bytes, an offset of 8 and room for 16, this copies 2. The next call copies
            // 0, which libcurl takes as the end of the body.
            const size_t n = std::min(count, bytes.size() - transfer.readOffset_);
            std::copy_n(bytes.data() + transfer.readOffset_, n, buffer);
            transfer.readOffset_ += n;
            return n;
        }
        for (;;) {
            const ssize_t got = ::read(transfer.sourceFd_, buffer, count);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                // The same field as for failed writes, so perform() throws the read error with its
                // errno.
                transfer.writeErrno_ = errno;
                return CURL_READFUNC_ABORT;
            }
            return size_t(got);
        }
    }

    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
        Transfer& transfer = *static_cast<Transfer*>(self);
        // A non-zero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK.
        if (transfer.stop_.stop_requested() || transfer.cancelled_ || transfer.closedByClient_) return 1;
        // libcurl also calls this when nothing has moved, so the caller hears only of growth.
        if (transfer.uploadProgress_ && ulnow > transfer.lastUploadReport_) {
            transfer.lastUploadReport_ = ulnow;
            transfer.uploadProgress_(int64_t(ulnow), int64_t(ultotal));
        }
        return 0;
    }

    TransportState& state_;
    const CloudHTTPRequest& request_;
    std::stop_token stop_;
    bool shared_;
    std::unique_ptr<CURL, CurlEasyDeleter> easy_;
    std::unique_ptr<curl_slist, CurlListDeleter> headerList_;
    std::atomic<bool> cancelled_ = false;
    std::atomic<bool> closedByClient_ = false;
    bool refusedAddress_ = false;
    int writeErrno_ = 0;
    CloudHTTPHeaders headers_;
    CloudBytes body_;
    const CloudBytes* memorySource_ = nullptr;
    size_t readOffset_ = 0;
    int sourceFd_ = -1;
    int destinationFd_ = -1;
    int64_t bytesWritten_ = 0;
    curl_off_t lastUploadReport_ = 0;
    CloudProgress uploadProgress_;
    CloudProgress downloadProgress_;
};

void TransportState::closeAll() {
    // Marks the registered transfers without waiting for them; each one leaves the set by itself
    // in perform().
    const std::lock_guard lock(activeLock);
    closed = true;
    for (Transfer* transfer : active) transfer->cancelForClose();
}

CloudHTTPResult exchange(TransportState& state, const CloudHTTPRequest& request, std::stop_token stop,
                         const std::function<void(Transfer&)>& prepare = nullptr) {
    // prepare runs after configure(), so a file or body it sets replaces the one taken from the
    // request.
    Transfer transfer(state, request, std::move(stop), true);
    if (prepare) prepare(transfer);
    CloudHTTPResponse response = transfer.perform();
    return {transfer.takeBody(), std::move(response)};
}

// Owns the file of one download and deletes it on destruction unless keep() has succeeded, so a
// failed or cancelled download leaves no partial file behind.
class DestinationFile {
public:
    explicit DestinationFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~DestinationFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!keep_) ::unlink(path_.c_str());
    }
    DestinationFile(const DestinationFile&) = delete;
    DestinationFile& operator=(const DestinationFile&) = delete;

    // An existing file is replaced; one that cannot be removed stops the download untouched.
    int create() {
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
            // Despite the flag's name, nothing was created here: it stops the destructor from
            // deleting a file that this object did not make.
            keep_ = true;
            throw PlatformError::posix(errno);
        }
        // O_EXCL and O_NOFOLLOW make the open fail if a file or link has appeared at the path
        // since the unlink. Mode 0600 limits access to the owner.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            keep_ = true;
            throw PlatformError::posix(errno);
        }
        return fd_;
    }
    void keep() {
        // Closing can reveal a late write error. The descriptor is given up first so that it is
        // not closed twice, and keep_ is still false, so the destructor removes the file.
        if (::close(std::exchange(fd_, -1)) != 0) throw PlatformError::posix(errno);
        keep_ = true;
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool keep_ = false;
};

CloudHTTPResponse download(TransportState& state, const CloudHTTPRequest& request,
                           const std::filesystem::path& destination, const CloudProgress& progress,
                           const CloudRegisterTask& registerTask, std::stop_token stop) {
    // Declared before the transfer and so destroyed after it: the descriptor stays open for as
    // long as the transfer could write to it.
    DestinationFile file(destination);
    const int fd = file.create();
    Transfer transfer(state, request, stop, false);
    transfer.writeInto(fd, progress);
    // The transfer is a local object, so the registered reference must not be used after this
    // function returns.
    if (registerTask) registerTask(transfer);
    if (stop.stop_requested()) throw CancellationError();
    CloudHTTPResponse response = transfer.perform();
    // With any other status the empty file is removed, but the response is still returned, so the
    // caller must check the status.
    if (isSuccessStatus(response.status)) file.keep();
    return response;
}

std::string trustedCertificates(const std::optional<std::filesystem::path>& extraCAFile) {
    // An empty result leaves libcurl's default trust in place, as configure() then sets no bundle.
    if (!extraCAFile) return {};
    std::string bundle;
    const auto append = [&bundle](const std::filesystem::path& path, bool required) {
        const std::optional<std::string> text = readSystemFile(path.string(), SIZE_MAX);
        if (!text) {
            if (required)
                throw CloudAccessError::operationFailed("The extra certificate file " + path.string() +
                                                        " cannot be read.");
            return;
        }
        bundle += *text;
        // Keeps the end marker of one file from running into the first line of the next when the
        // file lacks a final newline.
        bundle += "\n";
    };
    // A bundle set on the handle replaces the default file, so that file's certificates are put in
    // first. It may be absent; the extra file may not.
    if (const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW); info && info->cainfo)
        append(info->cainfo, false);
    append(*extraCAFile, true);
    return bundle;
}

}  // namespace

std::shared_ptr<CloudHTTPClient> makeCloudHTTPClient(const CloudTransportOptions& options) {
    // Must come before the state, whose constructor already creates a libcurl share.
    initialiseCurlOnce();
    auto state = std::make_shared<TransportState>();
    state->options = options;
    state->clock = options.clock ? options.clock : &systemCloudClock();
    state->caBundle = trustedCertificates(options.extraCAFile);
    // Each function holds the state by shared pointer, so the connections and the registry last as
    // long as any of them does.
    CloudHTTPOperations operations{
        .execute = [state](const CloudHTTPRequest& request,
                           std::stop_token stop) { return exchange(*state, request, std::move(stop)); },
        .upload =
            [state](const CloudHTTPRequest& request, const std::filesystem::path& file, std::stop_token stop) {
                return exchange(*state, request, std::move(stop), [&](Transfer& t) { t.sendFile(file); });
            },
        .progressUpload =
            [state](const CloudHTTPRequest& request, const std::filesystem::path& file, const CloudProgress& progress,
                    std::stop_token stop) {
                return exchange(*state, request, std::move(stop), [&](Transfer& t) {
                    t.sendFile(file);
                    t.reportUploads(progress);
                });
            },
        .progressDataUpload =
            [state](const CloudHTTPRequest& request, const CloudBytes& body, const CloudProgress& progress,
                    std::stop_token stop) {
                return exchange(*state, request, std::move(stop), [&](Transfer& t) {
                    t.sendBytes(body);
                    t.reportUploads(progress);
                });
            },
        .progressDownload =
            [state](const CloudHTTPRequest& request, const std::filesystem::path& destination,
                    const CloudProgress& progress, const CloudRegisterTask& registerTask, std::stop_token stop) {
                return download(*state, request, destination, progress, registerTask, std::move(stop));
            },
        .sleep = [state](double seconds, std::stop_token stop) { state->clock->sleep(seconds, std::move(stop)); },
        .close = [state] { state->closeAll(); },
    };
    return std::make_shared<CloudHTTPClient>(std::move(operations));
}

}  // namespace tessarine
