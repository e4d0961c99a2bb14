/*
 * Turns a text into one fit for the report by replacing listed literal values first and then the
 * matches of ICU pattern rules. The text is decoded from UTF-8 once, passes through the steps as a
 * UTF-16 string, each step working on the result of the one before, and is encoded again at the
 * end. Patterns are run by matchers with a step limit, and the helpers return nullopt when the
 * engine gives up. The caller then drops the whole text for a fixed notice, because a
 * half-replaced text could still show what it should hide. The order of values and rules matters,
 * since an early replacement changes what later patterns can see.
 */
#include "app/diagnostics/diagnostic_redaction.h"

#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>

namespace tessarine {
namespace {

// ICU counts its time limit in ticks of 10,000 engine steps per search, and
// one search that finds nothing walks the whole text: the limit grows with
// the text. About 300 steps per character is several times what any rule
// takes on a text without backtracking, and far below what a text built to
// make a rule backtrack needs.
constexpr int32_t kRuleBaseTicks = 2000;
constexpr int32_t kCharactersPerTick = 32;

// The x flag lets the pattern span lines, as its white space is ignored. The look-arounds keep a
// match from starting or ending inside a longer run of hex digits and colons. They also steer the
// choice: in "fe80::1" the branch for a trailing "::" matches "fe80::", the closing look-ahead
// refuses the "1", and the engine goes on to the next branch, which takes the whole.
constexpr std::string_view kIPv6Pattern = R"((?ix)
(?<![0-9a-f:])
(?:
    ::(?:ffff(?::0{1,4})?:)?(?:[0-9]{1,3}\.){3}[0-9]{1,3}
    | (?:[0-9a-f]{1,4}:){1,4}:(?:[0-9]{1,3}\.){3}[0-9]{1,3}
    | (?:[0-9a-f]{1,4}:){7}[0-9a-f]{1,4}
    | (?:[0-9a-f]{1,4}:){1,7}:
    | (?:[0-9a-f]{1,4}:){1,6}:[0-9a-f]{1,4}
    | (?:[0-9a-f]{1,4}:){1,5}(?::[0-9a-f]{1,4}){1,2}
    | (?:[0-9a-f]{1,4}:){1,4}(?::[0-9a-f]{1,4}){1,3}
    | (?:[0-9a-f]{1,4}:){1,3}(?::[0-9a-f]{1,4}){1,4}
    | (?:[0-9a-f]{1,4}:){1,2}(?::[0-9a-f]{1,4}){1,5}
    | [0-9a-f]{1,4}:(?:(?::[0-9a-f]{1,4}){1,6})
    | :(?:(?::[0-9a-f]{1,4}){1,7}|:)
)
(?:%[0-9a-z_.-]+)?
(?![0-9a-f:]))";

// Null means that the pattern did not compile; callers test for it before making a matcher.
std::unique_ptr<icu::RegexPattern> compiled(std::string_view pattern, uint32_t flags = 0) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    std::unique_ptr<icu::RegexPattern> result(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), flags, where, status));
    if (U_FAILURE(status)) return nullptr;
    return result;
}

// The address pattern is the longest to compile; it serves the process's life.
const icu::RegexPattern* diagnosticIPv6Pattern() {
    // A compiled pattern is immutable, so calls can share it; the state of a search lives in the
    // matcher that each call makes for itself.
    static const std::unique_ptr<icu::RegexPattern> pattern = compiled(kIPv6Pattern);
    return pattern.get();
}

// The matcher refers to both the pattern and the text without copying them, so both must outlive
// it and the text must not change meanwhile.
std::unique_ptr<icu::RegexMatcher> matcherOf(const icu::RegexPattern& pattern, const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
    if (U_FAILURE(status)) return nullptr;
    // The length is in UTF-16 units: a text of 64,000 gets 2000 + 64,000 / 32 = 4000 ticks, and an
    // empty one still gets 2000.
    matcher->setTimeLimit(kRuleBaseTicks + text.length() / kCharactersPerTick, status);
    return U_SUCCESS(status) ? std::move(matcher) : nullptr;
}

// Every match of `pattern` replaced by the template; nullopt when the engine
// gave up.
std::optional<icu::UnicodeString> replacedEverywhere(const icu::RegexPattern& pattern, const icu::UnicodeString& text,
                                                     const icu::UnicodeString& replacement) {
    auto matcher = matcherOf(pattern, text);
    if (!matcher) return std::nullopt;
    // replaceAll would end quietly at a time-out and return a half-done text:
    // the checked find reports it.
    icu::UnicodeString result;
    UErrorCode status = U_ZERO_ERROR;
    // find returns false both at the end of the matches and on an error, so the status has to be
    // looked at again after the loop.
    while (matcher->find(status) && U_SUCCESS(status)) {
        // Copies the text since the previous match and then the template, in which "$" and "\" are
        // special; a literal replacement passed here must hold neither.
        matcher->appendReplacement(result, replacement, status);
        if (U_FAILURE(status)) return std::nullopt;
    }
    if (U_FAILURE(status)) return std::nullopt;
    matcher->appendTail(result);
    return result;
}

