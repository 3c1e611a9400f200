// device-sim: plays one or more Corvel devices for tests and demonstrations.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "SimConfig.h"
#include "Simulator.h"

int main(int argc, char** argv) {
    // Never outlive the test or script that started us.
    prctl(PR_SET_PDEATHSIG, SIGTERM);

    devsim::SimOptions options;
    try {
        // An option error exits with status 2, which keeps it apart from the status 1 used when
        // start-up fails.
        options = devsim::parseCommandLine(argc, argv);
    } catch (const std::runtime_error& error) {
        std::fprintf(stderr, "device-sim: %s\n", error.what());
        return 2;
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    // The stop signals are blocked before signalfd is created, so they arrive as readable events
    // on stopFd instead of ending the process, and run can return and the dump can still be
    // written.
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    // With SIGPIPE ignored, writing to a peer that has closed returns an error instead of killing
    // the process.
    signal(SIGPIPE, SIG_IGN);
    const int stopFd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (stopFd < 0) {
        std::perror("device-sim: signalfd");
        return 1;
    }

    int status = 0;
    {
        // The simulator lives in this block, so it is destroyed before stopFd is closed.
        devsim::Simulator simulator(options);
        try {
            simulator.start();
        } catch (const std::runtime_error& error) {
            std::fprintf(stderr, "device-sim: %s\n", error.what());
            close(stopFd);
            return 1;
        }
        // The ready line is printed only after start succeeds and is flushed straight away, so a
        // process waiting on this output sees it without delay.
        std::printf("%s\n", simulator.readyLine().c_str());
        std::fflush(stdout);
        status = simulator.run(stopFd);
        if (!options.dumpPath.empty()) {
            std::string error;
            if (!simulator.writeDump(options.dumpPath, error)) {
                std::fprintf(stderr, "device-sim: %s\n", error.c_str());
                status = 1;
            }
        }
    }
    close(stopFd);
    return status;
}
