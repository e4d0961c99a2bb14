/*
 * Supplies default bodies for the transport's overloads, so that an implementation must write only
 * the two-argument data() and close(). Each default ends in that data() call unless an override
 * steps in: uploads put the payload into a copy of the request, and downloads hold the whole
 * answer in memory before writing it out. Progress is therefore reported once, after the exchange,
 * and a throw from data() skips it.
 */
#include "cloudcore/cloud_http_executing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/errors/platform_error.h"
#include "platform/files/file_replacement.h"
#include "platform/files/system_files.h"
#include "platform/files/unique_fd.h"

namespace tessarine {
namespace {

// Call this directly after the failing call, before anything else can overwrite errno.
[[noreturn]] void throwErrno() { throw PlatformError::posix(errno); }

bool isSuccessStatus(int status) { return status >= 200 && status <= 299; }

}  // namespace

CloudBytes readCloudUploadFile(const std::filesystem::path& file) {
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) throwErrno();
    std::string text;
    // The error is built from errno before unwinding destroys fd, so closing the descriptor cannot
    // replace the reason for the read failure.
    if (!readToEnd(fd.get(), text)) throwErrno();
    return CloudBytes(text.begin(), text.end());
}

void writeCloudFileAtomically(const std::filesystem::path& destination, const CloudBytes& bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // replaceFile hands back the error code itself, so errno is not consulted here.
    if (const int failure = replaceFile(destination.string(), text); failure != 0) throw PlatformError::posix(failure);
}

int64_t cloudFileSizeOrZero(const std::filesystem::path& file) noexcept {
    struct stat facts {};
    // 0 stands for an empty file as well as a failed stat; a caller cannot tell them apart.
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
    // The status is not looked at: an upload answered with 500 also reports progress, and the
    // caller reads the outcome from the result.
    if (progress) progress(int64_t(body.size()), int64_t(body.size()));
    return result;
}

CloudHTTPResult CloudHTTPExecuting::upload(const CloudHTTPRequest& request, const std::filesystem::path& file,
                                           const CloudProgress& progress, std::stop_token stop) {
    CloudHTTPResult result = upload(request, file, std::move(stop));
    // A failed stat gives progress(0, 0) instead of failing an upload that has already finished.
    const int64_t size = cloudFileSizeOrZero(file);
    if (progress) progress(size, size);
    return result;
}

CloudHTTPResponse CloudHTTPExecuting::download(const CloudHTTPRequest& request,
                                               const std::filesystem::path& destination, const CloudProgress& progress,
                                               std::stop_token stop) {
    CloudHTTPResult result = data(request, false, std::move(stop));
    if (isSuccessStatus(result.response.status)) {
        // The file is written before progress runs, so a completion report means the destination
        // is in place; a failed write throws and reports nothing.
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