// The matches of `pattern` inside the stretches that hold a mark, each
// searched as a region that still sees its surroundings (word boundaries,
// look-arounds), replaced by the literal replacement.
std::optional<icu::UnicodeString> replacedInStretches(const icu::RegexPattern& pattern,
                                                      const icu::RegexPattern& stretch, const icu::RegexPattern& mark,
                                                      const icu::UnicodeString& text,
                                                      const icu::UnicodeString& replacement) {
    auto stretches = matcherOf(stretch, text);
    auto marks = matcherOf(mark, text);
    auto matches = matcherOf(pattern, text);
    if (!stretches || !marks || !matches) return std::nullopt;
    // Both settings survive the region calls below. Transparent bounds let \b and look-arounds
    // read past the stretch, and without anchoring bounds ^ and $ do not take its edges for the
    // ends of the text. A match itself still cannot leave the stretch.
    matches->useTransparentBounds(true);
    matches->useAnchoringBounds(false);
    icu::UnicodeString result;
    // End of the last replaced match, as an offset into the whole text. With the storage rule,
    // "open my.tvc now" has the stretches "open", "my.tvc" and "now", and only the second holds a
    // mark. Its match runs from 5 to 11, so "open " and the replacement are appended, copied
    // becomes 11, and " now" follows as the tail.
    int32_t copied = 0;
    UErrorCode status = U_ZERO_ERROR;
    while (stretches->find(status) && U_SUCCESS(status)) {
        int32_t begin = stretches->start(status), end = stretches->end(status);
        marks->region(begin, end, status);
        if (U_FAILURE(status)) return std::nullopt;
        bool marked = marks->find(status);
        if (U_FAILURE(status)) return std::nullopt;
        // Nothing is appended here: copied stays behind, and the skipped stretch goes over with
        // the next append or the tail.
        if (!marked) continue;
        matches->region(begin, end, status);
        while (U_SUCCESS(status) && matches->find(status) && U_SUCCESS(status)) {
            int32_t start = matches->start(status);
            result.append(text, copied, start - copied).append(replacement);
            copied = matches->end(status);
        }
        if (U_FAILURE(status)) return std::nullopt;
    }
    if (U_FAILURE(status)) return std::nullopt;
    result.append(text, copied, text.length() - copied);
    return result;
}

// Counts grapheme clusters, so a letter with a combining accent is one character. Without a break
// iterator it falls back to code points, which can only give the same or a higher count.
size_t characterCount(const std::string& value) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(value);
    if (U_FAILURE(status)) return static_cast<size_t>(text.countChar32());
    characters->setText(text);
    size_t count = 0;
    while (characters->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

}  // namespace

// Longest first, because a short value can be part of a longer one: with "ann" replaced before
// "/home/ann", the longer value would no longer be found and "/home/" would remain. Empty values
// count 0 and go out together with single characters, which would otherwise be replaced all over
// ordinary text.
std::vector<std::string> prepareRedactionValues(const std::vector<std::string>& values) {
    std::vector<std::pair<size_t, std::string>> counted;
    std::set<std::string> seen;
    for (const std::string& value : values) {
        if (!seen.insert(value).second) continue;
        size_t count = characterCount(value);
        if (count > 1) counted.emplace_back(count, value);
    }
    // Stable, so values of equal length keep the order in which they were gathered.
    std::stable_sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> prepared;
    prepared.reserve(counted.size());
    for (auto& [count, value] : counted) prepared.push_back(std::move(value));
    return prepared;
}

