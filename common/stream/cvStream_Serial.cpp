// Serial-port streams over POSIX termios: raw line, zero read time-out.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <new>

#include "common/stream/cvStream.h"
#include "common/stream/internal/cvStreamWait.h"
#include "common/base/cvTime.h"

namespace {

constexpr uint16_t kSerialMagic = 0xBEEF;
constexpr size_t kPathMax = 4096;
// A write that the line cannot take within this bound (plus the time its
// bytes need at the line rate) fails instead of hanging on a stalled port.
constexpr uint64_t kWriteSlackMs = 2000;

struct SerialStream {
    uint32_t baudIndex;
    char path[kPathMax + 1];
    int fd;
    termios saved;
    termios applied;
    bool haveSaved;  // saved holds the settings found at open
    uint16_t check;
};

bool Valid(const SerialStream* s) { return s != nullptr && s->check == kSerialMagic; }

// The serial rates, by baud index.
struct Rate {
    uint32_t bitsPerSecond;
    speed_t speed;
};
constexpr Rate kRates[CV_STREAM_BAUD_COUNT] = {{2400, B2400},     {4800, B4800},     {9600, B9600},
                                               {19200, B19200},   {38400, B38400},   {57600, B57600},
                                               {115200, B115200}, {230400, B230400}};

speed_t SpeedOf(uint32_t baudIndex) { return baudIndex < CV_STREAM_BAUD_COUNT ? kRates[baudIndex].speed : B0; }

uint32_t BitsPerSecond(uint32_t baudIndex) {
    return baudIndex < CV_STREAM_BAUD_COUNT ? kRates[baudIndex].bitsPerSecond : kRates[0].bitsPerSecond;
}

cvErr OpenPort(SerialStream* s, bool parity, uint32_t dataBitsIndex, uint32_t stopBitsIndex) {
    // The descriptor stays non-blocking: reads return at once anyway (VMIN and
    // VTIME are 0) and writes wait on poll with a bound.
    s->fd = open(s->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s->fd < 0) {
        if (errno == ENOENT) return cvErrNotFound;
        if (errno == EACCES) return cvErrPermission;
        return cvErrIO;
    }
    if (tcgetattr(s->fd, &s->saved) != 0) return cvErrIO;
    s->haveSaved = true;
    termios t = s->saved;
    t.c_iflag = IGNBRK | (parity ? IGNPAR : 0);
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CREAD | CLOCAL | (parity ? PARENB : 0) | (dataBitsIndex == 1 ? CS7 : CS8) |
                (stopBitsIndex == 1 ? CSTOPB : 0);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    speed_t speed = SpeedOf(s->baudIndex);
    if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) return cvErrIO;
    if (tcsetattr(s->fd, TCSANOW, &t) != 0) return cvErrIO;
    if (tcflush(s->fd, TCIOFLUSH) != 0) return cvErrIO;
    s->applied = t;
    return cvErrNone;
}

cvErr SerialGet(void* reference, uint8_t* byte) {
    auto* s = static_cast<SerialStream*>(reference);
    if (!Valid(s) || byte == nullptr) return cvErrParam;
    ssize_t n = read(s->fd, byte, 1);
    if (n == 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) {
        pollfd p{s->fd, POLLIN, 0};
        cvStreamWait_Poll(&p, CV_STREAM_IDLE_WAIT_MS);
        n = read(s->fd, byte, 1);
    }
    if (n == 1) return cvErrNone;
    if (n == 0 || errno == EAGAIN || errno == EINTR) return cvErrNotReady;
    return cvErrIO;
}

cvErr SerialWrite(void* reference, const uint8_t* bytes, uint32_t length) {
    auto* s = static_cast<SerialStream*>(reference);
    if (!Valid(s) || (bytes == nullptr && length > 0)) return cvErrParam;
    // Ten bit times per byte covers start, parity and stop bits.
    uint64_t deadline =
        cvTime_GetMonotonicMS() + kWriteSlackMs + uint64_t{length} * 10 * 1000 / BitsPerSecond(s->baudIndex);
    while (length > 0) {
        ssize_t n = write(s->fd, bytes, length);
        if (n > 0) {
            bytes += n;
            length -= static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return cvErrIO;
        uint64_t now = cvTime_GetMonotonicMS();
        if (now >= deadline) return cvErrIO;
        pollfd p{s->fd, POLLOUT, 0};
        cvStreamWait_Poll(&p, static_cast<int>(deadline - now));
    }
    // tcdrain has no time-out (a stalled line or a vanished adapter holds it
    // for ever): watch the output queue empty instead, within the same bound.
    for (;;) {
        int pending = 0;
        if (ioctl(s->fd, TIOCOUTQ, &pending) != 0) return cvErrIO;
        if (pending <= 0) return cvErrNone;
        uint64_t now = cvTime_GetMonotonicMS();
        if (now >= deadline) return cvErrIO;
        // About the time the pending bytes need at the line rate.
        uint64_t step = uint64_t(pending) * 10 * 1000 / BitsPerSecond(s->baudIndex) + 1;
        cvTime_MSSleep(static_cast<uint32_t>(step < deadline - now ? step : deadline - now));
    }
}

cvErr SerialPut(void* reference, uint8_t byte) { return SerialWrite(reference, &byte, 1); }

cvErr SerialDelete(void* reference) {
    auto* s = static_cast<SerialStream*>(reference);
    if (!Valid(s)) return cvErrParam;
    cvErr rc = cvErrNone;
    if (s->fd >= 0) {
        if (s->haveSaved) tcsetattr(s->fd, TCSANOW, &s->saved);
        if (close(s->fd) != 0) rc = cvErrIO;
    }
    s->check = 0;
    delete s;
    return rc;
}

}  // namespace

extern "C" uint32_t cvStream_BaudIndex(uint32_t bitsPerSecond) {
    for (uint32_t i = 0; i < CV_STREAM_BAUD_COUNT; ++i)
        if (kRates[i].bitsPerSecond == bitsPerSecond) return i;
    return CV_STREAM_BAUD_COUNT;
}

extern "C" cvErr cvStream_CreateSerial(const char* path, uint32_t baudIndex, bool parity,
                                       uint32_t dataBitsIndex, uint32_t stopBitsIndex, cvStream** stream) {
    if (stream != nullptr) *stream = nullptr;
    if (path == nullptr || stream == nullptr || dataBitsIndex > 1 || stopBitsIndex > 1) return cvErrResource;
    if (strnlen(path, kPathMax + 1) > kPathMax) return cvErrResource;
    auto* s = new (std::nothrow) SerialStream{};
    if (s == nullptr) return cvErrResource;
    s->baudIndex = baudIndex;
    strcpy(s->path, path);
    s->fd = -1;
    s->check = kSerialMagic;
    cvStream* made = cvStream_Create(SerialGet, SerialPut, SerialWrite, SerialDelete, s);
    if (made == nullptr) {
        delete s;
        return cvErrResource;
    }
    cvErr rc = OpenPort(s, parity, dataBitsIndex, stopBitsIndex);
    if (rc != cvErrNone) {
        cvStream_Destroy(&made);
        return rc;
    }
    *stream = made;
    return cvErrNone;
}
