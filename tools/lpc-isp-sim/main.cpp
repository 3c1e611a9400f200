// lpc-isp-sim: an LPC17xx boot ROM in ISP mode on a pseudo-terminal.
//
// Bytes from the host are taken, and answers sent, no faster than the
// configured line rate (--baud; 0 takes them as fast as they come), because a
// real chip never sees bytes faster than its UART delivers them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "IspChip.h"

namespace {

// Holds the chip's options plus the simulator's own. baud 0 takes host bytes without pacing;
// babble silences the chip and sends console lines instead.
struct Options {
    lpcsim::ChipOptions chip;
    uint32_t baud = 0;
    std::string flashPath;
    std::string ramPath;
    std::string logPath;
    std::string linkPath;
    bool babble = false;  // a running program's console instead of the boot ROM
    uint32_t latencyMs = 0;
};

// Always throws; main prints the message and exits with status 2.
[[noreturn]] void usage(const std::string& why) {
    throw std::runtime_error(
        why +
        "\nusage: lpc-isp-sim [--baud RATE] [--flash FILE] [--ram FILE] [--log FILE]"
        " [--link PATH] [--part-id N] [--serial W0,W1,W2,W3] [--boot-version MAJOR.MINOR]"
        " [--no-remap] [--synchronised] [--no-escape] [--loose-checksum] [--silent] [--babble]"
        " [--resend N] [--status LETTER=CODE]"
        " [--no-status LETTERS] [--drop-echo LETTERS] [--garbage LETTERS] [--bad-read-checksum N]"
        " [--echo-acks] [--latency MS] [--corrupt-copy N]");
}

// Base 0, so decimal, 0x hex and leading-zero octal are all accepted: 0x10 and 16 give the same
// value. Empty text, trailing characters or values above 32 bits end the run through usage.
uint32_t number(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) usage("bad number: " + text);
    return static_cast<uint32_t>(v);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as this option's value, advancing i so the loop skips it.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--baud") {
            o.baud = number(value());
        } else if (arg == "--flash") {
            o.flashPath = value();
        } else if (arg == "--ram") {
            o.ramPath = value();
        } else if (arg == "--log") {
            o.logPath = value();
        } else if (arg == "--link") {
            o.linkPath = value();
        } else if (arg == "--part-id") {
            o.chip.partId = number(value());
        } else if (arg == "--serial") {
            std::string text = value();
            // Exactly four comma-separated numbers: a comma must follow each of the first three
            // and none the fourth, so "1,2,3" and "1,2,3,4,5" are both refused.
            for (int w = 0; w < 4; ++w) {
                const auto comma = text.find(',');
                if ((comma == std::string::npos) != (w == 3)) usage("--serial takes four words");
                o.chip.serial[w] = number(text.substr(0, comma));
                text = comma == std::string::npos ? "" : text.substr(comma + 1);
            }
        } else if (arg == "--boot-version") {
            const std::string text = value();
            const auto dot = text.find('.');
            if (dot == std::string::npos) usage("--boot-version takes MAJOR.MINOR");
            o.chip.bootMajor = static_cast<int>(number(text.substr(0, dot)));
            o.chip.bootMinor = static_cast<int>(number(text.substr(dot + 1)));
        } else if (arg == "--no-remap") {
            o.chip.remapBootRom = false;
        } else if (arg == "--synchronised") {
            o.chip.synchronised = true;
        } else if (arg == "--no-escape") {
            o.chip.escape = false;
        } else if (arg == "--loose-checksum") {
            o.chip.looseChecksum = true;
        } else if (arg == "--silent") {
            o.chip.silent = true;
        } else if (arg == "--babble") {
            // --babble implies --silent, so the chip never answers while console lines go out.
            o.babble = true;
            o.chip.silent = true;
        } else if (arg == "--resend") {
            o.chip.resendCount = number(value());
        } else if (arg == "--status") {
            const std::string text = value();
            // Takes one letter, '=', then a number, as W=19. A later --status for the same letter
            // replaces the earlier code.
            if (text.size() < 3 || text[1] != '=') usage("--status takes LETTER=CODE");
            o.chip.forcedStatus[text[0]] = static_cast<int>(number(text.substr(2)));
        } else if (arg == "--no-status") {
            // These letter lists grow across repeated options.
            o.chip.noStatus += value();
        } else if (arg == "--drop-echo") {
            o.chip.dropEcho += value();
        } else if (arg == "--garbage") {
            o.chip.garbage += value();
        } else if (arg == "--bad-read-checksum") {
            o.chip.badReadChecksums = number(value());
        } else if (arg == "--echo-acks") {
            o.chip.echoAcks = true;
        } else if (arg == "--corrupt-copy") {
            o.chip.corruptCopy = number(value());
        } else if (arg == "--latency") {
            o.latencyMs = number(value());
        } else {
            usage("unknown option " + arg);
        }
    }
    return o;
}