// The order carries meaning. "Authorization: Bearer abc" must meet the Bearer rule first: the key
// rule takes just one word as the value, so running earlier it would replace "Bearer" and leave
// "abc" standing. Likewise the IPv6 rule precedes the IPv4 one, which would cut the dotted tail
// off a mapped address and leave "::ffff:". In the rules with four strings the stretch must admit
// each character that a match can contain; widening the pattern alone would lose matches.
std::vector<RedactionRule> diagnosticRedactionRules() {
    return {
        {R"(-----BEGIN [^-]*PRIVATE KEY-----[\s\S]*?-----END [^-]*PRIVATE KEY-----)", "<REDACTED_PRIVATE_KEY>"},
        {R"((?im)^ssh-(?:rsa|ed25519|dss|ecdsa)\s+\S+(?:\s+.*)?$)", "<REDACTED_PUBLIC_KEY>"},
        {R"((?i)\bBearer\s+[A-Za-z0-9._~+/=-]+)", "Bearer <REDACTED_SECRET>"},
        {R"(\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\b)", "<REDACTED_TOKEN>"},
        // The optional quote before the separator takes JSON keys too.
        {R"((?i)\b(password|passphrase|secret|token|credential|authorization|access_token|refresh_token)\b()"
         R"("?\s*[:=]\s*)(?:"[^"]*"|'[^']*'|[^\s,;&]+))",
         "$1$2<REDACTED_SECRET>"},
        {R"((?i)([?&](?:access_token|refresh_token|token|key|code|secret|password)=)[^&\s]+)", "$1<REDACTED_SECRET>"},
        {R"((?i)(?:file://)?/Users/[^\s"'<>]+)", "<REDACTED_USER_PATH>"},
        {R"((?i)/Volumes/[^\s"'<>]+)", "<REDACTED_VOLUME_PATH>"},
        // Where users and mounted storages live on Linux.
        {R"((?i)(?:file://)?/home/[^\s"'<>]+)", "<REDACTED_USER_PATH>"},
        {R"((?i)/(?:run/)?media/[^\s"'<>]+)", "<REDACTED_VOLUME_PATH>"},
        {R"((?i)\b[^\s/\\:"']+\.(?:tvc|tva)\b)", "<REDACTED_STORAGE>", R"([^\s/\\:"']+)", R"((?i)\.tv[ca])"},
        {R"(\b[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\b)", "<REDACTED_UUID>"},
        {R"((?i)\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}\b)", "<REDACTED_EMAIL>", R"((?i)[A-Z0-9._%+@-]+)", "@"},
        {std::string(kIPv6Pattern), "<REDACTED_IP>"},
        {R"((?i)(?<![0-9a-f])(?:(?:[0-9a-f]{2}[:-]){5}[0-9a-f]{2}|(?:[0-9a-f]{4}\.){2}[0-9a-f]{4})(?![0-9a-f]))",
         "<REDACTED_MAC>"},
        {R"((?<![0-9])(?:25[0-5]|2[0-4][0-9]|[01]?[0-9]?[0-9])(?:\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9]?[0-9])){3})"
         R"((?![0-9]))",
         "<REDACTED_IP>"},
    };
}

std::string redactDiagnosticText(std::string_view text, const std::vector<std::string>& values) {
    return redactDiagnosticText(text, values, diagnosticRedactionRules());
}

// The values are applied in the order given, so callers pass them through prepareRedactionValues
// first.
std::string redactDiagnosticText(std::string_view text, const std::vector<std::string>& values,
                                 const std::vector<RedactionRule>& rules) {
    icu::UnicodeString current = icu::UnicodeString::fromUTF8(text);
    const icu::UnicodeString redacted = icu::UnicodeString::fromUTF8("<REDACTED>");
    for (const std::string& value : values) {
        // An empty value would match between every two characters.
        if (value.empty()) continue;
        // The literal flag takes dots, brackets and backslashes in a value as plain characters, so
        // a path needs no escaping.
        auto pattern = compiled(value, UREGEX_LITERAL | UREGEX_CASE_INSENSITIVE);
        if (!pattern) continue;
        auto replaced = replacedEverywhere(*pattern, current, redacted);
        if (!replaced) return std::string(kUnsanitizedSectionText);
        current = std::move(*replaced);
    }
    for (const RedactionRule& rule : rules) {
        // Owns a pattern compiled for this rule until the end of the turn; the raw pointer below
        // refers either to it or to the shared address pattern.
        std::unique_ptr<icu::RegexPattern> own;
        const icu::RegexPattern* pattern = nullptr;
        // The shared pattern is recognised by its text, so a rule list from a caller gets it too
        // if it holds the same string.
        if (rule.pattern == kIPv6Pattern) {
            pattern = diagnosticIPv6Pattern();
        } else {
            own = compiled(rule.pattern);
            pattern = own.get();
        }
        if (!pattern) continue;
        const icu::UnicodeString replacement = icu::UnicodeString::fromUTF8(rule.replacement);
        std::optional<icu::UnicodeString> replaced;
        if (rule.scope == RedactionScope::markedStretches) {
            auto stretch = compiled(rule.stretch);
            auto mark = compiled(rule.mark);
            if (!stretch || !mark) continue;
            replaced = replacedInStretches(*pattern, *stretch, *mark, current, replacement);
        } else {
            replaced = replacedEverywhere(*pattern, current, replacement);
        }
        if (!replaced) return std::string(kUnsanitizedSectionText);
        current = std::move(*replaced);
    }
    std::string result;
    current.toUTF8String(result);
    return result;
}

}  // namespace tessarine
