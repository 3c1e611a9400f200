// Runs a program as a child process and collects its two output streams and exit status, for
// end-to-end tests of the built tools.
#pragma once

#include <string>
#include <vector>

#include "tests/support/child_process.h"

struct ProcessResult {
    std::string out;  // standard output
    std::string err;  // standard error
    int status = -1;  // exit status; -1 when it did not exit normally (signal, time-out)
    bool timedOut = false;
};

// args excludes the program itself. The child gets no standard input and is killed after timeoutSeconds.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         int timeoutSeconds = 60);
// The same for a child set up as `how` says (its output streams are always collected).
ProcessResult RunProcess(childproc::Launch how, int timeoutSeconds = 60);
