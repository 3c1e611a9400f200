// Command-line parsing: a table of command lines with the fields, messages and result each must give.
#include "app/Parameters.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/ArgumentReaders.h"
#include "app/ParameterParser.h"
#include "output/Log.h"
#include "server/ServerDefaults.h"
#include "support/app_recording_display.h"
#include "updater/Updater.h"

namespace {

// result is the expected return of _get_params, errors the exact error messages in order, and
// check optional extra assertions on the parsed fields (nullptr skips them).
struct ParseCase {
    std::vector<std::string> args;  // without the program name
    int result;
    std::vector<std::string> errors;
    std::function<void(const Parameters&)> check;
};

// Holds the display and parameters so they outlive the parse, and argvAfter records argv as
// _get_params leaves it, since the parser reorders its words.
struct Parsed {
    int result;
    RecordingDisplay display;
    Parameters params;
    std::vector<std::string> argvAfter;
};

void Parse(const std::vector<std::string>& args, Parsed& parsed) {
    // The program name comes first, as in a real argv, and its last path part becomes appName.
    std::vector<std::string> words = {"/usr/local/bin/updater"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers point into words' own buffers, so words must stay unchanged until the parse and
    // the read-back below are done.
    for (std::string& word : words) argv.push_back(word.data());
    // A null entry ends argv, as the C convention requires.
    argv.push_back(nullptr);
    parsed.result = _get_params(parsed.display, static_cast<int>(words.size()), argv.data(), parsed.params);
    // Reads argv back after the call, because the parser may have moved words around.
    for (size_t i = 0; i < words.size(); ++i) parsed.argvAfter.push_back(argv[i]);
}

// Quotes each word so that empty words and spaces stay visible in the failure trace.
std::string Describe(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args) text += "'" + arg + "' ";
    return text;
}

// -X changes the process-wide Log::package_bitmask, and a test may redirect Log output; both are
// reset before and after every test so no setting carries over.
class ParameterParserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Log::package_bitmask = 0;
        Log::SetOutput(nullptr);
    }
    void TearDown() override {
        Log::package_bitmask = 0;
        Log::SetOutput(nullptr);
    }
};

const uint32_t kSerial = 0x40F5849A;

