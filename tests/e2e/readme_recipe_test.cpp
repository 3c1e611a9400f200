// The README's "Try it without hardware" lines, taken from README.md as they stand and run by bash,
// so the README and what the tool does cannot drift apart.
// ctest-labels: slow
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/app_process.h"
#include "tests/support/store_fixtures.h"

namespace {

// The first sh block after the heading.
std::string RecipeFromReadme() {
    std::ifstream in(std::string(UPDATER_SOURCE_DIR) + "/README.md");
    std::stringstream text;
    text << in.rdbuf();
    const std::string readme = text.str();
    size_t heading = readme.find("## Try it without hardware, with the binaries already built");
    if (heading == std::string::npos) return {};
    size_t open = readme.find("```sh\n", heading);
    if (open == std::string::npos) return {};
    open += 6;
    size_t close = readme.find("```", open);
    return close == std::string::npos ? std::string() : readme.substr(open, close - open);
}

TEST(ReadmeRecipe, RunsAsWritten) {
    const std::string recipe = RecipeFromReadme();
    ASSERT_FALSE(recipe.empty()) << "README.md has no recipe block under its heading";
    EXPECT_NE(recipe.find("--host"), std::string::npos);

    store_test::ScratchDir scratch;
    // Stops at the first failing line; whatever it started goes when bash ends.
    const std::string script = "set -e\ntrap 'kill $(jobs -p) 2>/dev/null || true' EXIT\n" + recipe;
    ProcessResult run =
        RunProcess({.program = "bash",
                    .arguments = {"-c", script},
                    .environment = {std::string("BIN=") + UPDATER_BIN_DIR, "TMPDIR=" + scratch.path()},
                    .out = childproc::Stream::Pipe,
                    .err = childproc::Stream::Pipe},
                   180);
    // RunProcess runs in the test's working directory; the recipe names paths from the repository root
    // only through BIN, which is set here.
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("    40F5849A  02       00      Ginkgo"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Update time: "), std::string::npos) << run.out << run.err;
}

}  // namespace