// A memory model kept in a file a test can read at any time, or in private
// memory when no file is named. A new or short file is padded with fill.
class Memory {
  public:
    // With a path, the file is mapped shared, so bytes the chip writes reach the file while the
    // simulator runs. Existing contents are kept and only bytes past the old size are filled; a
    // file larger than the memory is refused.
    Memory(const std::string& path, size_t size, uint8_t fill) : size_(size) {
        if (path.empty()) {
            owned_.assign(size, fill);
            data_ = owned_.data();
            return;
        }
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
        struct stat st {};
        fstat(fd, &st);
        const size_t had = static_cast<size_t>(st.st_size);
        if (had > size) {
            close(fd);
            throw std::runtime_error(path + " is larger than the memory it models");
        }
        if (had < size && ftruncate(fd, static_cast<off_t>(size)) != 0) {
            close(fd);
            throw std::runtime_error("cannot size " + path);
        }
        void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        // The mapping stays valid after its descriptor is closed.
        close(fd);
        if (map == MAP_FAILED) throw std::runtime_error("cannot map " + path);
        data_ = static_cast<uint8_t*>(map);
        mapped_ = true;
        std::memset(data_ + had, fill, size - had);
    }
    // Private memory is freed with the vector; only a file mapping needs munmap.
    ~Memory() {
        if (mapped_) munmap(data_, size_);
    }
    uint8_t* data() { return data_; }

  private:
    size_t size_;
    std::vector<uint8_t> owned_;
    uint8_t* data_ = nullptr;
    bool mapped_ = false;
};

// A monotonic clock keeps pacing unaffected by wall-clock changes.
int64_t nowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Ten bit times: start bit, eight data bits, stop bit.
int64_t byteTimeNs(uint32_t baud) { return baud == 0 ? 0 : 10'000'000'000LL / baud; }

constexpr int64_t kIdleWaitNs = 250'000'000;  // also how often the parent is looked for
// Once this many host bytes wait in rx, POLLIN is no longer asked for, so further bytes stay in
// the pty.
constexpr size_t kMaxQueued = 1 << 20;        // host bytes held before the chip takes them
constexpr uint32_t kBabbleBaud = 115200;
constexpr size_t kBabbleBacklog = 4096;  // console bytes held while no host reads them

}  // namespace

