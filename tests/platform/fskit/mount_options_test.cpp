/*
 * Checks, mostly with tables, how mount arguments are parsed into flags, words and values, and how
 * the same arguments are rewritten for the log with secret values replaced. The parser and the
 * redactor each read the raw arguments, so one test runs both on the same input and compares where
 * a secret ends. That test also passes the redacted list through the formatter, since the printed
 * line is what must not hold the secret.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "platform/fskit/mount_options.h"

namespace tessarine::fskit {
namespace {

// One input and the result expected for it. The map is compared whole, so an extra key fails a
// case just as a missing one does.
struct ParseCase {
    std::vector<std::string> arguments;
    bool readOnly;
    bool readWrite;
    bool force;
    std::map<std::string, std::string> values;
};

TEST(FskitMountOptions, ParsesFlagsListsAndValuesAsTheGrammarSays) {
    // Order counts for ro and rw: "ro,rw" ends with readWrite alone, because rw clears readOnly,
    // but "rw,ro" leaves both set. "-o" takes the next argument as its list whatever it looks
    // like, so the "-r" after it is not the flag. Keys are stored in lower case and the last value
    // wins, so VolName=A,volname=B gives B. A piece is split at its first "=", so pass=a=b yields
    // "a=b". Unknown arguments are skipped without an error.
    const std::vector<ParseCase> cases = {
        {{}, false, false, false, {}},
        {{"-o", "rdonly,volname=Backup"}, true, false, false, {{"volname", "Backup"}}},
        {{"-ordonly"}, true, false, false, {}},
        {{"rdonly"}, true, false, false, {}},
        {{"ro"}, true, false, false, {}},
        // A bare argument is compared exactly; an option list in any case.
        {{"RDONLY"}, false, false, false, {}},
        {{"-o", "RDONLY"}, true, false, false, {}},
        {{"-o", "ro,rw"}, false, true, false, {}},
        {{"-o", "rw,ro"}, true, true, false, {}},
        {{"rw"}, false, true, false, {}},
        {{"-o"}, false, false, false, {}},
        {{"-o", "-r"}, false, false, false, {}},
        {{"-r"}, true, false, false, {}},
        {{"--rdonly"}, true, false, false, {}},
        {{"-f"}, false, false, true, {}},
        {{"--force"}, false, false, true, {}},
        {{"force"}, false, false, true, {}},
        {{"Force"}, false, false, false, {}},
        {{"-o", "FORCE"}, false, false, true, {}},
        // Spaces around "=" stay in the key: only the whole piece is trimmed.
        {{"-o", "volname = X"}, false, false, false, {{"volname ", " X"}}},
        {{"-o", " \tro \t"}, true, false, false, {}},
        {{"-o", "volname="}, false, false, false, {{"volname", ""}}},
        {{"-o", "VolName=A,volname=B"}, false, false, false, {{"volname", "B"}}},
        {{"-o", "pass=a=b"}, false, false, false, {{"pass", "a=b"}}},
        {{"token=abc"}, false, false, false, {{"token", "abc"}}},
        {{"-o", ",,ro,,"}, true, false, false, {}},
        {{"unknown", "-x", "-o", "nobrowse"}, false, false, false, {}},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.arguments) label += "[" + a + "]";
        MountOptions parsed = parseMountOptions(c.arguments);
        EXPECT_EQ(parsed.readOnly, c.readOnly) << label;
        EXPECT_EQ(parsed.readWrite, c.readWrite) << label;
        EXPECT_EQ(parsed.force, c.force) << label;
        EXPECT_EQ(parsed.values, c.values) << label;
    }
    // Options without a value are kept in words, in lower case.
    EXPECT_EQ(parseMountOptions({"-o", "NoBrowse,ro"}).words.count("nobrowse"), 1u);
}

TEST(FskitMountOptions, RedactsEverySecretTheParserCouldTake) {
    // Redaction runs to the end of the argument, not to the next comma, because a secret may
    // contain commas; that is why volname=x,ro vanishes after a password. Later arguments are
    // kept. Keys match whole, in any case and with spaces around them ignored, so passwords and
    // passwd stay visible. A key without "=" has no value to hide.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        {{}, {}},
        // Capital letter, after a comma and a space: the value runs to the end of the list.
        {{"-o", "ro, Password=secret,volname=X"}, {"-o", "ro, Password=<redacted>"}},
        // Directly after -o.
        {{"-opass=hunter2"}, {"-opass=<redacted>"}},
        {{"token=abc", "-o", "volname=x"}, {"token=<redacted>", "-o", "volname=x"}},
        {{"-o", "ro,,token=t"}, {"-o", "ro,,token=<redacted>"}},
        {{"-o", "TOKEN = t "}, {"-o", "TOKEN =<redacted>"}},
        {{"-o", "passwords=x,passwd=y"}, {"-o", "passwords=x,passwd=y"}},
        {{"-o", "password=ab,cd,ef,volname=x,ro"}, {"-o", "password=<redacted>"}},
        {{"-o", "password"}, {"-o", "password"}},
        {{"-r", "-f", "ro"}, {"-r", "-f", "ro"}},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(redactedMountOptions(input), expected);
}

// Secrets whose own bytes are digits and signs, which neither the keys nor
// "<redacted>" hold: none of them may reach the log line, and the parser takes exactly
// that value, so the two agree on where it ends.
TEST(FskitMountOptions, RedactionAndParserAgreeOnWhereASecretEnds) {
    struct Case {
        std::vector<std::string> arguments;
        std::string key;
        std::string secret;
    };
    // In "pass=1,password=2" the first secret key takes the rest, so the second is part of its
    // value. " PASS " is looked up as "pass", unlike "volname = X" above, whose key keeps its
    // space. An empty secret must still show the marker.
    const std::vector<Case> cases = {
        {{"-o", "password=1,2=3"}, "password", "1,2=3"},
        {{"-o", "pass="}, "pass", ""},
        {{"-o", "ro,pass=4#5,6,volname=7"}, "pass", "4#5,6,volname=7"},
        {{"-opassword=8,=9"}, "password", "8,=9"},
        {{"token=1=2,3"}, "token", "1=2,3"},
        {{"-o", "volname=x, PASS =4,5"}, "pass", "4,5"},
        {{"-o", "-otoken=6,7"}, "token", "6,7"},
        {{"-o", "pass=1,password=2"}, "pass", "1,password=2"},
        {{"-o", "ro,password=#!%,", "-o", "volname=y"}, "password", "#!%,"},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const auto& a : c.arguments) label += "[" + a + "]";
        EXPECT_EQ(parseMountOptions(c.arguments).values[c.key], c.secret) << label;
        const std::string line = formattedOptionList(redactedMountOptions(c.arguments));
        for (char byte : c.secret) {
            // Commas, equal signs and letters can be in the line for other reasons, so finding one
            // proves nothing. For "1,2=3" the bytes searched for are 1, 2 and 3. The cast is
            // needed because isalpha is undefined for negative char values.
            if (byte == ',' || byte == '=' || std::isalpha(static_cast<unsigned char>(byte))) continue;
            EXPECT_EQ(line.find(byte), std::string::npos) << label << " -> " << line;
        }
        EXPECT_NE(line.find("=<redacted>"), std::string::npos) << label << " -> " << line;
    }
    // What comes before a secret is parsed and shown as it was.
    MountOptions parsed = parseMountOptions({"-o", "ro,volname=x,password=1,rw"});
    EXPECT_TRUE(parsed.readOnly);
    // The trailing rw belongs to the password's value "1,rw", so it neither sets readWrite nor
    // clears the earlier ro.
    EXPECT_FALSE(parsed.readWrite);
    EXPECT_EQ(parsed.values["volname"], "x");
    EXPECT_EQ(redactedMountOptions({"-o", "ro,volname=x,password=1,rw"}),
              (std::vector<std::string>{"-o", "ro,volname=x,password=<redacted>"}));
}

TEST(FskitMountOptions, PrintsListsAsQuotedStrings) {
    EXPECT_EQ(formattedOptionList({}), "[]");
    // Quotes inside an argument are escaped with a backslash, so the end of each argument stays
    // visible.
    EXPECT_EQ(formattedOptionList({"-o", "ro,volname=A \"B\""}), "[\"-o\", \"ro,volname=A \\\"B\\\"\"]");
}

}  // namespace
}  // namespace tessarine::fskit
