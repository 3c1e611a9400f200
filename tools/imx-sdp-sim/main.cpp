// imx-sdp-sim: plays an i.MX boot ROM in serial download mode on a pseudo-terminal.
// Prints "imx-sdp-sim ready <pty path>", then serves until SIGTERM, SIGINT, the end of
// its standard input or its parent's exit. Control lines on standard input are answered
// with one line on standard output (see README.md).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <sstream>
#include <string>

#include "SdpRom.h"

namespace {

using Clock = std::chrono::steady_clock;

// A paced line found idle delivers at most this many bytes at once, like a receive FIFO.
constexpr double kPaceBurst = 64;

// Printed to stderr with exit status 2 whenever ParseOptions rejects an argument.
const char kUsage[] =
    "usage: imx-sdp-sim [--hab=open|closed] [--fault=NAME] [--pace=BAUD] [--banner] [--trace]\n"
    "  --banner     the started loader prints a line after the jump's answer\n"
    "  --pace=BAUD  take host bytes no faster than BAUD bit/s at 10 bits a byte (0: unpaced)\n"
    "  faults: none bad-status silent stray-byte short-answer garbage\n";

struct Options {
    bool habClosed = false;
    imxsim::Fault fault = imxsim::Fault::None;
    unsigned pace = 0;
    bool trace = false;
    bool banner = false;
};

// Later arguments override earlier ones, and any unrecognised argument fails the whole parse.
bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--hab=open") {
            o.habClosed = false;
        } else if (a == "--hab=closed") {
            o.habClosed = true;
        } else if (a.rfind("--fault=", 0) == 0) {
            auto f = imxsim::ParseFault(a.substr(8));
            if (!f) return false;
            o.fault = *f;
        } else if (a.rfind("--pace=", 0) == 0) {
            char* end = nullptr;
            unsigned long v = strtoul(a.c_str() + 7, &end, 10);
            // An empty number, trailing characters or a rate above 100000000 are all rejected.
            if (end == a.c_str() + 7 || *end != '\0' || v > 100000000) return false;
            o.pace = static_cast<unsigned>(v);
        } else if (a == "--trace") {
            o.trace = true;
        } else if (a == "--banner") {
            o.banner = true;
        } else {
            return false;
        }
    }
    return true;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02X", b);
        out += two;
    }
    return out;
}

// One control line in, one line out.
std::string Control(imxsim::SdpRom& rom, const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "ram") {
        std::string addressText;
        size_t size = 0;
        in >> addressText >> size;
        if (!in || size > imxsim::SdpRom::kMaxTransfer) return "ERR ram ADDRESS SIZE";
        // Base 0 accepts 0x-prefixed hex and plain decimal. Text that is not a number gives
        // address 0.
        uint32_t address = static_cast<uint32_t>(strtoul(addressText.c_str(), nullptr, 0));
        return "OK " + Hex(rom.readMemory(address, size));
    }
    if (verb == "jump") {
        if (!rom.jumpAddress()) return "OK none";
        char text[32];
        std::snprintf(text, sizeof text, "OK 0x%08X", *rom.jumpAddress());
        return text;
    }
    if (verb == "fault") {
        std::string name;
        in >> name;
        auto f = imxsim::ParseFault(name);
        if (!f) return "ERR unknown fault";
        rom.setFault(*f);
        return "OK";
    }
    if (verb == "hab") {
        std::string mode;
        in >> mode;
        if (mode != "open" && mode != "closed") return "ERR hab open|closed";
        rom.setHabClosed(mode == "closed");
        return "OK";
    }
    if (verb == "stats") {
        return "OK commands=" + std::to_string(rom.commands()) +
               " file-bytes=" + std::to_string(rom.fileBytes()) +
               " associations=" + std::to_string(rom.associations());
    }
    return "ERR unknown command";
}

