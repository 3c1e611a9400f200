/*
 * Drives the boot ROM's serial download protocol over a raw serial line. init() opens the port
 * named at construction, sets 115200 8N1 raw and non-blocking, waits the settle time and drops
 * whatever was received; until it succeeds, writes, reads and waits do nothing. writeData sends a
 * packet without its report id and moves lineBusyUntil on by the line-rate time of the bytes sent,
 * and waitUntilSent sleeps to that point before polling the kernel's output queue. readData sleeps
 * out its time-out and takes what has arrived; the parsers read little-endian words from an
 * answer.
 */
#include "recovery/imx-sdp/Serial_SDPLoader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "output/Log.h"

using Clock = std::chrono::steady_clock;

struct Serial_SDPLoader::Record {
    int fd = -1;
    const char* path = nullptr;
    termios settings{};
    unsigned settleMs = kSettleMs;
    // When the bytes handed to the port so far will have left it at the line rate.
    Clock::time_point lineBusyUntil{};
};

namespace {

// Rounded up, so 0.3 ms left gives 1 and the poll does not spin; a deadline already passed gives
// 0.
int MillisecondsUntil(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

Serial_SDPLoader::Serial_SDPLoader(const char* path, unsigned settleMs)
    : record_(std::make_unique<Record>()) {
    record_->path = path;
    record_->settleMs = settleMs;
}

Serial_SDPLoader::~Serial_SDPLoader() {
    if (record_->fd >= 0) {
        tcflush(record_->fd, TCIOFLUSH);
        close(record_->fd);
    }
}

// 10 bits per byte at 115200 bit/s: 1024 bytes take 88888 µs, a 16-byte command 1388 µs.
std::chrono::microseconds Serial_SDPLoader::lineTime(size_t bytes) {
    return std::chrono::microseconds(static_cast<int64_t>(bytes) * kBitsPerByte * 1000000 / kBaudRate);
}

bool Serial_SDPLoader::init() {
    Record& r = *record_;
    // An open port returns true at once; a null path returns false without opening anything.
    if (r.fd >= 0 || r.path == nullptr) return r.fd >= 0;
    int fd = open(r.path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        Log::log(DEBUG_iMXSerial, "Error: cannot open %s: %s\n", r.path, strerror(errno));
        return false;
    }
    if (!isatty(fd)) {
        Log::log(DEBUG_iMXSerial, "Error: %s is not a terminal\n", r.path);
        close(fd);
        return false;
    }
    termios t{};
    tcgetattr(fd, &t);
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CS8 | CREAD | CLOCAL;
    // VMIN and VTIME of 0: a read returns at once with whatever is buffered.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    if (tcsetattr(fd, TCSAFLUSH, &t) != 0) {
        Log::log(DEBUG_iMXSerial, "Error: cannot set up %s: %s\n", r.path, strerror(errno));
        close(fd);
        return false;
    }
    r.settings = t;
    r.fd = fd;
    // Bytes that arrived while the line settled are dropped.
    std::this_thread::sleep_for(std::chrono::milliseconds(r.settleMs));
    tcflush(fd, TCIOFLUSH);
    r.lineBusyUntil = Clock::now();
    return true;
}

ssize_t Serial_SDPLoader::writeData(const std::vector<uint8_t>& packet) {
    Record& r = *record_;
    if (r.fd < 0 || packet.size() < 2) return -1;
    const uint8_t* bytes = packet.data() + 1;  // the report id is HID's alone
    const size_t size = packet.size() - 1;
    // The port takes bytes no faster than the line sends them; a port that takes nothing
    // for longer than that (plus a margin) has stalled.
    const auto now = Clock::now();
    // With the line busy 50 ms longer and a 1024-byte packet, the deadline is 50 + 88.9 + 2000 ms
    // from now.
    const auto deadline = std::max(now, r.lineBusyUntil) + lineTime(size) + kWriteStallMargin;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(r.fd, bytes + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            Log::log(DEBUG_iMXSerial, "Error: write to %s: %s\n", r.path, strerror(errno));
            break;
        }
        const int wait = MillisecondsUntil(deadline);
        if (wait == 0) {
            Log::log(DEBUG_iMXSerial, "Error: %s took no data for too long\n", r.path);
            break;
        }
        pollfd p{r.fd, POLLOUT, 0};
        poll(&p, 1, wait);
    }
    // Counts only the bytes the port took, so a failed write still moves the line time on.
    r.lineBusyUntil = std::max(now, r.lineBusyUntil) + lineTime(done);
    return done == size ? static_cast<ssize_t>(done) : -1;
}

ssize_t Serial_SDPLoader::readData(std::vector<uint8_t>& into, unsigned timeoutMs) {
    Record& r = *record_;
    if (r.fd < 0) return 0;
    // The whole time-out is slept first; the loop then drains what arrived, stopping at EAGAIN, at
    // end of data or at kMaxAnswer bytes.
    if (timeoutMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    size_t got = 0;
    uint8_t buffer[256];
    while (got < kMaxAnswer) {
        ssize_t n = read(r.fd, buffer, std::min(sizeof buffer, kMaxAnswer - got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        into.insert(into.end(), buffer, buffer + n);
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

bool Serial_SDPLoader::waitUntilSent() {
    Record& r = *record_;
    if (r.fd < 0) return false;
    // The kernel's output count is the authority on a UART; a pseudo-terminal or an adapter
    // may report nothing pending while the far end still takes the bytes at the line rate,
    // so the line-rate time is waited out in any case.
    std::this_thread::sleep_until(r.lineBusyUntil);
    const auto deadline = r.lineBusyUntil + kDrainMargin;
    while (true) {
        int pending = 0;
        // A port whose output queue cannot be queried counts as drained.
        if (ioctl(r.fd, TIOCOUTQ, &pending) != 0 || pending <= 0) return true;
        if (Clock::now() >= deadline) {
            Log::log(DEBUG_iMXSerial, "Error: %d bytes still unsent on %s\n", pending, r.path);
            return false;
        }
        std::this_thread::sleep_for(
            std::min<Clock::duration>(std::chrono::milliseconds(5), lineTime(pending)));
    }
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& answer, unsigned index, uint32_t& word) {
    // Checks for (index + 2) * 4 bytes, then takes four bytes from index + 4, least significant
    // first; index 0 needs 8 bytes and reads bytes 4-7. The result is ORed in, so the caller
    // zeroes `word`.
    if (index > 15 || answer.size() < (index + 2) * 4) return false;
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w |= static_cast<uint32_t>(answer[index + 4 + i]) << (8 * i);
    word |= w;
    return true;
}

bool Serial_SDPLoader::getModeFromBuffer(const std::vector<uint8_t>& answer, uint32_t& word) {
    if (answer.size() < 4) return false;
    // Assigns rather than ORs: bytes 0-3, least significant first.
    word = answer[0] | answer[1] << 8 | answer[2] << 16 | static_cast<uint32_t>(answer[3]) << 24;
    return true;
}
