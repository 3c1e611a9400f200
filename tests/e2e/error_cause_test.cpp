// "Say why": after an error line whose cause the tool knows comes one line with that cause (the OS
// error and the path or port, the HTTP status or transport error and the URL, the image problem),
// and --json carries both as the error object. One table of failing command lines, end to end.
// ctest-labels: slow
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "tests/e2e/cli_scenario.h"

namespace {

using cli_scenario::kDevice;
using nlohmann::json;

// Each case runs twice, as text and with --json, in a fresh scenario.
struct CauseCase {
    std::string name;
    // The command line, given the scenario (device simulator started when `needsDevice`).
    std::function<std::vector<std::string>(cli_scenario::Scenario&)> args;
    std::string error;  // the error line, exactly; empty: any
    // Texts the cause line (the line after the error line) must contain.
    std::vector<std::string> cause;
    // When set, the scenario starts the device simulator before the run.
    bool needsDevice = false;
    // When set, the updater is run directly with explicit -u and -i instead of through the
    // scenario.
    bool withoutCapabilities = false;
};

// The line after the first line equal to `error` (or after the first line holding all of `cause`'s
// texts when `error` is empty).
std::string CauseLineAfter(const std::string& err, const std::string& error) {
    // Splits on '\n'; text after the last newline is not kept as a line.
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(err.substr(start, end - start));
    // Stops one short of the end, so a match on the last line yields no cause line and the
    // function returns an empty string.
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        if (lines[i] == error) return lines[i + 1];
    return {};
}

// True for an empty list, and an empty text is always found, so {""} accepts any cause.
bool HasAll(const std::string& text, const std::vector<std::string>& parts) {
    for (const std::string& part : parts)
        if (text.find(part) == std::string::npos) return false;
    return true;
}

ProcessResult Run(cli_scenario::Scenario& scenario, const CauseCase& c, bool asJson) {
    std::vector<std::string> args = c.args(scenario);
    // --json goes first; on the direct path -u and -i are inserted ahead of it.
    if (asJson) args.insert(args.begin(), "--json");
    if (!c.withoutCapabilities) return scenario.updater(args);
    args.insert(args.begin(), {"-u", scenario.url(), "-i", scenario.dir / "home"});
    // Runs the binary without capabilities, with a time limit of 120.
    return RunProcess({.program = std::string(UPDATER_BIN_DIR) + "/updater",
                       .arguments = args,
                       .withoutCapabilities = true},
                      120);
}

void Check(const std::vector<CauseCase>& cases) {
    for (const CauseCase& c : cases) {
        SCOPED_TRACE(c.name);
        cli_scenario::Scenario scenario;
        if (c.needsDevice) scenario.startDevice();

        ProcessResult text = Run(scenario, c, false);
        // Every case must exit with status 1, with stderr shown on failure.
        EXPECT_EQ(text.status, 1) << text.err;
        if (c.error.empty()) {
            EXPECT_TRUE(HasAll(text.err, c.cause)) << text.err;
        } else {
            const std::string cause = CauseLineAfter(text.err, c.error);
            EXPECT_TRUE(HasAll(cause, c.cause)) << "cause line: '" << cause << "'\n" << text.err;
        }

        ProcessResult structured = Run(scenario, c, true);
        EXPECT_EQ(structured.status, text.status);
        // Parsed without exceptions; invalid output becomes a discarded value, which fails the
        // assertion.
        json document = json::parse(structured.out, nullptr, false);
        ASSERT_FALSE(document.is_discarded()) << structured.out;
        bool found = false;
        // An entry matches when its message equals the error line (any message if empty) and its
        // cause is a string holding all texts.
        for (const json& error : document["errors"]) {
            if (!c.error.empty() && error["message"] != c.error) continue;
            if (error["cause"].is_string() && HasAll(error["cause"].get<std::string>(), c.cause))
                found = true;
        }
        EXPECT_TRUE(found) << document.dump(2);
        // A top-level error object must also be present.
        EXPECT_FALSE(document["error"].is_null());
    }
}

// Causes found by the command line itself.
TEST(ErrorCauses, CommandLineAndConnection) {
    const std::vector<CauseCase> cases = {
        {"port out of range",
         [](cli_scenario::Scenario&) {
             // 70000 is above 65535, so the host argument is refused before any connection.
             return std::vector<std::string>{"-D", "--host", "127.0.0.1:70000"};
         },
         "Invalid host obtained from argument [127.0.0.1:70000]",
         {"the port must be a number from 1 to 65535"}},
        {"nothing listening at --host",
         [](cli_scenario::Scenario& s) {
             // Nothing listens on port 1, so the cause names the TCP address.
             return std::vector<std::string>{"-U",          "-d", kDevice,      "--host",
                                             "127.0.0.1:1", "-f", s.imageFile()};
         },
         "Failed to connect to module [40F5849A]",
         {"TCP connection to 127.0.0.1:1: "}},
        {"another device at --host",
         [](cli_scenario::Scenario& s) {
             // The simulator answers with serial 40F5849A; the trailing true starts it.
             return std::vector<std::string>{"-U", "-d", "12345678", "--host", s.host(), "-f", s.imageFile()};
         },
         "Failed to connect to module [12345678]",
         {"is 40F5849A, not 12345678"},
         true},
    };
    Check(cases);
}

// Causes reported by the engine's update, recovery, server and store steps.
TEST(ErrorCauses, EngineStoreAndServer) {
    const std::vector<CauseCase> cases = {
        {"store below a file",
         [](cli_scenario::Scenario& s) {
             // The store directory is given as a regular file, so the cause names it and "Not a
             // directory".
             store_test::WriteText(s.dir / "plain", "x");
             return std::vector<std::string>{"-L", "-d", kDevice, "-i", s.dir / "plain"};
         },
         "",
         {"plain", "Not a directory"}},
        {"missing serial port",
         [](cli_scenario::Scenario&) {
             return std::vector<std::string>{"-N", "-s", "/dev/ttyUSB9"};
         },
         "",
         {"cannot open /dev/ttyUSB9: No such file or directory"}},
        {"missing -f",
         [](cli_scenario::Scenario& s) {
             return std::vector<std::string>{"-U", "-d", kDevice, "-f", s.dir / "missing.bird"};
         },
         "Failed to load bird file",
         {"No such file or directory"}},
        {"empty -f",
         [](cli_scenario::Scenario& s) {
             store_test::WriteText(s.dir / "empty.bird", "");
             return std::vector<std::string>{"-U", "-d", kDevice, "-f", s.dir / "empty.bird"};
         },
         "Failed to load bird file",
         {"empty"}},
        {"garbage -f",
         [](cli_scenario::Scenario& s) {
             store_test::WriteText(s.dir / "garbage.bird", std::string(300, 'g'));
             return std::vector<std::string>{"-U", "-d", kDevice, "-f", s.dir / "garbage.bird"};
         },
         "Failed to load bird file",
         {""}},
        {"no device anywhere",
         [](cli_scenario::Scenario& s) {
             return std::vector<std::string>{"-U", "-d", "12345678", "-f", s.imageFile()};
         },
         "Failed to connect to module [12345678]",
         {"USB", "TCP/IP"}},
        {"refused server",
         [](cli_scenario::Scenario&) {
             // "onnection refused" matches either capitalisation.
             return std::vector<std::string>{"-B", "-d", kDevice, "-u", "http://127.0.0.1:1/cgi/u"};
         },
         "",
         {"onnection refused", "http://127.0.0.1:1/cgi/u"}},
        {"404",
         [](cli_scenario::Scenario& s) {
             std::string url = s.url();
             // Keeps the server URL up to its last '/' and replaces the rest with /nothing to get
             // a 404.
             return std::vector<std::string>{"-B", "-d", kDevice, "-u",
                                             url.substr(0, url.rfind('/')) + "/nothing"};
         },
         "",
         {"HTTP 404"}},
        {"unwritable store",
         [](cli_scenario::Scenario& s) {
             std::filesystem::create_directories(s.dir / "home/updater/40F5849A");
             // Mode 0555 leaves the device directory read-only; the case runs without
             // capabilities, so the mode bits are enforced.
             chmod((s.dir / "home/updater/40F5849A").c_str(), 0555);
             return std::vector<std::string>{"-G", "-d", kDevice};
         },
         "",
         {"40F5849A", "Permission denied"},
         false,
         true},
    };
    Check(cases);
}

// A store on a file system with no room left: a small tmpfs in a private mount namespace.
TEST(ErrorCauses, FullDisk) {
    cli_scenario::Scenario scenario;
    const std::string device = scenario.dir / "home/updater/40F5849A";
    std::filesystem::create_directories(device);
    const std::string updater = std::string(UPDATER_BIN_DIR) + "/updater";
    // Inside the namespace a 4 KiB tmpfs is mounted over the device directory and the updater
    // replaces the shell.
    const std::string script = "mount -t tmpfs -o size=4k,mode=0700 tmpfs '" + device + "' && exec '" + updater +
                               "' -u '" + scenario.url() + "' -i '" + (scenario.dir / "home") +
                               "' -G -d 40F5849A";
    // Skips when unshare cannot make a private mount namespace here.
    ProcessResult probe =
        RunProcess("unshare", {"-m", "--", "sh", "-c", "mount -t tmpfs tmpfs /mnt && echo ok"});
    if (probe.out != "ok\n") GTEST_SKIP() << "no private mount namespace here: " << probe.err;
    ProcessResult run = RunProcess("unshare", {"-m", "--", "sh", "-c", script}, 120);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
    // The error must name the full device path and "No space left on device".
    EXPECT_NE(run.err.find(device), std::string::npos) << run.err;
}

}  // namespace
