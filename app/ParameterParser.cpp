/*
 * Turns the command line into Parameters. _get_params runs OptionParser over the application table
 * and hands each accepted option to a reader, chosen by the option's kind and then by its second
 * character. A help option stops reading at once, command options set bits in params.commands, and
 * parameter options fill fields. The readers that can refuse an argument show an error line, often
 * with a cause, and return false. A refusal does not stop the loop, so every bad option is
 * reported and the result becomes 1. The -d and --host readers change params only after their
 * whole list is read.
 */
#include "app/ParameterParser.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "app/ArgumentReaders.h"
#include "app/OptionParser.h"
#include "common/base/cvDirectory.h"
#include "output/Log.h"
#include "server/ServerDefaults.h"
#include "updater/Updater.h"

namespace {
constexpr UpdaterDisplayInterface::Level kError = UpdaterDisplayInterface::error;

std::string application_name(const char* path) {
    if (path == nullptr) return {};
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    return name;
}

// On failure the home directory stays as it was and nothing is logged.
void read_home_directory(Parameters& params) {
    char home[HOME_DIRECTORY_SIZE];
    if (cvDirectory_GetHomeDirectory(home, sizeof home) != cvErrNone) return;
    params.homeDirectory = home;
    Log::log(DEBUG_APP, "Home directory:[%s]\n", home);
}

// Serial numbers may carry a "0x" prefix; 0 is never a valid serial number.
bool read_serial(UpdaterDisplayInterface& display, const char* argument, uint32_t& serial,
                 const char* prefixLog, const char* invalidMessage) {
    // Only a leading "0x" or "0X" is removed, and the error line then quotes the argument without
    // it.
    if (argument[0] == '0' && (argument[1] == 'x' || argument[1] == 'X')) {
        Log::log(DEBUG_Updater, "%s", prefixLog);
        argument += 2;
    }
    char* end = nullptr;
    serial = _get_hex_arg(argument, &end);
    // The test is on the value alone: any text whose value comes out as 0 is refused.
    if (serial != 0) return true;
    display.message(kError, invalidMessage, argument);
    return false;
}

bool starts_with(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// Matching is by prefix and case-sensitive, so "TCPIP" and "TCP" both select TCP/IP while "usb" is
// refused. transportGiven is set even for a refused value.
bool read_transport(UpdaterDisplayInterface& display, const char* argument, Parameters& params) {
    params.transportGiven = true;
    if (starts_with(argument, "USB")) {
        params.transport = TRANSPORT_USB;
    } else if (starts_with(argument, "TCP")) {
        params.transport = TRANSPORT_TCPIP;
    } else if (starts_with(argument, "RECOVER")) {
        params.transport = TRANSPORT_RECOVER;
    } else {
        params.transport = TRANSPORT_INVALID;
        display.message(kError,
                        "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER",
                        argument);
        return false;
    }
    return true;
}

// -X switches its packages on at once so the options to its right already log.
void read_debug_mask(UpdaterDisplayInterface& display, const OptionSpec& option, const char* argument,
                     Parameters& params) {
    params.debugGiven = true;
    // Base 16 is used only with a 0x prefix, which strtoul then accepts itself: "0x1F" gives 31,
    // "31" gives 31, and "010" is read as decimal 10.
    int base = (argument[0] == '0' && (argument[1] == 'x' || argument[1] == 'X')) ? 16 : 10;
    char* end = nullptr;
    params.debugMask = static_cast<uint32_t>(strtoul(argument, &end, base));
    // If characters remain after the number, the error line is shown and no packages are
    // activated; debugMask keeps the part read, e.g. "12ab" stores 12.
    if (end != nullptr && *end != '\0') {
        display.message(kError, "Invalid format for \"%s\" parameter, unprocessed characters [%s]",
                        option.text, end);
        return;
    }
    Log::ActivatePackage(params.debugMask);
}

// Returns false when the command option failed.
bool apply_command(UpdaterDisplayInterface& display, const OptionSpec& option, Parameters& params) {
    // The second character picks the command, since the classic command texts differ there;
    // "-OVERRIDE" shares 'O' and sets only the model-check flag. A command text with no case, such
    // as "-Y", shows the error and makes the result 1.
    switch (option.text[1]) {
        case 'B':
            params.commands.Set(COMMAND_BUILDS);
            break;
        case 'C':
            params.commands.Set(COMMAND_CHECK);
            break;
        case 'D':
            params.commands.Set(COMMAND_DISCOVER);
            break;
        case 'G':
            params.commands.Set(COMMAND_GET);
            break;
        case 'I':
            params.commands.Set(COMMAND_INFO);
            break;
        case 'J':
            params.commands.Set(COMMAND_JWT);
            break;
        case 'L':
            params.commands.Set(COMMAND_LOCAL_BUILDS);
            break;
        case 'N':
            params.commands.Set(COMMAND_FINGERPRINT);
            break;
        case 'U':
            params.commands.Set(COMMAND_UPDATE);
            break;
        case 'O':
            params.overrideModelCheck = true;
            break;
        default:
            display.message(kError, "Unhandled command: [%s]", option.text);
            return false;
    }
    return true;
}

// One ADDRESS[:PORT] of --host (an IPv4 address and the device's port, default the devices' usual
// one); false after the error line and its cause.
bool read_one_host(UpdaterDisplayInterface& display, const char* argument, std::string address,
                   std::pair<uint32_t, uint16_t>& host) {
    uint32_t port = DEVICE_TCP_PORT;
    if (size_t colon = address.rfind(':'); colon != std::string::npos) {
        char* end = nullptr;
        port = _get_int_arg(address.c_str() + colon + 1, &end);
        address.resize(colon);
        if (port == 0 || port > 65535) {
            display.message(kError, "Invalid host obtained from argument [%s]", argument);
            display.cause("the port must be a number from 1 to 65535");
            return false;
        }
    }
    // Numeric only: a name lookup could wait on a resolver far longer than the user expects.
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
        display.message(kError, "Invalid host obtained from argument [%s]", argument);
        display.cause("'%s' is not an IPv4 address such as 192.168.1.20", address.c_str());
        return false;
    }
    // s_addr is kept as inet_pton wrote it, in network byte order; a given port was checked above
    // to fit in 16 bits.
    host = {parsed.s_addr, static_cast<uint16_t>(port)};
    return true;
}

// The comma-separated pieces of an argument; "A,,B" keeps its empty piece so it can be refused.
std::vector<std::string> split_list(const char* argument) {
    // At least one piece is always returned: "" gives one empty piece, and "A," gives "A" and "".
    // Callers can therefore take front() once every piece has been read.
    std::vector<std::string> pieces;
    std::string text = argument;
    size_t start = 0;
    for (size_t comma = text.find(','); comma != std::string::npos; comma = text.find(',', start)) {
        pieces.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

// --host ADDRESS[:PORT][,ADDRESS[:PORT]...]: with a list of devices, one entry per device in the
// order of -d. The parameters change only when the whole argument is good.
bool read_host(UpdaterDisplayInterface& display, const char* argument, Parameters& params) {
    std::vector<std::pair<uint32_t, uint16_t>> hosts;
    for (const std::string& piece : split_list(argument)) {
        std::pair<uint32_t, uint16_t> host;
        // The error line quotes the whole argument, while the cause names the bad piece.
        if (!read_one_host(display, argument, piece, host)) return false;
        hosts.push_back(host);
    }
    // The raw text is kept next to the parsed list, and the first entry also fills hostAddress and
    // hostPort.
    params.host = argument;
    params.hosts = hosts;
    params.hostAddress = hosts.front().first;
    params.hostPort = hosts.front().second;
    return true;
}

// -d SERIAL or -d SERIAL,SERIAL,...: each read as a lone serial number is; a serial named twice
// is refused, since one device cannot be updated twice at once. The parameters change only when
// the whole list is good.
bool read_device_list(UpdaterDisplayInterface& display, const char* argument, Parameters& params) {
    std::vector<uint32_t> serials;
    for (const std::string& piece : split_list(argument)) {
        uint32_t serial = 0;
        if (!read_serial(display, piece.c_str(), serial, "Discarding '0x' serial number prefix\n",
                         "Invalid serial number obtained from argument [%s]"))
            return false;
        // Duplicates are compared by value, so two pieces that read as the same number, e.g. both
        // 0x1A2B, are refused with the cause showing 00001A2B.
        for (uint32_t earlier : serials) {
            if (earlier != serial) continue;
            display.message(kError, "Invalid serial number obtained from argument [%s]", argument);
            display.cause("%08X is named more than once; list each device once", serial);
            return false;
        }
        serials.push_back(serial);
    }
    // The first serial also fills the single-device field deviceSerial.
    params.deviceSerial = serials.front();
    params.deviceSerials = serials;
    return true;
}

// --jobs N: how many devices of a list are updated at once (N >= 1).
bool read_jobs(UpdaterDisplayInterface& display, const char* argument, Parameters& params) {
    char* end = nullptr;
    const uint32_t jobs = _get_int_arg(argument, &end);
    // Only 0 is refused; any nonzero value read becomes the job count.
    if (jobs == 0) {
        display.message(kError, "Invalid job count obtained from argument [%s]", argument);
        display.cause("--jobs takes a whole number from 1 up");
        return false;
    }
    params.jobs = jobs;
    return true;
}

// The long options, matched only in full.
bool apply_long_option(UpdaterDisplayInterface& display, const OptionSpec& option, const char* argument,
                       Parameters& params) {
    // Only option texts starting with "--" reach this point, and "--help" is a help option that
    // never arrives here. A long option with no branch is accepted and changes nothing.
    if (strcmp(option.text, "--json") == 0) {
        params.json = true;
    } else if (strcmp(option.text, "--version") == 0) {
        params.versionGiven = true;
    } else if (strcmp(option.text, "--host") == 0) {
        return read_host(display, argument, params);
    } else if (strcmp(option.text, "--jobs") == 0) {
        return read_jobs(display, argument, params);
    } else if (strcmp(option.text, "--watch") == 0) {
        params.watch = true;
    }
    return true;
}

// Returns false when the parameter's argument was rejected.
bool apply_parameter(UpdaterDisplayInterface& display, const OptionSpec& option, const char* argument,
                     Parameters& params) {
    // A second '-' marks a long option; everything else is told apart by its single letter.
    if (option.text[1] == '-') return apply_long_option(display, option, argument, params);
    char* end = nullptr;
    switch (option.text[1]) {
        case 'd':
            return read_device_list(display, argument, params);
        case 'r':
            return read_serial(display, argument, params.routerSerial,
                               "Discarding '0x' router serial number prefix\n",
                               "Invalid router serial number obtained from argument [%s]");
        case 'b':
            // The build number is stored as the decimal text of the integer read, not as the text
            // typed.
            params.buildNumber = std::to_string(_get_int_arg(argument, &end));
            break;
        case 'o':
            params.baudRate = _get_int_arg(argument, &end);
            break;
        case 't':
            return read_transport(display, argument, params);
        case 'X':
            read_debug_mask(display, option, argument, params);
            break;
        case 's':
            params.serialPort = argument;
            break;
        case 'f':
            params.firmwareFile = argument;
            break;
        case 'l':
            params.historyMessage = argument;
            break;
        case 'k':
            params.logFileName = argument;
            break;
        case 'u':
            params.serverUrl = ServerUrlFromOption(argument);
            break;
        case 'i':
            params.storageDirectory = argument;
            break;
        case 'e':
            params.echo = true;
            break;
        case 'n':
            params.nFlag = true;
            break;
        case 'Z':
            // -Z is a parameter in the table yet sets a command bit rather than a field.
            params.commands.Set(COMMAND_Z);
            break;
        default:
            break;
    }
    return true;
}
}  // namespace

int _get_params(UpdaterDisplayInterface& display, int argc, char** argv, Parameters& params) {
    // argv[0] is never moved by OptionParser, so reading it before the parse is safe either way.
    if (argc > 0 && argv != nullptr) params.appName = application_name(argv[0]);
    read_home_directory(params);

    int result = 0;
    OptionParser parser(argc, argv, APP_OPTION_TABLE, APP_OPTION_TABLE_SIZE);
    const OptionSpec* option = nullptr;
    const char* argument = nullptr;
    while (parser.Next(option, argument)) {
        bool accepted = true;
        switch (option->kind) {
            case OPTION_HELP:
                params.commands.Set(COMMAND_HELP);
                params.helpGiven = true;
                // Returning here skips the Finish() below, but the parser's destructor still
                // reorders argv. A help option anywhere ends the parse with 0, even after refused
                // options.
                return 0;  // later words are not read
            case OPTION_COMMAND:
                accepted = apply_command(display, *option, params);
                break;
            case OPTION_PARAMETER:
                accepted = apply_parameter(display, *option, argument, params);
                break;
        }
        if (!accepted) result = 1;
    }
    // argv is reordered before the loop below logs it, so the log lists the words in their new
    // order.
    parser.Finish();

    Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", params.appName.c_str());
    for (int i = 0; i < argc && argv != nullptr; ++i) Log::log(DEBUG_APP, "\t[%s]\n", argv[i] ? argv[i] : "");

    // Validation runs only when every option was accepted.
    return result == 0 ? _validate_params(params) : result;
}

// Accepts any parameters and returns 0.
int _validate_params(Parameters&) { return 0; }