// Loops until every byte is written, retrying after EINTR. It returns false on any other error or
// a zero-length write, and main treats that as its reader having gone.
bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent already exited before prctl took effect, getppid has changed and the process
    // quits instead of running unwatched.
    if (getppid() != parent) return 0;

    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // With SIGTERM and SIGINT blocked, they arrive only through this descriptor, which the poll
    // loop watches.
    const int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);

    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    char name[128];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        std::fprintf(stderr, "imx-sdp-sim: cannot make a pseudo-terminal: %s\n", std::strerror(errno));
        return 1;
    }
    // Holding the far end open keeps the master from seeing a hang-up between clients;
    // raw from the start so nothing is echoed before a client sets the line up.
    const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The slave must open and report its settings. Without it the master would see a hang-up
    // whenever no client holds the line.
    termios settings{};
    if (slave < 0 || tcgetattr(slave, &settings) != 0) {
        std::fprintf(stderr, "imx-sdp-sim: cannot open %s: %s\n", name, std::strerror(errno));
        return 1;
    }
    // Raw mode turns off echo and line editing, so protocol bytes pass through unchanged.
    cfmakeraw(&settings);
    tcsetattr(slave, TCSANOW, &settings);

    imxsim::SdpRom rom;
    rom.setHabClosed(options.habClosed);
    rom.setFault(options.fault);
    rom.setBanner(options.banner);

    std::printf("imx-sdp-sim ready %s\n", name);
    std::fflush(stdout);

    // A byte counts as ten bits on the line, so --pace=115200 allows 11520 bytes a second.
    const double bytesPerSecond = options.pace / 10.0;
    // Credit starts at one full burst, so a client's first bytes are taken at once.
    double credit = kPaceBurst;
    bool inputPending = false;  // the last read took all it was allowed: more may be waiting
    Clock::time_point lastCredit = Clock::now();
    std::deque<uint8_t> toHost;
    std::string controlLine;

    while (true) {
        if (getppid() != parent) return 0;
        int waitMs = 1000;  // a bound, so a vanished parent is noticed
        bool wantInput = true;
        if (options.pace > 0) {
            const Clock::time_point now = Clock::now();
            // While the host keeps the line busy, bytes arrive at the line rate however late
            // this loop wakes; a line found idle delivers no more than a receive FIFO holds.
            credit += std::chrono::duration<double>(now - lastCredit).count() * bytesPerSecond;
            // Credit banks beyond one burst only while the last read took all it was allowed. An
            // idle line is held to 64 bytes, however long it sat.
            if (!inputPending) credit = std::min(credit, kPaceBurst);
            lastCredit = now;
            if (credit < 1) {
                wantInput = false;
                // The wait covers the time to earn the missing fraction of a byte. With credit 0.5
                // at 11520 bytes a second that is about 0.04 ms, which rounds to 0 and is raised
                // to 1.
                waitMs = std::max(1, static_cast<int>((1 - credit) / bytesPerSecond * 1000));
            }
        }
        pollfd fds[3] = {
            {master, static_cast<short>((wantInput ? POLLIN : 0) | (toHost.empty() ? 0 : POLLOUT)), 0},
            {STDIN_FILENO, POLLIN, 0},
            {signals, POLLIN, 0}};
        // An error other than EINTR ends the program with status 1.
        if (poll(fds, 3, waitMs) < 0 && errno != EINTR) return 1;
        // A stop signal is not read from the descriptor because the process exits with status 0 at
        // once.
        if (fds[2].revents & POLLIN) return 0;
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buffer[256];
            ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            // End of file or a read error on standard input ends the program.
            if (n <= 0) return 0;  // whoever started us is gone
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] != '\n') {
                    // Characters past 256 are dropped, but the shortened line is still answered
                    // when its newline comes.
                    if (controlLine.size() < 256) controlLine += buffer[i];
                    continue;
                }
                if (!WriteAll(STDOUT_FILENO, Control(rom, controlLine) + "\n")) return 0;
                controlLine.clear();
            }
        }
        if (fds[0].revents & POLLIN) {
            uint8_t buffer[4096];
            size_t want = sizeof buffer;
            // Polling for input happens only with credit of at least 1, so this asks for at least
            // one byte and never more than whole credit allows.
            if (options.pace > 0) want = std::min(want, static_cast<size_t>(credit));
            ssize_t n = read(master, buffer, want);
            // A read that filled its whole allowance suggests more bytes are waiting, so the
            // credit cap is lifted on the next pass.
            inputPending = n > 0 && static_cast<size_t>(n) == want;
            if (n > 0) {
                credit -= static_cast<double>(n);
                std::vector<uint8_t> reply = rom.feed(buffer, static_cast<size_t>(n));
                toHost.insert(toHost.end(), reply.begin(), reply.end());
                if (options.trace) {
                    for (const std::string& line : rom.trace())
                        std::fprintf(stderr, "imx-sdp-sim: %s\n", line.c_str());
                }
                // The trace is cleared even without --trace, so it cannot grow without bound.
                rom.trace().clear();
            }
        }
        while (!toHost.empty()) {
            uint8_t buffer[512];
            const size_t n = std::min(toHost.size(), sizeof buffer);
            std::copy(toHost.begin(), toHost.begin() + static_cast<long>(n), buffer);
            ssize_t sent = write(master, buffer, n);
            // A failed or full write leaves the rest in toHost, and the POLLOUT request on the
            // next pass resumes it.
            if (sent <= 0) break;
            toHost.erase(toHost.begin(), toHost.begin() + sent);
        }
    }
}
