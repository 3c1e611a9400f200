/*
 * Matches command-line words against an option table and walks argv with OptionParser. The parser
 * hands out each accepted option with its argument and records every word it read, either as an
 * option word or as another word. Finish(), or the destructor, then writes these back into argv
 * with the option words first. MatchOption looks for an exact text before any prefix, so a name
 * that is also a prefix of a longer entry still selects itself. The application table is the
 * classic table followed by long options that match only in full.
 */
#include "app/OptionParser.h"

#include <algorithm>
#include <array>
#include <cstring>

// The order here is the order MatchOption searches, and the static_assert below ties this length
// to the 29 classic entries the application table copies.
const OptionSpec OPTION_TABLE[] = {
    {"-B", OPTION_COMMAND, false},        {"-L", OPTION_COMMAND, false},   {"-D", OPTION_COMMAND, false},
    {"-G", OPTION_COMMAND, false},        {"-I", OPTION_COMMAND, false},   {"-U", OPTION_COMMAND, false},
    {"-OVERRIDE", OPTION_COMMAND, false}, {"-N", OPTION_COMMAND, false},   {"-Y", OPTION_COMMAND, false},
    {"-C", OPTION_COMMAND, false},        {"-J", OPTION_COMMAND, false},   {"-h", OPTION_HELP, false},
    {"-H", OPTION_HELP, false},           {"-n", OPTION_PARAMETER, false}, {"-X", OPTION_PARAMETER, true},
    {"-Z", OPTION_PARAMETER, true},       {"-i", OPTION_PARAMETER, true},  {"-b", OPTION_PARAMETER, true},
    {"-d", OPTION_PARAMETER, true},       {"-t", OPTION_PARAMETER, true},  {"-f", OPTION_PARAMETER, true},
    {"-r", OPTION_PARAMETER, true},       {"-s", OPTION_PARAMETER, true},  {"-o", OPTION_PARAMETER, true},
    {"-e", OPTION_PARAMETER, true},       {"-l", OPTION_PARAMETER, true},  {"-k", OPTION_PARAMETER, true},
    {"-u", OPTION_PARAMETER, true},       {"--help", OPTION_HELP, false},
};
const size_t OPTION_TABLE_SIZE = sizeof OPTION_TABLE / sizeof OPTION_TABLE[0];
static_assert(sizeof OPTION_TABLE / sizeof OPTION_TABLE[0] == 29);

namespace {
constexpr size_t kLongOptions = 5;
// Copies the 29 classic entries and appends the long ones at indexes 29 to 33, each with exactOnly
// set. Adding one means raising kLongOptions and filling a new index.
std::array<OptionSpec, 29 + kLongOptions> make_app_table() {
    std::array<OptionSpec, 29 + kLongOptions> table{};
    std::copy(std::begin(OPTION_TABLE), std::end(OPTION_TABLE), table.begin());
    table[29] = {"--json", OPTION_PARAMETER, false, true};
    table[30] = {"--version", OPTION_PARAMETER, false, true};
    table[31] = {"--host", OPTION_PARAMETER, true, true};
    table[32] = {"--jobs", OPTION_PARAMETER, true, true};
    table[33] = {"--watch", OPTION_PARAMETER, false, true};
    return table;
}
const std::array<OptionSpec, 29 + kLongOptions> kAppTable = make_app_table();
}  // namespace

const OptionSpec* const APP_OPTION_TABLE = kAppTable.data();
const size_t APP_OPTION_TABLE_SIZE = kAppTable.size();

namespace {
size_t leading_hyphens(const char* text, size_t length) {
    size_t count = 0;
    while (count < length && text[count] == '-') ++count;
    return count;
}

bool is_option_word(const char* word) { return word != nullptr && word[0] == '-'; }
}  // namespace

// Worked example: "-O" has no exact entry, and the only longer one-hyphen text beginning with it
// is "-OVERRIDE", so that index is returned. "--h" matches "--help" as a prefix because "--host"
// is exactOnly and skipped. A prefix of two entries gives -1.
int MatchOption(const char* name, size_t nameLength, const OptionSpec* table, size_t tableSize) {
    size_t hyphens = leading_hyphens(name, nameLength);
    // "-" and "--" name nothing, even though they start every text.
    if (hyphens == 0 || hyphens == nameLength) return -1;
    for (size_t i = 0; i < tableSize; ++i) {
        if (strlen(table[i].text) == nameLength && strncmp(table[i].text, name, nameLength) == 0)
            return static_cast<int>(i);
    }
    int found = -1;
    for (size_t i = 0; i < tableSize; ++i) {
        const char* text = table[i].text;
        size_t textLength = strlen(text);
        if (table[i].exactOnly) continue;
        // A prefix must be strictly shorter than the entry and have the same number of hyphens, so
        // "-he" is never read as an abbreviation of "--help" and gives -1.
        if (textLength <= nameLength || leading_hyphens(text, textLength) != hyphens) continue;
        if (strncmp(text, name, nameLength) != 0) continue;
        if (found >= 0) return -1;  // ambiguous prefix
        found = static_cast<int>(i);
    }
    return found;
}

// A null argv or a non-positive argc counts as an empty line: Next() yields nothing and Finish()
// leaves argv alone. Reading starts at position 1, past the program name.
OptionParser::OptionParser(int argc, char** argv, const OptionSpec* table, size_t tableSize)
    : argc(argv != nullptr && argc > 0 ? argc : 0), argv(argv), table(table), tableSize(tableSize) {}

OptionParser::~OptionParser() { Finish(); }

bool OptionParser::Next(const OptionSpec*& option, const char*& argument) {
    while (!finished && position < argc) {
        char* word = argv[position++];
        if (!is_option_word(word)) {
            otherWords.push_back(word);
            continue;
        }
        // Every word starting with '-' is recorded before matching, so an unknown or refused
        // option word still moves forward with the options in Finish().
        optionWords.push_back(word);

        const char* equals = strchr(word, '=');
        size_t nameLength = equals != nullptr ? static_cast<size_t>(equals - word) : strlen(word);
        int index = MatchOption(word, nameLength, table, tableSize);
        if (index < 0) continue;
        const OptionSpec& spec = table[index];

        if (!spec.takesArgument) {
            if (equals != nullptr) continue;  // "-B=1": an argument the option cannot take
            option = &spec;
            argument = nullptr;
            return true;
        }
        // An argument after '=' is taken as written, even when empty ("-d=" gives ""). Otherwise
        // the next word is taken, unless the line ends or that word starts with '-'. In that case
        // the option is dropped silently and that word is read on the next pass.
        if (equals != nullptr) {
            option = &spec;
            argument = equals + 1;
            return true;
        }
        // A following option word is not taken as the argument; it is read as the next option.
        if (position >= argc || argv[position] == nullptr || is_option_word(argv[position])) continue;
        char* value = argv[position++];
        // The argument counts as an option word, so it stays right after its option when Finish()
        // reorders argv.
        optionWords.push_back(value);
        option = &spec;
        argument = value;
        return true;
    }
    return false;
}

void OptionParser::Finish() {
    if (finished) return;
    finished = true;
    if (argc == 0) return;
    // Each word read sits in exactly one of the two lists, so the lists plus the unread rest fill
    // argv[1] to argv[argc-1] exactly; e.g. "tool file -d 1A -B" becomes "tool -d 1A -B file".
    std::vector<char*> rest(argv + position, argv + argc);
    char** out = argv + 1;
    for (char* word : optionWords) *out++ = word;
    for (char* word : otherWords) *out++ = word;
    for (char* word : rest) *out++ = word;
}
