// Ordering of build lists by version.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "server/UpdateServerRequest.h"

namespace {

std::vector<std::string> versionsInOrder(const std::map<std::string, std::string>& builds) {
    std::vector<std::string> out;
    for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds))
        out.push_back(version);
    return out;
}

TEST(SplitCorvelVersion, KeepsOnlyThreeParts) {
    struct Case {
        std::string text;
        std::vector<std::string> parts;
    } cases[] = {
        {"1.2.3", {"1", "2", "3"}},
        {"1..3", {"1", "", "3"}},
        {"..", {"", "", ""}},
        {"1.2", {}},
        {"1.2.3.4", {}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(UpdateServerRequest::SplitCorvelVersion(c.text), c.parts) << c.text;
}

TEST(SortBuildsByVersion, NewestFirstComparingNumbers) {
    std::map<std::string, std::string> builds{{"1", "1.2.10"}, {"2", "1.10.0"}, {"3", "2.0.0"}};
    EXPECT_EQ(versionsInOrder(builds), (std::vector<std::string>{"2.0.0", "1.10.0", "1.2.10"}));
}

TEST(SortBuildsByVersion, PartsAreCutToEightBits) {
    std::map<std::string, std::string> builds{{"1", "1.256.0"}, {"2", "1.0.1"}};
    EXPECT_EQ(versionsInOrder(builds), (std::vector<std::string>{"1.0.1", "1.256.0"}));
}

TEST(SortBuildsByVersion, MalformedVersionsGoLastInBuildOrder) {
    std::map<std::string, std::string> builds{
        {"10", "junk"}, {"11", "1.0.0"}, {"12", ""}, {"13", "3.x.1"}, {"14", "2.0.0"}, {"15", "1.2"},
    };
    auto sorted = UpdateServerRequest::SortBuildsByVersion(builds);
    std::vector<std::string> order;
    for (const auto& p : sorted) order.push_back(p.first);
    // "3.x.1" fails conversion of its middle part.
    EXPECT_EQ(order, (std::vector<std::string>{"14", "11", "10", "12", "13", "15"}));
}

// A comparator that is not a strict weak ordering lets std::sort read out of bounds; a large mixed list
// shakes that out under the sanitizers and checks the result stays a permutation in the promised order.
TEST(SortBuildsByVersion, LargeMixedListIsOrderedAndComplete) {
    std::mt19937 rng(7);
    std::map<std::string, std::string> builds;
    const char* junk[] = {"", "x", "1.2", "a.b.c", "1.2.3.4", "..", "99999999999.0.0"};
    for (int i = 0; i < 500; ++i) {
        std::string version = (rng() % 3 == 0) ? junk[rng() % 7]
                                               : std::to_string(rng() % 4) + "." + std::to_string(rng() % 4) +
                                                     "." + std::to_string(rng() % 4);
        builds[std::to_string(1000 + i)] = version;
    }
    auto sorted = UpdateServerRequest::SortBuildsByVersion(builds);
    ASSERT_EQ(sorted.size(), builds.size());
    const std::set<std::string> malformedVersions(std::begin(junk), std::end(junk));
    bool seenMalformed = false;
    for (size_t i = 0; i < sorted.size(); ++i) {
        EXPECT_EQ(builds.at(sorted[i].first), sorted[i].second);
        bool malformed = malformedVersions.count(sorted[i].second) > 0;
        if (seenMalformed) {
            EXPECT_TRUE(malformed) << sorted[i].second;
        }
        // Well-formed versions here are single digits, so text order is version order.
        if (i > 0 && !malformed) {
            EXPECT_GE(sorted[i - 1].second, sorted[i].second);
        }
        seenMalformed = seenMalformed || malformed;
    }
}

}  // namespace
