/*
 * Compiles the pattern afresh on each call and returns the groups as copied strings, which do not
 * depend on the match object or the searched text.
 */
#include "tests/support/regex_text.h"

#include <regex>

namespace tessarine::test {
namespace {

RegexGroups groupsOf(const std::smatch& match) {
    RegexGroups groups;
    // Pattern (a)|(b) on "b" gives "b", nullopt, "b"; a group that matched nothing but took part
    // gives an empty string instead.
    for (const auto& group : match) groups.push_back(group.matched ? std::optional(group.str()) : std::nullopt);
    return groups;
}

}  // namespace

std::optional<RegexGroups> regexMatch(const std::string& text, const std::string& pattern) {
    std::smatch match;
    // A malformed pattern throws std::regex_error; nullopt means no match.
    if (!std::regex_match(text, match, std::regex(pattern))) return std::nullopt;
    return groupsOf(match);
}

std::optional<RegexGroups> regexSearch(const std::string& text, const std::string& pattern) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(pattern))) return std::nullopt;
    return groupsOf(match);
}

std::string regexReplace(const std::string& text, const std::string& pattern, const std::string& replacement) {
    return std::regex_replace(text, std::regex(pattern), replacement);
}

}  // namespace tessarine::test
