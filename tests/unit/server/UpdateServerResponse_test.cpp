// Parsing of update-server answer bodies.
#include <gtest/gtest.h>

#include "server/UpdateServerResponse.h"

namespace {

using namespace UpdateServerResponse;
using Lines = std::vector<std::string>;

TEST(UpdateServerResponse, SplitLinesSkipsEmptyLinesAndOneTrailingCR) {
    EXPECT_EQ(SplitLines("\n\nok\n\n1234\r\nfw\n"), (Lines{"ok", "1234", "fw"}));
    EXPECT_EQ(SplitLines("ok\r\n\r\na\rb\r\r\nc\r"), (Lines{"ok", "a\rb\r", "c"}));
    EXPECT_EQ(SplitLines("ok"), (Lines{"ok"}));
    EXPECT_EQ(SplitLines(""), Lines{});
    EXPECT_EQ(SplitLines("\n\n"), Lines{});
}

// A server ending its lines with CR LF is understood exactly like one using LF.
TEST(UpdateServerResponse, EveryAnswerReadsTheSameWithCRLF) {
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
        Lines plain = SplitLines(lf), windows = SplitLines(crlf(lf));
        EXPECT_EQ(windows, plain) << lf;
        EXPECT_EQ(ParseImage(windows), ParseImage(plain)) << lf;
        std::map<std::string, std::string> a, b;
        ParseBuildList(SplitLines(lf), a);
        ParseBuildList(SplitLines(crlf(lf)), b);
        EXPECT_EQ(a, b) << lf;
        auto qa = ParseQueryBuild(SplitLines(lf)), qb = ParseQueryBuild(SplitLines(crlf(lf)));
        EXPECT_EQ(qa.build, qb.build) << lf;
        EXPECT_EQ(qa.fw, qb.fw) << lf;
        EXPECT_EQ(ParseDeviceJWT(SplitLines(lf)), ParseDeviceJWT(SplitLines(crlf(lf)))) << lf;
    }
}

TEST(UpdateServerResponse, OnlyTheFirstTwoLettersCount) {
    const std::pair<std::string, bool> cases[] = {
        {"ok\n", true},  {"okay\n", true},       {"\nok", true}, {"o\nk\n", false},
        {"OK\n", false}, {"error\nok\n", false}, {"", false},    {" ok\n", false},
    };
    for (const auto& [body, ok] : cases) EXPECT_EQ(IsOk(SplitLines(body)), ok) << body;
}

TEST(UpdateServerResponse, QueryBuildCutsTheFwTextAtCR) {
    auto answer = ParseQueryBuild(SplitLines("ok\n1234\nfw-abc\r\n"));
    EXPECT_EQ(answer.build, "1234");
    EXPECT_EQ(answer.fw, "fw-abc");
    answer = ParseQueryBuild(SplitLines("ok\n1234\n"));
    EXPECT_EQ(answer.build, "1234");
    EXPECT_FALSE(answer.fw.has_value());
    EXPECT_FALSE(ParseQueryBuild(SplitLines("ok\n")).build.has_value());
}

TEST(UpdateServerResponse, BuildListRules) {
    std::map<std::string, std::string> builds;
    ParseBuildList(SplitLines("ok\n12;1.2.3\n12;1.2.4\n15\n150\n;9.9.9\n16;2.0.0\r\n17;3.0.0;x\n"), builds);
    EXPECT_EQ(builds, (std::map<std::string, std::string>{
                          {"12", "1.2.3"}, {"150", ""}, {"16", "2.0.0"}, {"17", "3.0.0"}}));
}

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
        auto answer = ParseRecoveryInfo(SplitLines(c.body));
        EXPECT_EQ(answer.valid, c.valid) << c.body;
        EXPECT_EQ(answer.serial, c.serial) << c.body;
        EXPECT_EQ(answer.build, c.build) << c.body;
    }
}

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
    for (const auto& [body, token] : cases) EXPECT_EQ(ParseDeviceJWT(SplitLines(body)), token) << body;
}

}  // namespace
