/*
 * The constructor fills absent operations with substitutes built on execute, so the request
 * methods call theirs without testing for it. Uploads and downloads pass one check of the stop
 * token and the closed flag and then run once, while data can loop through attempts and waits. The
 * lock guards the closed flag alone and is released before any operation runs, so requests overlap
 * and close() can reach the operations while they are busy. A request already past its check when
 * the flag is set is left to the close operation.
 */
#include "cloudcore/cloud_http_client.h"

#include <locale.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "base/errors/cancellation_error.h"
#include "cloudcore/cloud_access_error.h"

namespace tessarine {
namespace {

bool isSuccessful(int status) { return status >= 200 && status <= 299; }
bool isRetriedStatus(int status) { return status == 429 || (status >= 500 && status <= 599); }

void throwIfStopped(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

// The whole text as a C-locale floating-point number, whatever the process's locale.
std::optional<double> wholeNumber(const std::string& text) {
    // Created once, on first use, and kept for the life of the process.
    static const locale_t cLocale = ::newlocale(LC_NUMERIC_MASK, "C", nullptr);
    // strtod skips leading white space and so would accept " 5". Empty text would pass the end
    // check below as 0.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    char* end = nullptr;
    const double value = ::strtod_l(text.c_str(), &end, cLocale);
    // Any remainder refuses the text, so "5s" and the date form of Retry-After give none.
    if (end != text.c_str() + text.size()) return std::nullopt;
    return value;
}

CloudHTTPOperations withFallbacks(CloudHTTPOperations operations) {
    // A copy for the lambdas to own; a reference to the parameter would dangle once this function
    // returns.
    const CloudHTTPOperations::Execute execute = operations.execute;
    // This step has to come before the progressUpload one, which copies operations.upload as it
    // stands then. In the other order it could capture an empty function, and calling that throws.
    if (!operations.upload) {
        operations.upload = [execute](const CloudHTTPRequest& request, const std::filesystem::path& file,
                                      std::stop_token stop) {
            // The request is const, so the body goes into a copy, which holds the file's content
            // in memory during the exchange.
            CloudHTTPRequest withBody = request;
            withBody.body = readCloudUploadFile(file);
            return execute(withBody, std::move(stop));
        };
    }
    if (!operations.progressUpload) {
        operations.progressUpload = [upload = operations.upload](const CloudHTTPRequest& request,
                                                                 const std::filesystem::path& file,
                                                                 const CloudProgress& progress, std::stop_token stop) {
            CloudHTTPResult result = upload(request, file, std::move(stop));
            const int64_t size = cloudFileSizeOrZero(file);
            // Progress is reported once, after the exchange, with both numbers equal and whatever
            // the status.
            if (progress) progress(size, size);
            return result;
        };
    }
    if (!operations.progressDataUpload) {
        operations.progressDataUpload = [execute](const CloudHTTPRequest& request, const CloudBytes& body,
                                                  const CloudProgress& progress, std::stop_token stop) {
            CloudHTTPRequest withBody = request;
            withBody.body = body;
            CloudHTTPResult result = execute(withBody, std::move(stop));
            if (progress) progress(int64_t(body.size()), int64_t(body.size()));
            return result;
        };
    }
    if (!operations.progressDownload) {
        operations.progressDownload = [execute](const CloudHTTPRequest& request,
                                                const std::filesystem::path& destination, const CloudProgress& progress,
                                                const CloudRegisterTask&, std::stop_token stop) {
            CloudHTTPResult result = execute(request, std::move(stop));
            // The body of an unsuccessful answer is not written, so the destination is left as it
            // was; the caller sees the response without that body.
            if (isSuccessful(result.response.status)) {
                // Written before progress is reported, so a failed write throws without a report
                // of completion.
                writeCloudFileAtomically(destination, result.body);
                if (progress) progress(int64_t(result.body.size()), int64_t(result.body.size()));
            }
            return result.response;
        };
    }
    return operations;
}

}  // namespace

CloudHTTPClient::CloudHTTPClient(CloudHTTPOperations operations) : operations_(withFallbacks(std::move(operations))) {}

// When the token is stopped and the client is closed, CancellationError wins. The lock is released
// on return, so close() may still come between this check and the send.
void CloudHTTPClient::checkCanSend(const std::stop_token& stop) {
    throwIfStopped(stop);
    const std::lock_guard lock(stateLock_);
    if (isClosed_) throw CloudAccessError::closed();
}

double CloudHTTPClient::retryDelay(const CloudHTTPResponse& response, int attempt) {
    // Attempt 1 gives 2 seconds and attempt 2 gives 4; attempt 3 would give 8, which the cap below
    // cuts to 5.
    double delay = std::ldexp(1.0, attempt);
    if (const std::optional<std::string> field = response.header("Retry-After")) {
        // "0" means no wait and "120" is cut to 5. "nan" parses but fails the comparison, so the
        // back-off stays; "inf" passes and is capped.
        if (const std::optional<double> seconds = wholeNumber(*field); seconds && *seconds >= 0) delay = *seconds;
    }
    return std::min(delay, kMaximumRetryDelay);
}

// Retries are on in this overload; a request that must not be repeated needs the other one with
// false.
CloudHTTPResult CloudHTTPClient::data(const CloudHTTPRequest& request, std::stop_token stop) {
    return data(request, true, std::move(stop));
}

CloudHTTPResult CloudHTTPClient::data(const CloudHTTPRequest& request, bool retryTransient, std::stop_token stop) {
    if (!retryTransient) {
        checkCanSend(stop);
        return operations_.execute(request, stop);
    }
    throwIfStopped(stop);
    for (int attempt = 1;; ++attempt) {
        {
            // The flag is read again for each attempt, so a close() during the wait stops the next
            // send. The block ends the lock before execute, which would otherwise hold up other
            // requests and close().
            const std::lock_guard lock(stateLock_);
            if (isClosed_) throw CloudAccessError::closed();
        }
        double delay = 0;
        try {
            CloudHTTPResult result = operations_.execute(request, stop);
            // The last attempt's answer is returned as it is: after three 503s the caller gets the
            // 503, not an exception.
            if (!isRetriedStatus(result.response.status) || attempt >= kMaximumAttempts) return result;
            delay = retryDelay(result.response, attempt);
        } catch (const CloudTransportError& error) {
            if (!error.isTransient() || attempt >= kMaximumAttempts) throw;
            // No response came, so there is no Retry-After to read and the plain back-off applies.
            delay = std::min(std::ldexp(1.0, attempt), kMaximumRetryDelay);
        }
        operations_.sleep(delay, stop);
        // Catches a stop that arrives as the wait ends, before another attempt is sent.
        throwIfStopped(stop);
    }
}

CloudHTTPResult CloudHTTPClient::upload(const CloudHTTPRequest& request, const std::filesystem::path& file,
                                        std::stop_token stop) {
    // Uploads are handed over once; a 429 or 5xx goes straight back to the caller.
    checkCanSend(stop);
    return operations_.upload(request, file, stop);
}

CloudHTTPResult CloudHTTPClient::upload(const CloudHTTPRequest& request, const CloudBytes& body,
                                        const CloudProgress& progress, std::stop_token stop) {
    checkCanSend(stop);
    return operations_.progressDataUpload(request, body, progress, stop);
}

CloudHTTPResult CloudHTTPClient::upload(const CloudHTTPRequest& request, const std::filesystem::path& file,
                                        const CloudProgress& progress, std::stop_token stop) {
    checkCanSend(stop);
    return operations_.progressUpload(request, file, progress, stop);
}

CloudHTTPResponse CloudHTTPClient::download(const CloudHTTPRequest& request, const std::filesystem::path& destination,
                                            const CloudProgress& progress, std::stop_token stop) {
    return download(request, destination, progress, CloudRegisterTask(), std::move(stop));
}

CloudHTTPResponse CloudHTTPClient::download(const CloudHTTPRequest& request, const std::filesystem::path& destination,
                                            const CloudProgress& progress, const CloudRegisterTask& registerTask,
                                            std::stop_token stop) {
    checkCanSend(stop);
    return operations_.progressDownload(request, destination, progress, registerTask, stop);
}

void CloudHTTPClient::close() {
    {
        const std::lock_guard lock(stateLock_);
        if (isClosed_) return;
        // Set before the close operation runs, so requests that check from here on are refused
        // while it works. A second caller may return before the first has finished closing.
        isClosed_ = true;
    }
    // Run without the lock, so a slow close does not block threads that are checking the flag.
    operations_.close();
}

}  // namespace tessarine