TEST_F(ParameterParserTest, TableOfCommandLines) {
    // Each row is parsed from scratch; rows whose check is nullptr are judged only by result and
    // messages.
    const std::vector<ParseCase> cases = {
        // Serial numbers: prefix, case, '=' form; invalid texts fail with the text after the prefix.
        {{"-d", "0x40F5849A"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.deviceSerial, kSerial); }},
        {{"-d", "40f5849a"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.deviceSerial, kSerial); }},
        {{"-d=0X40F5849A"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.deviceSerial, kSerial); }},
        {{"-d", "40F5849G"}, 1, {"Invalid serial number obtained from argument [40F5849G]"}, nullptr},
        {{"-d", "0"}, 1, {"Invalid serial number obtained from argument [0]"}, nullptr},
        {{"-d", "0x"}, 1, {"Invalid serial number obtained from argument []"}, nullptr},
        // Nine hex digits do not fit: refused rather than truncated to another device's number.
        {{"-d", "140F5849A"}, 1, {"Invalid serial number obtained from argument [140F5849A]"}, nullptr},
        {{"-r", "0xD272031D"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.routerSerial, 0xD272031Du); }},
        {{"-r", "zz"}, 1, {"Invalid router serial number obtained from argument [zz]"}, nullptr},
        // Transport: case-sensitive prefixes.
        {{"-t", "USB2"},
         0,
         {},
         [](const Parameters& p) {
             EXPECT_EQ(p.transport, TRANSPORT_USB);
             EXPECT_TRUE(p.transportGiven);
         }},
        {{"-t", "TCPIP"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.transport, TRANSPORT_TCPIP); }},
        {{"-t", "RECOVER"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.transport, TRANSPORT_RECOVER); }},
        {{"-t", "usb"},
         1,
         {"Invalid transport type:[usb]\nMust be one of the following: USB, TCPIP, RECOVER"},
         [](const Parameters& p) { EXPECT_EQ(p.transport, TRANSPORT_INVALID); }},
        {{"-t", "RECOVE"},
         1,
         {"Invalid transport type:[RECOVE]\nMust be one of the following: USB, TCPIP, RECOVER"},
         nullptr},
        // Numbers: -b keeps the decimal text of the value, -o the value; bad digits read as 0 silently.
        {{"-b", "007", "-o", "9600"},
         0,
         {},
         [](const Parameters& p) {
             // "007" is kept as "7": the value is stored back as decimal text.
             EXPECT_EQ(p.buildNumber, "7");
             EXPECT_EQ(p.baudRate, 9600u);
         }},
        {{"-b", "x1", "-o", "abc"},
         0,
         {},
         [](const Parameters& p) {
             // Text that is not a number gives 0 with no error message and a result of 0.
             EXPECT_EQ(p.buildNumber, "0");
             EXPECT_EQ(p.baudRate, 0u);
         }},
        // Commands and the override; prefixes of -OVERRIDE and --help.
        {{"-B", "-L", "-G", "-I", "-U", "-N", "-C", "-J", "-D"},
         0,
         {},
         [](const Parameters& p) { EXPECT_EQ(p.commands.Bits(), 0x37Fu); }},
        {{"-O"},
         0,
         {},
         [](const Parameters& p) {
             EXPECT_TRUE(p.overrideModelCheck);
             // -O sets the override flag without setting any command bit.
             EXPECT_FALSE(p.commands.IsSet(COMMAND_ANY));
         }},
        {{"-OVERRID"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.overrideModelCheck); }},
        {{"--he"},
         0,
         {},
         [](const Parameters& p) {
             EXPECT_TRUE(p.helpGiven);
             // "--he", a prefix of "--help", sets both helpGiven and the help command.
             EXPECT_TRUE(p.commands.IsSet(COMMAND_HELP));
         }},
        {{"-Y"}, 1, {"Unhandled command: [-Y]"}, nullptr},
        {{"-Z", "5", "-D"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.commands.Bits(), 0x81u); }},
        // Words that match nothing, or carry an argument they cannot take, are skipped without a message.
        {{"-OVERRIDEX", "-help", "-Bx", "-B=1", "-", "--", "---help", "-q"},
         0,
         {},
         [](const Parameters& p) {
             // None of these words sets a command or flag, and none gives an error message.
             EXPECT_EQ(p.commands.Bits(), 0u);
             EXPECT_FALSE(p.overrideModelCheck);
             EXPECT_FALSE(p.helpGiven);
         }},
        // An option whose argument would be another option is skipped; that word is read as an option.
        {{"-e", "-U", "-d", "1234"},
         0,
         {},
         [](const Parameters& p) {
             // -e's argument would be "-U", so -e is skipped (echo stays false) and "-U" is read
             // as the update command; "1234" is then read as hex.
             EXPECT_FALSE(p.echo);
             EXPECT_TRUE(p.commands.IsSet(COMMAND_UPDATE));
             EXPECT_EQ(p.deviceSerial, 0x1234u);
         }},
        {{"-U", "-d"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.deviceSerial, 0u); }},
        // Help ends the parse: nothing to its right is read.
        {{"-h", "-X", "0x10", "-d", "zz"},
         0,
         {},
         [](const Parameters& p) {
             // -h ends the parse, so the -X after it never sets debugGiven and the invalid "-d zz"
             // gives no message.
             EXPECT_TRUE(p.helpGiven);
             EXPECT_FALSE(p.debugGiven);
         }},
        {{"-X", "0x10", "-h"},
         0,
         {},
         [](const Parameters& p) {
             // Options left of -h are still read.
             EXPECT_TRUE(p.helpGiven);
             EXPECT_TRUE(p.debugGiven);
             EXPECT_EQ(p.debugMask, 0x10u);
         }},
        {{"-X", "12z"},
         0,
         {"Invalid format for \"-X\" parameter, unprocessed characters [z]"},
         [](const Parameters& p) { EXPECT_TRUE(p.debugGiven); }},
        // Text parameters are kept as typed; flags.
        {{"-s", "/dev/ttyS1", "-f", "a.bird", "-l", "msg", "-k", "x.log", "-u", "http://h:1/u", "-i", "/x",
          "-n", "-e", "1"},
         0,
         {},
         [](const Parameters& p) {
             EXPECT_EQ(p.serialPort, "/dev/ttyS1");
             EXPECT_EQ(p.firmwareFile, "a.bird");
             EXPECT_EQ(p.historyMessage, "msg");
             EXPECT_EQ(p.logFileName, "x.log");
             EXPECT_EQ(p.serverUrl, "http://h:1/u");
             EXPECT_EQ(p.storageDirectory, "/x");
             EXPECT_TRUE(p.nFlag);
             EXPECT_TRUE(p.echo);
         }},
        // Long options: whole words only, so the abbreviations that worked before still do.
        {{"--json", "--version", "-D"},
         0,
         {},
         [](const Parameters& p) {
             EXPECT_TRUE(p.json);
             EXPECT_TRUE(p.versionGiven);
             EXPECT_TRUE(p.commands.IsSet(COMMAND_DISCOVER));
         }},
        {{"--h"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.helpGiven); }},
        {{"--js", "--vers", "--hos", "127.0.0.1", "--wat"},
         0,
         {},
         [](const Parameters& p) {
             EXPECT_FALSE(p.json);
             EXPECT_FALSE(p.versionGiven);
             EXPECT_EQ(p.hostPort, 0u);
             EXPECT_FALSE(p.watch);
         }},
        {{"-U", "--watch", "-b", "1300"},
         0,
         {},
         [](const Parameters& p) {
             EXPECT_TRUE(p.watch);
             EXPECT_TRUE(p.commands.IsSet(COMMAND_UPDATE));
             EXPECT_EQ(p.buildNumber, "1300");
         }},
        {{"--host", "127.0.0.1"},
         0,
         {},
         [](const Parameters& p) {
             EXPECT_EQ(p.host, "127.0.0.1");
             EXPECT_EQ(p.hostAddress, 0x0100007Fu);  // network byte order
             // Without a ":port" part the port is DEVICE_TCP_PORT.
             EXPECT_EQ(p.hostPort, DEVICE_TCP_PORT);
         }},
        {{"--host=10.1.2.3:4711"},
         0,
         {},
         [](const Parameters& p) {
             EXPECT_EQ(p.hostAddress, 0x0302010Au);
             EXPECT_EQ(p.hostPort, 4711u);
         }},
        {{"--host", "127.0.0.1:0"},
         1,
         {"Invalid host obtained from argument [127.0.0.1:0]", "the port must be a number from 1 to 65535"},
         nullptr},
        {{"--host", "127.0.0.1:70000"},
         1,
         {"Invalid host obtained from argument [127.0.0.1:70000]",
          "the port must be a number from 1 to 65535"},
         nullptr},
        {{"--host", "127.0.0.1:x"},
         1,
         {"Invalid host obtained from argument [127.0.0.1:x]", "the port must be a number from 1 to 65535"},
         nullptr},
        // A rejected --host leaves the one before it whole.
        {{"--host=10.0.0.1", "--host="},
         1,
         {"Invalid host obtained from argument []", "'' is not an IPv4 address such as 192.168.1.20"},
         [](const Parameters& p) {
             // The earlier host and its default port survive the rejected empty --host.
             EXPECT_EQ(p.host, "10.0.0.1");
             EXPECT_EQ(p.hostPort, DEVICE_TCP_PORT);
         }},
        // Several devices: each serial read as a lone one is, --host entries paired with them in order.
        {{"-d", "40F5849A,0x1234abcd", "--host", "127.0.0.1:4001,10.1.2.3"},
         0,
         {},
         [](const Parameters& p) {
             // The lone deviceSerial and hostPort come from the first entry of each list; the
             // second host has no port, so it gets DEVICE_TCP_PORT.
             EXPECT_EQ(p.deviceSerial, kSerial);
             EXPECT_EQ(p.deviceSerials, (std::vector<uint32_t>{kSerial, 0x1234ABCDu}));
             EXPECT_EQ(p.hosts, (std::vector<std::pair<uint32_t, uint16_t>>{{0x0100007Fu, 4001},
                                                                            {0x0302010Au, DEVICE_TCP_PORT}}));
             EXPECT_EQ(p.hostPort, 4001u);
         }},
        {{"-d", "40F5849A", "--jobs", "2"},
         0,
         {},
         [](const Parameters& p) {
             // A single serial also fills deviceSerials with one entry.
             EXPECT_EQ(p.deviceSerials, std::vector<uint32_t>{kSerial});
             EXPECT_EQ(p.jobs, 2u);
         }},
        {{"-d", "40F5849A,,1234"}, 1, {"Invalid serial number obtained from argument []"}, nullptr},
        {{"-d", "40F5849A,1234,0x40f5849a"},
         1,
         {"Invalid serial number obtained from argument [40F5849A,1234,0x40f5849a]",
          "40F5849A is named more than once; list each device once"},
         [](const Parameters& p) { EXPECT_TRUE(p.deviceSerials.empty()); }},
        {{"--host", "127.0.0.1:4001,nowhere"},
         1,
         {"Invalid host obtained from argument [127.0.0.1:4001,nowhere]",
          "'nowhere' is not an IPv4 address such as 192.168.1.20"},
         [](const Parameters& p) { EXPECT_TRUE(p.hosts.empty()); }},
        {{"--jobs", "0"},
         1,
         {"Invalid job count obtained from argument [0]", "--jobs takes a whole number from 1 up"},
         nullptr},
        // Every failing option shows its message, in order, and the parse goes on.
        {{"-d", "zz", "-t", "x", "-Y", "-D"},
         1,
         {"Invalid serial number obtained from argument [zz]",
          "Invalid transport type:[x]\nMust be one of the following: USB, TCPIP, RECOVER",
          "Unhandled command: [-Y]"},
         [](const Parameters& p) { EXPECT_TRUE(p.commands.IsSet(COMMAND_DISCOVER)); }},
    };

    // Each case starts from a zero log mask, since rows with -X set it.
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(Describe(c.args));
        Log::package_bitmask = 0;
        Parsed parsed;
        Parse(c.args, parsed);
        EXPECT_EQ(parsed.result, c.result);
        EXPECT_EQ(parsed.display.errors, c.errors);
        // No valid command line may produce info messages during the parse.
        EXPECT_TRUE(parsed.display.infos.empty());
        if (c.check) c.check(parsed.params);
    }
}