int main(int argc, char** argv) {
    // The kernel sends SIGTERM when the parent exits. The getppid check in the loop also catches a
    // parent that was gone before this call.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const pid_t parent = getppid();
    Options options;
    try {
        options = parse(argc, argv);
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "lpc-isp-sim: %s\n", e.what());
        return 2;
    }

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    // Blocked so these signals are not handled asynchronously but read through stopFd, which the
    // loop polls in order to leave and clean up.
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    const int stopFd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);

    // O_NONBLOCK keeps reads and writes on the master from stalling the pacing loop.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (stopFd < 0 || master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("lpc-isp-sim: pty");
        return 1;
    }
    const std::string slavePath = ptsname(master);
    // Holding the slave open keeps the master readable while no host has the
    // port open, so hosts may close and reopen it as they do with a real port.
    const int slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (slave < 0 || tcgetattr(slave, &raw) != 0) {
        std::perror("lpc-isp-sim: pty slave");
        return 1;
    }
    // Raw mode turns off echo, line buffering and CR/LF translation on the slave, so the chip sees
    // the host's bytes unchanged.
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    if (!options.linkPath.empty()) {
        // A leftover link is removed first, since symlink fails when the path exists; the link is
        // removed again on exit.
        unlink(options.linkPath.c_str());
        if (symlink(slavePath.c_str(), options.linkPath.c_str()) != 0) {
            std::perror("lpc-isp-sim: link");
            return 1;
        }
    }

    FILE* log = nullptr;
    if (!options.logPath.empty()) {
        // Opened for appending; each chip event is written as one flushed line, so a reader sees
        // events as they happen.
        log = std::fopen(options.logPath.c_str(), "a");
        if (log == nullptr) {
            std::perror("lpc-isp-sim: log");
            return 1;
        }
    }

    int status = 0;
    try {
        // Flash starts as 0xFF and RAM as 0x00 wherever the files supply no bytes.
        Memory flash(options.flashPath, lpcsim::kFlashSize, 0xFF);
        Memory ram(options.ramPath, lpcsim::kRamSize, 0x00);
        lpcsim::IspChip chip(options.chip, flash.data(), ram.data());
        // A console talks at a line rate even when the host's bytes are taken unpaced.
        int64_t byteNs = byteTimeNs(options.babble && options.baud == 0 ? kBabbleBaud : options.baud);
        chip.onEvent = [log](const std::string& line) {
            if (log == nullptr) return;
            std::fprintf(log, "%s\n", line.c_str());
            std::fflush(log);
        };
        // A B command changes pacing only when pacing is on; with --baud 0, host bytes stay
        // unpaced.
        chip.onBaudRate = [&byteNs, &options](uint32_t rate) {
            if (options.baud != 0) byteNs = byteTimeNs(rate);
        };

        // Tells whoever reads standard output which slave path to open.
        std::printf("lpc-isp-sim ready pty=%s\n", slavePath.c_str());
        std::fflush(stdout);

        // rx holds host bytes not yet given to the chip, tx chip bytes not yet due. rxDue and
        // txDue are when each queue's front byte falls due; rxFree and txFree are when the last
        // byte was taken or sent. unwritten holds due bytes the pty has not yet accepted.
        std::deque<uint8_t> rx, tx;
        int64_t rxDue = 0, rxFree = 0, txDue = 0, txFree = 0;
        std::string unwritten;
        std::string out;
        uint64_t ticks = 0;
        const int64_t latencyNs = int64_t{options.latencyMs} * 1000000;
        for (;;) {
            int64_t now = nowNs();
            // Each host byte reaches the chip one byte time after the previous one: at 9600 baud,
            // about 1.04 ms per byte, a 10-byte line takes about 10.4 ms to go in.
            while (!rx.empty() && rxDue <= now) {
                out.clear();
                chip.receive(rx.front(), out);
                rx.pop_front();
                rxFree = rxDue;
                if (!rx.empty()) rxDue = rxFree + byteNs;
                for (char c : out) {
                    // A reply starts no sooner than the latency after the byte that caused it, and
                    // no sooner than the end of the last output byte. With --latency 5 at 9600
                    // baud and tx idle, the first reply byte is due about 6.04 ms after that input
                    // byte.
                    if (tx.empty()) txDue = std::max(txFree, rxFree + latencyNs) + byteNs;
                    tx.push_back(static_cast<uint8_t>(c));
                }
            }
            while (!tx.empty() && txDue <= now) {
                unwritten += static_cast<char>(tx.front());
                tx.pop_front();
                txFree = txDue;
                if (!tx.empty()) txDue = txFree + byteNs;
            }
            // A partial or failed nonblocking write leaves the rest for a later pass, when POLLOUT
            // reports room.
            if (!unwritten.empty()) {
                const ssize_t n = write(master, unwritten.data(), unwritten.size());
                if (n > 0) unwritten.erase(0, static_cast<size_t>(n));
            }

            // A new console line is queued only after the last one has been paced out and while
            // the pty backlog is small, so a host that never reads cannot make memory grow without
            // bound.
            if (options.babble && tx.empty() && unwritten.size() < kBabbleBacklog) {
                const std::string line = "app: tick " + std::to_string(ticks++) + " idle\r\n";
                for (char c : line) {
                    if (tx.empty()) txDue = std::max(txFree, now) + byteNs;
                    tx.push_back(static_cast<uint8_t>(c));
                }
            }

            // Sleeps until the next byte falls due, at most kIdleWaitNs. A due time already past
            // gives 0, so the loop runs again at once.
            int64_t wait = kIdleWaitNs;
            if (!rx.empty()) wait = std::min(wait, rxDue - now);
            if (!tx.empty()) wait = std::min(wait, txDue - now);
            wait = std::max<int64_t>(wait, 0);
            // POLLIN is dropped while rx is full, and POLLOUT is asked for only while bytes wait
            // to be written.
            pollfd fds[2] = {{master,
                              static_cast<short>((rx.size() < kMaxQueued ? POLLIN : 0) |
                                                 (unwritten.empty() ? 0 : POLLOUT)),
                              0},
                             {stopFd, POLLIN, 0}};
            const timespec timeout{static_cast<time_t>(wait / 1000000000),
                                   static_cast<long>(wait % 1000000000)};
            // A timeout or EINTR just starts the next pass.
            if (ppoll(fds, 2, &timeout, nullptr) < 0 && errno != EINTR)
                throw std::runtime_error("poll failed");
            // A stop signal, or a changed parent, ends the loop so the cleanup below runs and the
            // link is removed.
            if (fds[1].revents != 0) break;
            if (getppid() != parent) break;
            if (fds[0].revents & POLLIN) {
                uint8_t buffer[4096];
                const ssize_t n = read(master, buffer, sizeof buffer);
                now = nowNs();
                // A failed read gives n < 0 and queues nothing. Only a byte that lands in an empty
                // queue gets its due time here; later ones get theirs as the front is taken, so a
                // burst of 100 bytes is paced one byte time apart.
                for (ssize_t i = 0; i < n; ++i) {
                    if (rx.empty()) rxDue = std::max(rxFree, now) + byteNs;
                    rx.push_back(buffer[i]);
                }
            }
        }
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "lpc-isp-sim: %s\n", e.what());
        status = 1;
    }
    // The memory mappings were already released when the try block's locals went out of scope.
    if (!options.linkPath.empty()) unlink(options.linkPath.c_str());
    if (log != nullptr) std::fclose(log);
    close(slave);
    close(master);
    close(stopFd);
    return status;
}
