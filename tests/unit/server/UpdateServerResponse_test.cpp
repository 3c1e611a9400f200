// Parsing of update-server answer bodies.
#include <gtest/gtest.h>

#include "server/UpdateServerResponse.h"

namespace {

using namespace UpdateServerResponse;
using Lines = std::vector<std::string>;

// Pulls lines from a LineCursor until Next returns an empty optional, so each case below sees
// exactly the lines the parsers get.
Lines SplitLines(const std::string& body) {
    Lines lines;
    LineCursor cursor(body);
    while (auto line = cursor.Next()) lines.emplace_back(*line);
    return lines;
}

// Empty lines vanish, and only the single CR just before a line's end is dropped.
TEST(UpdateServerResponse, LinesSkipEmptyLinesAndOneTrailingCR) {
    EXPECT_EQ(SplitLines("\n\nok\n\n1234\r\nfw\n"), (Lines{"ok", "1234", "fw"}));
    // "a\rb\r\r\n" keeps its inner CR and one of the two trailing ones, giving "a\rb\r". The final
    // "c\r" has no LF, yet its CR still goes.
    EXPECT_EQ(SplitLines("ok\r\n\r\na\rb\r\r\nc\r"), (Lines{"ok", "a\rb\r", "c"}));
    EXPECT_EQ(SplitLines("ok"), (Lines{"ok"}));
    // An empty body and a body of bare newlines both yield no lines at all.
    EXPECT_EQ(SplitLines(""), Lines{});
    EXPECT_EQ(SplitLines("\n\n"), Lines{});
}

// A server ending its lines with CR LF is understood exactly like one using LF.
TEST(UpdateServerResponse, EveryAnswerReadsTheSameWithCRLF) {
    // Puts a CR before each LF. After an insert at `at`, that LF sits at at+1, so the search
    // resumes at at+2 and never meets the same LF twice.
    auto crlf = [](std::string body) {
        for (size_t at = body.find('\n'); at != std::string::npos; at = body.find('\n', at + 2))
            body.insert(at, "\r");
        return body;
    };
    const std::string bodies[] = {
        "ok\n1234\nfw-abc\n",
        "ok\nYmlyZAEBeJwDAAAAAAE=\n",
        "ok\n12;1.2.3\n150\n16;2.0.0\n",
        "ok\n0000ABCD\n0x20\n",
        "ok\naa.bb.cc\n",
    };
    for (const std::string& lf : bodies) {
        const std::string windows = crlf(lf);
        EXPECT_EQ(SplitLines(windows), SplitLines(lf)) << lf;
        // ParseImage changes the string it is given, so each run gets its own copy and lf and
        // windows stay whole for the parsers that follow.
        std::string a1 = lf, a2 = windows;
        EXPECT_EQ(ParseImage(a2), ParseImage(a1)) << lf;
        std::map<std::string, std::string> a, b;
        ParseBuildList(lf, a);
        ParseBuildList(windows, b);
        EXPECT_EQ(a, b) << lf;
        auto qa = ParseQueryBuild(lf), qb = ParseQueryBuild(windows);
        EXPECT_EQ(qa.build, qb.build) << lf;
        EXPECT_EQ(qa.fw, qb.fw) << lf;
        EXPECT_EQ(ParseDeviceJWT(lf), ParseDeviceJWT(windows)) << lf;
    }
}

// The first non-empty line must begin with lowercase "ok", and anything after those two letters is
// ignored. A leading space, capitals, a split "o" and "k", or an empty body all fail.
TEST(UpdateServerResponse, OnlyTheFirstTwoLettersCount) {
    const std::pair<std::string, bool> cases[] = {
        {"ok\n", true},  {"okay\n", true},       {"\nok", true}, {"o\nk\n", false},
        {"OK\n", false}, {"error\nok\n", false}, {"", false},    {" ok\n", false},
    };
    for (const auto& [body, ok] : cases) EXPECT_EQ(IsOk(body), ok) << body;
}

// The build comes from the second line and the fw text from the third, with its CR cut. A missing
// line leaves its field empty rather than blank.
TEST(UpdateServerResponse, QueryBuildCutsTheFwTextAtCR) {
    auto answer = ParseQueryBuild("ok\n1234\nfw-abc\r\n");
    EXPECT_EQ(answer.build, "1234");
    EXPECT_EQ(answer.fw, "fw-abc");
    answer = ParseQueryBuild("ok\n1234\n");
    EXPECT_EQ(answer.build, "1234");
    EXPECT_FALSE(answer.fw.has_value());
    EXPECT_FALSE(ParseQueryBuild("ok\n").build.has_value());
}

TEST(UpdateServerResponse, BuildListRules) {
    std::map<std::string, std::string> builds;
    // A repeated key "12" keeps its first version, a line with an empty key is dropped, and a
    // third field ";x" is cut off. "150" without a version still enters with "", while "15" does
    // not.
    ParseBuildList("ok\n12;1.2.3\n12;1.2.4\n15\n150\n;9.9.9\n16;2.0.0\r\n17;3.0.0;x\n", builds);
    EXPECT_EQ(builds, (std::map<std::string, std::string>{
                          {"12", "1.2.3"}, {"150", ""}, {"16", "2.0.0"}, {"17", "3.0.0"}}));
}

// The serial reads as hex in either case. The build reads with C prefixes, so "0x20" is 32 and
// "010" is 8. A value wider than 32 bits leaves its field empty and the answer invalid, while the
// other field is still read.
TEST(UpdateServerResponse, RecoveryNumbers) {
    struct Case {
        std::string body;
        bool valid;
        std::optional<uint32_t> serial, build;
    } cases[] = {
        {"ok\n40F5849A\n0x20\n", true, 0x40F5849A, 32},   {"ok\n40f5849a\n010\n", true, 0x40F5849A, 8},
        {"ok\nFCFCBAFB\n1234\n", true, 0xFCFCBAFB, 1234}, {"ok\n12\n", true, 0x12, std::nullopt},
        {"ok\n", true, std::nullopt, std::nullopt},       {"ok\n1FFFFFFFF\n1\n", false, std::nullopt, 1},
        {"ok\n1\n99999999999\n", false, 1, std::nullopt},
    };
    for (const Case& c : cases) {
        auto answer = ParseRecoveryInfo(c.body);
        EXPECT_EQ(answer.valid, c.valid) << c.body;
        EXPECT_EQ(answer.serial, c.serial) << c.body;
        EXPECT_EQ(answer.build, c.build) << c.body;
    }
}

// "aa.bb.c\r" first loses its CR and is then refused, because its last part "c" has one character.
// Four parts are accepted.
TEST(UpdateServerResponse, TokenNeedsThreePartsOfTwoCharacters) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"ok\naa.bb.cc\n", "aa.bb.cc"},
        {"ok\naa.bb.cc\r\n", "aa.bb.cc"},
        {"ok\naa.bb.cc.dd\n", "aa.bb.cc.dd"},
        {"ok\naa.bb\n", std::nullopt},
        {"ok\na.bb.cc\n", std::nullopt},
        {"ok\naa..cc\n", std::nullopt},
        {"ok\naa.bb.c\r\n", std::nullopt},
        {"ok\nab\n", std::nullopt},
        {"ok\n", std::nullopt},
    };
    for (const auto& [body, token] : cases) EXPECT_EQ(ParseDeviceJWT(body), token) << body;
}