// -u takes "host:port" as the usage text says, or a whole URL.
TEST_F(ParameterParserTest, ServerOptionBecomesTheBaseUrl) {
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1:8080", "http://127.0.0.1:8080/cgi/u"},
        {"updates.example", "http://updates.example/cgi/u"},
        {"127.0.0.1:8080/other/u", "http://127.0.0.1:8080/other/u"},
        {"http://h:1/u", "http://h:1/u"},
        {"https://h/", "https://h/"},
    };
    for (const auto& [value, url] : cases) {
        Parsed parsed;
        Parse({"-u", value}, parsed);
        EXPECT_EQ(parsed.params.serverUrl, url) << value;
    }
}

// The values a parse with no options leaves: USB transport, though not marked as given, 115200
// baud and the default server URL and log file name.
TEST_F(ParameterParserTest, DefaultsWithoutOptions) {
    Parsed parsed;
    Parse({}, parsed);
    const Parameters& p = parsed.params;
    EXPECT_EQ(parsed.result, 0);
    EXPECT_EQ(p.commands.Bits(), 0u);
    EXPECT_EQ(p.transport, TRANSPORT_USB);
    EXPECT_FALSE(p.transportGiven);
    EXPECT_EQ(p.baudRate, 115200u);
    EXPECT_EQ(p.serverUrl, "http://updates.tessaro.example:8080/cgi/u");
    EXPECT_EQ(p.logFileName, "Updater.log");
    EXPECT_EQ(p.appName, "updater");
    EXPECT_TRUE(p.buildNumber.empty());
    EXPECT_TRUE(p.storageDirectory.empty());
}

