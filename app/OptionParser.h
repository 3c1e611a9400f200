// Table-driven tokeniser of the command line. It yields the accepted options in order and silently
// skips words it cannot accept; words that are not options are moved behind the options in argv.
#pragma once

#include <cstddef>
#include <vector>

enum OptionKind { OPTION_HELP = 0, OPTION_COMMAND = 1, OPTION_PARAMETER = 2 };

struct OptionSpec {
    const char* text;
    OptionKind kind;
    bool takesArgument;
    // Matched only when written out in full, so a new long option never makes an abbreviation
    // that worked before ambiguous (--h stays --help next to --host).
    bool exactOnly = false;
};

// The classic options, in matching order.
extern const OptionSpec OPTION_TABLE[];
extern const size_t OPTION_TABLE_SIZE;
// The classic options followed by the long ones (--json, --version, --host): what the tool parses.
extern const OptionSpec* const APP_OPTION_TABLE;
extern const size_t APP_OPTION_TABLE_SIZE;

// Index of the table entry the option name selects: an exact text, or an unambiguous proper prefix
// with the same number of leading hyphens. -1 when none.
int MatchOption(const char* name, size_t nameLength, const OptionSpec* table, size_t tableSize);

class OptionParser {
  public:
    OptionParser(int argc, char** argv, const OptionSpec* table, size_t tableSize);
    // Moves the words not yet placed back into argv (same as Finish()).
    ~OptionParser();
    OptionParser(const OptionParser&) = delete;
    OptionParser& operator=(const OptionParser&) = delete;

    // The next accepted option and its argument (null when it takes none). False at the end of the line.
    bool Next(const OptionSpec*& option, const char*& argument);
    // Reorders argv: options with their arguments first, then the words that were not options, then
    // whatever was not read. Called at most once; later calls do nothing.
    void Finish();

  private:
    int argc;
    char** argv;
    const OptionSpec* table;
    size_t tableSize;
    int position = 1;
    bool finished = false;
    std::vector<char*> optionWords;
    std::vector<char*> otherWords;
};
