#pragma once

#include <optional>
#include <string>
#include <vector>

// Regular expressions for tests, compiled in one unit: <regex> costs every
// unit that includes it seconds of build time.
namespace tessarine::test {

// The whole match first, then each group; a group that took no part is empty.
using RegexGroups = std::vector<std::optional<std::string>>;

// The groups when the whole text matches the ECMAScript pattern.
std::optional<RegexGroups> regexMatch(const std::string& text, const std::string& pattern);
// The groups of the first match anywhere in the text.
std::optional<RegexGroups> regexSearch(const std::string& text, const std::string& pattern);
std::string regexReplace(const std::string& text, const std::string& pattern, const std::string& replacement);

}  // namespace tessarine::test
