#include "cloudcore/cloud_http_executing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/errors/platform_error.h"

namespace tessarine {
namespace {

[[noreturn]] void throwErrno() { throw PlatformError::posix(errno); }

bool isSuccessStatus(int status) { return status >= 200 && status <= 299; }

class DescriptorGuard {
public:
    explicit DescriptorGuard(int fd) : fd_(fd) {}
    ~DescriptorGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    DescriptorGuard(const DescriptorGuard&) = delete;
    DescriptorGuard& operator=(const DescriptorGuard&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

}  // namespace

CloudBytes readCloudUploadFile(const std::filesystem::path& file) {
    const DescriptorGuard fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throwErrno();
    CloudBytes bytes;
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throwErrno();
        if (got == 0) return bytes;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
}

void writeCloudFileAtomically(const std::filesystem::path& destination, const CloudBytes& bytes) {
    std::string pattern = destination.string() + ".XXXXXX";
    const DescriptorGuard fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (fd.get() < 0) throwErrno();
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t put = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
            const int failure = errno;
            ::unlink(pattern.c_str());
            throw PlatformError::posix(failure);
        }
        written += size_t(put);
    }
    if (::rename(pattern.c_str(), destination.c_str()) != 0) {
        const int failure = errno;
        ::unlink(pattern.c_str());
        throw PlatformError::posix(failure);
    }
}

int64_t cloudFileSizeOrZero(const std::filesystem::path& file) noexcept {
    struct stat facts {};
    return ::stat(file.c_str(), &facts) == 0 ? int64_t(facts.st_size) : 0;
}

CloudHTTPResult CloudHTTPExecuting::data(const CloudHTTPRequest& request, bool, std::stop_token stop) {
    return data(request, std::move(stop));
}

CloudHTTPResult CloudHTTPExecuting::upload(const CloudHTTPRequest& request, const std::filesystem::path& file,
                                           std::stop_token stop) {
    CloudHTTPRequest withBody = request;
    withBody.body = readCloudUploadFile(file);
    return data(withBody, false, std::move(stop));
}

CloudHTTPResult CloudHTTPExecuting::upload(const CloudHTTPRequest& request, const CloudBytes& body,
                                           const CloudProgress& progress, std::stop_token stop) {
    CloudHTTPRequest withBody = request;
    withBody.body = body;
    CloudHTTPResult result = data(withBody, false, std::move(stop));
    if (progress) progress(int64_t(body.size()), int64_t(body.size()));
    return result;
}

CloudHTTPResult CloudHTTPExecuting::upload(const CloudHTTPRequest& request, const std::filesystem::path& file,
                                           const CloudProgress& progress, std::stop_token stop) {
    CloudHTTPResult result = upload(request, file, std::move(stop));
    const int64_t size = cloudFileSizeOrZero(file);
    if (progress) progress(size, size);
    return result;
}

CloudHTTPResponse CloudHTTPExecuting::download(const CloudHTTPRequest& request,
                                               const std::filesystem::path& destination, const CloudProgress& progress,
                                               std::stop_token stop) {
    CloudHTTPResult result = data(request, false, std::move(stop));
    if (isSuccessStatus(result.response.status)) {
        writeCloudFileAtomically(destination, result.body);
        if (progress) progress(int64_t(result.body.size()), int64_t(result.body.size()));
    }
    return result.response;
}

CloudHTTPResponse CloudHTTPExecuting::download(const CloudHTTPRequest& request,
                                               const std::filesystem::path& destination, const CloudProgress& progress,
                                               const CloudRegisterTask&, std::stop_token stop) {
    return download(request, destination, progress, std::move(stop));
}

}  // namespace tessarine
