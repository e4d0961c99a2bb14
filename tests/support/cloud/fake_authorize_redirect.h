#pragma once

// The provider's sign-in page as a scripted browser meets it: a GET of the
// authorize URL is at once the user agreeing, and answers 302 to its
// "redirect_uri" with a fresh code and the "state" it was given.

#include <functional>
#include <optional>
#include <string>

#include "tests/support/cloud/fake_http_server.h"

namespace tessarine::testing {

// Called with the new code, the redirect URI and the "code_challenge" (none
// when absent), so that the token endpoint takes the code once.
using FakeCodeIssuer =
    std::function<void(const std::string& code, const std::string& redirectURI, const std::optional<std::string>&)>;

// 400 without "redirect_uri", "state" or "response_type=code"; a challenge
// must come with method S256.
FakeHTTPAnswer fakeAuthorizeRedirect(const FakeHTTPRequest& request, const FakeCodeIssuer& issue);

}  // namespace tessarine::testing