TEST_F(ParameterParserTest, NonOptionsAreMovedBehindTheOptions) {
    Parsed parsed;
    // "12" after -d is read as hex, and "-X=0" stays a single word among the options.
    Parse({"foo", "-D", "bar", "-d", "12", "-X=0", "baz"}, parsed);
    EXPECT_EQ(parsed.result, 0);
    // Options keep their order and their arguments stay right after them; the non-options "foo",
    // "bar" and "baz" follow in their original order.
    EXPECT_EQ(parsed.argvAfter, (std::vector<std::string>{"/usr/local/bin/updater", "-D", "-d", "12", "-X=0",
                                                          "foo", "bar", "baz"}));
    EXPECT_EQ(parsed.params.deviceSerial, 0x12u);
}

TEST_F(ParameterParserTest, DebugMaskTakesEffectForTheOptionsToItsRight) {
    char* buffer = nullptr;
    size_t size = 0;
    // The log goes to a memory stream, so the exact text logged during the parse can be compared.
    FILE* log = open_memstream(&buffer, &size);
    ASSERT_NE(log, nullptr);
    Log::SetOutput(log);
    {
        Parsed parsed;
        // The first -d comes before -X and logs nothing; after -X sets the mask, the second -d
        // logs that it drops the "0x" prefix.
        Parse({"-d", "0x1", "-X", "0x10001", "-d", "0x2", "lone"}, parsed);
        EXPECT_EQ(Log::package_bitmask.load(), 0x10001u);
    }
    // Log output is detached before fclose, so the log never writes to a closed stream; the memory
    // buffer is complete only after fclose and must be freed.
    Log::SetOutput(nullptr);
    fclose(log);
    std::string text(buffer, size);
    free(buffer);
    // Only the second prefix was dropped after -X; the parameter dump lists the reordered argv.
    EXPECT_EQ(
        text,
        "Discarding '0x' serial number prefix\n"
        "\nApplication parameters:[updater]\n"
        "\t[/usr/local/bin/updater]\n\t[-d]\n\t[0x1]\n\t[-X]\n\t[0x10001]\n\t[-d]\n\t[0x2]\n\t[lone]\n");
}

