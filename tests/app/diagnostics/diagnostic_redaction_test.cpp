#include "app/diagnostics/diagnostic_redaction.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/process/run_process.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(RedactionValues, CountedAsSeenDeduplicatedLongestFirst) {
    // "é" written as e and a combining accent is one character; so is a flag.
    auto prepared = prepareRedactionValues(
        {"al", "x", "e\xCC\x81", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", "/home/al", "al", "", "host-1", "ab"});
    ASSERT_EQ(prepared.size(), 4u);
    EXPECT_EQ(prepared[0], "/home/al");
    EXPECT_EQ(prepared[1], "host-1");
    EXPECT_EQ(std::set<std::string>(prepared.begin() + 2, prepared.end()), (std::set<std::string>{"al", "ab"}));
}

TEST(Redaction, EdgeCases) {
    struct Case {
        std::vector<std::string> values;
        std::string text;
        std::string expected;
    };
    const std::vector<std::string> home = {"/Users/alice", "alice"};
    const std::vector<std::string> linuxHome = {"/home/alice", "alice"};
    const Case cases[] = {
        {home, "open /Users/alice/Documents/a.txt and /Users/bob/b c",
         "open <REDACTED>/Documents/a.txt and "
         "<REDACTED_USER_PATH> c"},
        {linuxHome, "cd /home/alice/x; cat file:///home/bob/y\"z", "cd <REDACTED>/x; cat <REDACTED_USER_PATH>\"z"},
        {{},
         "at /Volumes/Disk/f and /media/bob/USB/g and /run/media/bob/S/h",
         "at <REDACTED_VOLUME_PATH> and "
         "<REDACTED_VOLUME_PATH> and "
         "<REDACTED_VOLUME_PATH>"},
        {home, "/Users/alice/Vault.TVC and /Users/alice/Notes.tVa",
         "<REDACTED>/<REDACTED_STORAGE> and "
         "<REDACTED>/<REDACTED_STORAGE>"},
        {prepareRedactionValues({"Al"}), "{\"alpha\": \"AL\", \"key\": 1}",
         "{\"<REDACTED>pha\": \"<REDACTED>\", "
         "\"key\": 1}"},
        {prepareRedactionValues({"a"}), "a cat", "a cat"},
        {{}, "Authorization: Bearer abc.DEF-123", "Authorization: <REDACTED_SECRET> <REDACTED_SECRET>"},
        {{},
         "password = \"my pass word\" then secret:'a b' end",
         "password = <REDACTED_SECRET> then "
         "secret:<REDACTED_SECRET> end"},
        {{},
         R"({"access_token":"at 1","refresh_token": "rt","expires_in":3600})",
         R"({"access_token":<REDACTED_SECRET>,"refresh_token": <REDACTED_SECRET>,"expires_in":3600})"},
        {{},
         "GET /cb?password=p1&code=c1&key=k1&x=1",
         "GET /cb?password=<REDACTED_SECRET>&code=<REDACTED_SECRET>"
         "&key=<REDACTED_SECRET>&x=1"},
        {{}, "link fe80::1ff:fe23:4567:890a%eth0 up", "link <REDACTED_IP> up"},
        {{}, "from 10.0.0.255 not 256.1.1.1", "from <REDACTED_IP> not 256.1.1.1"},
        {{}, "00:1a:2B:3c:4d:5e 00-1A-2b-3c-4d-5e 001a.2b3c.4d5e", "<REDACTED_MAC> <REDACTED_MAC> <REDACTED_MAC>"},
        {{}, "id 0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0.", "id <REDACTED_UUID>."},
        {{}, "mail bob.smith+x@example.co.uk now", "mail <REDACTED_EMAIL> now"},
        {{}, "", ""},
        {home, "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(redactDiagnosticText(c.text, c.values), c.expected) << c.text;
}

TEST(Redaction, RuleThatDoesNotCompileIsSkipped) {
    std::vector<RedactionRule> rules = {{"b", "B"}, {"(", "X"}, {"a", "A"}};
    EXPECT_EQ(redactDiagnosticText("abc", {}, rules), "ABc");
    // Only the rules that compile leave their mark in the report's list too.
    auto withBroken = diagnosticRedactionRules();
    withBroken.insert(withBroken.begin() + 3, RedactionRule{"[unclosed", "?"});
    EXPECT_EQ(redactDiagnosticText("token=abc 10.1.2.3", {}, withBroken), "token=<REDACTED_SECRET> <REDACTED_IP>");
}

TEST(Redaction, TextBuiltToBacktrackGivesThePlaceholder) {
    // Nested quantifiers try every split of the run: exponential.
    const std::string text = "secret=1 " + std::string(48, 'x');
    EXPECT_TRUE(redactDiagnosticText(text, {}, {{"(x+x+)+y", "z"}}) == kUnsanitizedSectionText);
    // So does a rule that cannot expand its template: never the text as it was.
    EXPECT_TRUE(redactDiagnosticText(text, {}, {{"secret", "$3"}}) == kUnsanitizedSectionText);
}

// RFC 7519 section 3.1.
const std::string kRfc7519Jwt =
    "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFt"
    "cGxlLmNvbS9pc19yb290Ijp0cnVlfQ.dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

// RFC 4291 section 2.2 and RFC 5952.
const char* const kStandardAddressForms[] = {"2001:DB8:0:0:8:800:200C:417A",
                                             "FF01:0:0:0:0:0:0:101",
                                             "0:0:0:0:0:0:0:1",
                                             "2001:DB8::8:800:200C:417A",
                                             "FF01::101",
                                             "::1",
                                             "::",
                                             "::13.1.68.3",
                                             "::FFFF:129.144.52.38",
                                             "2001:db8::1",
                                             "2001:db8:0:1:1:1:1:1",
                                             "2001:db8::2:1",
                                             "2001:0:0:1::1",
                                             "2001:db8:aaaa:bbbb:cccc:dddd:eeee:aaaa",
                                             "fe80::2%en0"};

// Key material and identifiers as the tools of this machine write them.
struct GeneratedSecrets {
    std::vector<std::pair<std::string, std::string>> privateKeys;  // file name, PEM or OpenSSH block
    std::string publicKey;                                         // ssh-keygen's ".pub" line
    std::string uuid;                                              // uuidgen's line
};

void generateSecrets(const testing::TemporaryFolder& folder, GeneratedSecrets& secrets) {
    ASSERT_FALSE(folder.path().empty());
    struct Tool {
        std::string path;
        std::vector<std::string> arguments;
        std::string file;
    };
    const Tool tools[] = {
        {"/usr/bin/openssl", {"genpkey", "-algorithm", "ed25519", "-out", folder.file("genpkey.pem")}, "genpkey.pem"},
        {"/usr/bin/openssl", {"genrsa", "-traditional", "-out", folder.file("rsa.pem"), "1024"}, "rsa.pem"},
        {"/usr/bin/openssl",
         {"ecparam", "-genkey", "-name", "prime256v1", "-noout", "-out", folder.file("ec.pem")},
         "ec.pem"},
        {"/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "al@host", "-f", folder.file("id")}, "id"},
    };
    for (const Tool& tool : tools) {
        ProcessResult run = runProcess(tool.path, tool.arguments, std::chrono::seconds(30));
        ASSERT_EQ(run.status, 0) << run.output;
        std::string key = fileText(folder.file(tool.file));
        ASSERT_NE(key.find("PRIVATE KEY-----"), std::string::npos) << tool.file;
        secrets.privateKeys.emplace_back(tool.file, key);
    }
    secrets.publicKey = fileText(folder.file("id.pub"));
    ASSERT_EQ(secrets.publicKey.rfind("ssh-ed25519 ", 0), 0u) << secrets.publicKey;
    ProcessResult uuid = runProcess("/usr/bin/uuidgen", {}, std::chrono::seconds(30));
    ASSERT_EQ(uuid.status, 0) << uuid.output;
    secrets.uuid = uuid.output + "\n";
}

TEST(Redaction, RealKeysAndTokens) {
    testing::TemporaryFolder folder;
    GeneratedSecrets secrets;
    ASSERT_NO_FATAL_FAILURE(generateSecrets(folder, secrets));
    for (const auto& [file, key] : secrets.privateKeys) {
        EXPECT_EQ(redactDiagnosticText("key: " + key + "after", {}), "key: <REDACTED_PRIVATE_KEY>\nafter") << file;
    }
    EXPECT_EQ(redactDiagnosticText("first\n" + secrets.publicKey + "last", {}), "first\n<REDACTED_PUBLIC_KEY>\nlast");
    EXPECT_EQ(redactDiagnosticText("jwt " + kRfc7519Jwt + " end", {}), "jwt <REDACTED_TOKEN> end");
    EXPECT_EQ(redactDiagnosticText("disk " + secrets.uuid, {}), "disk <REDACTED_UUID>\n");
}

TEST(Redaction, AddressFormsOfTheStandards) {
    // Every form is hidden as a whole.
    for (const char* address : kStandardAddressForms) {
        EXPECT_EQ(redactDiagnosticText(std::string("[") + address + "] ok", {}), "[<REDACTED_IP>] ok") << address;
    }
}

// A corpus of the inputs above and lines like the project's logs.
std::string asciiCorpus(size_t size, const GeneratedSecrets& secrets) {
    std::vector<std::string> lines = {
        "2026-12-18T09:00:00+0000 host tessarine-mount[812]: mounted /home/alice/Vaults/Work.tvc at /media/alice/Work",
        "2026-12-18T09:00:01+0000 host tessarinefs[900]: probe 0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0 ok from "
        "fe80::1%eth0",
        "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl",
        R"({"access_token":"ya29.a0Af_x","expires_in":3599,"refresh_token":"1//0g-x","token_type":"Bearer"})",
        "GET https://cloud.example.com/oauth?code=4/0Ab&state=x&password=hunter2 HTTP/1.1 from 192.168.1.20",
        "user alice@example.org on 00:1a:2b:3c:4d:5e and 001a.2b3c.4d5e, 256.300.1.1 and 10.0.0.1",
        "open file:///Users/bob/Secret.TVA; /Volumes/Disk 2/x; 2001:DB8::8:800:200C:417A; ::FFFF:129.144.52.38",
        "a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.tv and x@y@z@w",
        "secret = 'a b' passphrase:\"c d\" credential=e,f token=g;h ALICE Host-7 alICE",
        "cloud: id_token " + kRfc7519Jwt + " for volume " + secrets.uuid,
        secrets.publicKey,
    };
    for (const auto& [file, key] : secrets.privateKeys) lines.push_back("key " + file + ":\n" + key);
    std::string addresses = "peers";
    for (const char* address : kStandardAddressForms) addresses += std::string(" [") + address + "]," + address;
    lines.push_back(addresses);
    std::string corpus;
    for (size_t n = 0; corpus.size() < size; ++n) corpus += lines[n % lines.size()] + " #" + std::to_string(n) + "\n";
    return corpus;
}

TEST(Redaction, MatchesPythonReOnAsciiCorpus) {
    testing::TemporaryFolder folder;
    GeneratedSecrets secrets;
    ASSERT_NO_FATAL_FAILURE(generateSecrets(folder, secrets));
    const std::string corpus = asciiCorpus(1 << 20, secrets);
    const auto values = prepareRedactionValues({"/home/alice", "alice", "Host-7", "Work"});
    nlohmann::json spec{{"values", values}, {"input", folder.file("in")}, {"output", folder.file("out")}};
    for (const RedactionRule& rule : diagnosticRedactionRules()) {
        spec["rules"].push_back({{"pattern", rule.pattern}, {"replacement", rule.replacement}});
    }
    std::ofstream(folder.file("in"), std::ios::binary) << corpus;
    std::ofstream(folder.file("spec.json")) << spec.dump();
    ProcessResult run = runProcess("/usr/bin/python3", {TESSARINE_REDACTION_ORACLE, folder.file("spec.json")});
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string expected = fileText(folder.file("out"));
    const std::string actual = redactDiagnosticText(corpus, values);
    ASSERT_EQ(actual.size(), expected.size());
    EXPECT_TRUE(actual == expected);
}

// A rule that searches only marked stretches against the same rule over the
// whole text.
void expectSameAsWholeText(const RedactionRule& rule, const std::string& corpus) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    std::unique_ptr<icu::RegexPattern> pattern(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(rule.pattern), 0, where, status));
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(corpus);
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
    icu::UnicodeString replaced = matcher->replaceAll(icu::UnicodeString::fromUTF8(rule.replacement), status);
    ASSERT_TRUE(U_SUCCESS(status));
    std::string expected;
    replaced.toUTF8String(expected);
    EXPECT_TRUE(redactDiagnosticText(corpus, {}, {rule}) == expected) << rule.pattern;
}

// Where ICU's case closure and word boundaries meet non-ASCII, and over
// stretches long enough to make the unsegmented rules backtrack.
TEST(Redaction, StretchRulesMatchTheWholeTextRule) {
    std::string corpus;
    const std::string lines[] = {
        "Ünïcödé.tvc straße.TVA naïve.tv café.tvcx \xE2\x84\xAA"
        "elvin.tvc e\xCC\x81.tva",
        "jos\xC3\xA9@ex\xC3\xA4mple.com \xC5\xBF"
        "am@example.org \xE2\x84\xAA@host.de a@b.c \xD0\xB8@\xD0\xB8.\xD1\x80\xD1\x84",
        "\xE6\x96\x87\xE4\xBB\xB6.tvc:x.tvc/y.TVC\\z.tva\"q.tvc' ok.tvc\xE2\x80\x83next.tva",
        "mail:b\xC3\xBC\x72o@ex.ample.co.jp;x@y.zz@w.vv",
    };
    for (int n = 0; n < 200; ++n) corpus += lines[n % std::size(lines)] + "\n";
    std::vector<RedactionRule> stretchRules;
    for (const RedactionRule& rule : diagnosticRedactionRules()) {
        if (rule.scope == RedactionScope::markedStretches) stretchRules.push_back(rule);
    }
    ASSERT_EQ(stretchRules.size(), 2u);
    for (const RedactionRule& rule : stretchRules) expectSameAsWholeText(rule, corpus);
    // Stretches of 2 MiB, each marked for one rule; the other rule over the
    // whole text would backtrack over them quadratically.
    std::string dotted, atRuns;
    for (size_t n = 0; dotted.size() < (2u << 20); ++n) dotted += "a.";
    for (size_t n = 0; atRuns.size() < (2u << 20); ++n) atRuns += n % 5 ? "@@@@" : "a@b.";
    expectSameAsWholeText(stretchRules[0], dotted + "x.tvc");
    expectSameAsWholeText(stretchRules[1], atRuns + "com");
    EXPECT_TRUE(redactDiagnosticText(dotted, {}) == dotted);
}

}  // namespace
}  // namespace tessarine
