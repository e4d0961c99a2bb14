/*
 * Plays the user's consent in an OAuth sign-in: checks the query of the authorize request, mints a
 * code, hands it to `issue` and then answers the redirect, so the token side knows the code before
 * the browser can bring it back.
 */
#include "tests/support/cloud/fake_authorize_redirect.h"

#include <atomic>

#include "cloudcore/cloud_url.h"

namespace tessarine::testing {
namespace {

std::optional<std::string> firstItem(const FakeHTTPRequest& request, const std::string& name) {
    for (const auto& [key, value] : request.query) {
        if (key == name) return value;
    }
    return std::nullopt;
}

}  // namespace

FakeHTTPAnswer fakeAuthorizeRedirect(const FakeHTTPRequest& request, const FakeCodeIssuer& issue) {
    static std::atomic<int> serial = 0;
    const std::optional<std::string> redirectURI = firstItem(request, "redirect_uri");
    const std::optional<std::string> state = firstItem(request, "state");
    const std::optional<std::string> challenge = firstItem(request, "code_challenge");
    // An absent item is nullopt and compares unequal to "code", so a missing response_type is
    // refused like a wrong one; the method matters only beside a challenge.
    if (!redirectURI || !state || firstItem(request, "response_type") != "code" ||
        (challenge && firstItem(request, "code_challenge_method") != "S256"))
        return FakeHTTPAnswer(400, {{"Content-Type", "text/plain"}}, "bad authorize request");
    const std::string code = "authorized-code-" + std::to_string(++serial);
    issue(code, *redirectURI, challenge);
    const std::string location = *redirectURI + "?" + cloudFormEncoded({{"code", code}, {"state", *state}});
    return FakeHTTPAnswer(302, {{"Location", location}}, "");
}

}  // namespace tessarine::testing