// An -X text with a bad character leaves the log mask at 0.
TEST_F(ParameterParserTest, InvalidDebugMaskSwitchesNothingOn) {
    Parsed parsed;
    Parse({"-X", "0x10g"}, parsed);
    EXPECT_EQ(Log::package_bitmask.load(), 0u);
}

TEST(ArgumentReaders, AcceptOnlyWholeTextsThatFit) {
    char* end = nullptr;
    // A text read in full leaves end pointing at its terminating null.
    EXPECT_EQ(_get_hex_arg("40F5849a", &end), 0x40F5849Au);
    EXPECT_EQ(*end, '\0');
    EXPECT_EQ(_get_hex_arg("FFFFFFFF", &end), 0xFFFFFFFFu);
    // Texts that are too long for 32 bits, or that carry a "0x" prefix, a leading space or no
    // digits, or a null end pointer, all give 0.
    EXPECT_EQ(_get_hex_arg("100000000", &end), 0u);
    EXPECT_EQ(_get_hex_arg("0x12", &end), 0u);
    EXPECT_EQ(_get_hex_arg(" 12", &end), 0u);
    EXPECT_EQ(_get_hex_arg("", &end), 0u);
    EXPECT_EQ(_get_hex_arg("12", nullptr), 0u);
    // Decimal input is accepted up to 4294967295; anything larger, trailing letters or a sign of
    // either kind gives 0.
    EXPECT_EQ(_get_int_arg("4294967295", &end), 4294967295u);
    EXPECT_EQ(_get_int_arg("4294967296", &end), 0u);
    EXPECT_EQ(_get_int_arg("99999999999999999999999", &end), 0u);
    EXPECT_EQ(_get_int_arg("12a", &end), 0u);
    EXPECT_EQ(_get_int_arg("-5", &end), 0u);
    EXPECT_EQ(_get_int_arg("+5", &end), 0u);
}

}  // namespace