// Server text reaches the terminal only as printable ASCII: no escape sequence in a version or a token.
TEST(UpdateServerResponse, ServerTextIsMadePrintable) {
    std::map<std::string, std::string> builds;
    ParseBuildList("ok\n12\x1b[2J;1.2.3\x1b]52;c;aGk=\x07\n", builds);
    // The key ends at the first ';' and the version at the next one, so the rest of the escape
    // never appears. ESC becomes '?'.
    EXPECT_EQ(builds, (std::map<std::string, std::string>{{"12?[2J", "1.2.3?]52"}}));
    // The literal is split after \x9b because a hex escape takes every hex digit after it, and
    // "\x9bb" would be a single character. 0x9b and 0x7f become '?' like ESC.
    EXPECT_EQ(ParseDeviceJWT("ok\naa\x1b[H.b\x9b" "b.cc\x7f\n"), "aa?[H.b?b.cc?");
}

// The image line is taken out of the body in place, and an answer without one gives nothing.
TEST(UpdateServerResponse, ImageIsLineTwo) {
    // The empty line after "ok" is skipped and the CR is cut, so the image is "QUJD" and the rest
    // is ignored.
    std::string body = "ok\n\nQUJD\r\nrest\n";
    EXPECT_EQ(ParseImage(body), "QUJD");
    std::string none = "ok\n";
    EXPECT_EQ(ParseImage(none), "");
}

}  // namespace
