#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessarine {

// Where a rule looks for its matches.
enum class RedactionScope {
    // The whole text.
    wholeText,
    // Only the stretches (matches of `stretch`) in which `mark` occurs: the
    // same matches as over the whole text for a rule whose every match lies in
    // one stretch, without the quadratic backtracking of long stretches that
    // cannot match. The replacement is then literal text.
    markedStretches,
};

// One pattern rule: ICU syntax with inline flags, a template with $1 and $2.
struct RedactionRule {
    RedactionRule(std::string pattern, std::string replacement)
        : pattern(std::move(pattern)), replacement(std::move(replacement)) {}
    RedactionRule(std::string pattern, std::string replacement, std::string stretch, std::string mark)
        : pattern(std::move(pattern)),
          replacement(std::move(replacement)),
          scope(RedactionScope::markedStretches),
          stretch(std::move(stretch)),
          mark(std::move(mark)) {}

    std::string pattern;
    std::string replacement;
    RedactionScope scope = RedactionScope::wholeText;
    std::string stretch;
    std::string mark;
};

// What stands in a report file for a text that a rule could not finish
// (time limit, stack) over: never the unredacted text.
inline constexpr std::string_view kUnsanitizedSectionText = "[This section could not be sanitized and was left out.]";

// The values of more than one user-perceived character, without exact
// duplicates, longest first.
std::vector<std::string> prepareRedactionValues(const std::vector<std::string>& values);

// The report's rules, in the order they apply: secrets and key material,
// paths, storage file names, identifiers, addresses.
std::vector<RedactionRule> diagnosticRedactionRules();

// The text with each value (from prepareRedactionValues) replaced by
// "<REDACTED>", case-insensitively and literally, and then each rule applied
// in order to the result of the one before; a rule that does not compile is
// skipped. Ill-formed UTF-8 is decoded with U+FFFD. Never fails: a rule that
// runs out of time or stack turns the whole text into kUnsanitizedSectionText.
std::string redactDiagnosticText(std::string_view text, const std::vector<std::string>& values);
std::string redactDiagnosticText(std::string_view text, const std::vector<std::string>& values,
                                 const std::vector<RedactionRule>& rules);

}  // namespace tessarine
