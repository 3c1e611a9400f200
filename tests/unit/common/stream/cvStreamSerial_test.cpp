// Serial-port streams on a pseudo-terminal: line settings, exchange, restored
// settings at close, and argument checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "common/stream/cvStream.h"

namespace {

// Wraps a pseudo-terminal pair: the stream opens the slave by its path, while the test keeps the
// master as the far end of the line. ok() is false when openpty failed, because path_ then stays
// empty. slaveSettings() reads termios through the test's own slave descriptor, so it shows
// whatever settings the stream set on that terminal.
class Pty {
  public:
    Pty() {
        char name[256];
        if (openpty(&master_, &slave_, name, nullptr, nullptr) == 0) path_ = name;
    }
    // Closes each descriptor only if openpty filled it; both start at -1.
    ~Pty() {
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
    }
    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    int master() const { return master_; }
    termios slaveSettings() const {
        termios t{};
        tcgetattr(slave_, &t);
        return t;
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// Gathers up to n bytes, polling 100 ms at a time for at most 3 s. It returns a short string on
// timeout, end of file or error, so a failing check shows a mismatch instead of hanging. Each read
// asks only for the bytes still missing, leaving any extra bytes unread.
std::string ReadFrom(int fd, size_t n) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        char buf[64];
        ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
        if (r <= 0) break;
        got.append(buf, r);
    }
    return got;
}

// Asks for all n bytes in every call and retries only while the result is cvErrNotReady, for up to
// 3 s. Any other result, success included, ends the loop and is returned.
cvErr ReadPatiently(cvStream* s, std::string& out, uint32_t n) {
    out.assign(n, '\0');
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    cvErr rc;
    while ((rc = cvStream_Read(s, out.data(), n)) == cvErrNotReady &&
           std::chrono::steady_clock::now() < until) {
    }
    return rc;
}

TEST(SerialStream, SetsTheLineAndExchangesBytes) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    termios before = pty.slaveSettings();
    cvStream* s = nullptr;
    // With baud index 6, 0 data bits and 0 stop bits, the checks below expect B115200, CS8, no
    // parity and one stop bit.
    ASSERT_EQ(cvStream_CreateSerial(pty.path().c_str(), 6, false, 0, 0, &s), cvErrNone);

    termios t = pty.slaveSettings();
    EXPECT_EQ(cfgetospeed(&t), B115200);
    EXPECT_EQ(cfgetispeed(&t), B115200);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);  // raw: bytes pass unchanged
    // VMIN and VTIME of 0 make a read return at once with whatever is there, which is why the read
    // just below gives cvErrNotReady rather than blocking.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);

    uint8_t b;
    EXPECT_EQ(cvStream_Read(s, &b, 1), cvErrNotReady);
    // The explicit length keeps the embedded NUL. Newline, carriage return, 0x03 and 0x7f would be
    // changed or acted on by a cooked line, so raw mode must pass them through untouched in both
    // directions.
    const std::string bytes("\xAD\x00\n\r\x03\x7f", 6);
    ASSERT_EQ(cvStream_Write(s, bytes.data(), bytes.size()), cvErrNone);
    EXPECT_EQ(ReadFrom(pty.master(), bytes.size()), bytes);
    ASSERT_EQ(write(pty.master(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::string got;
    ASSERT_EQ(ReadPatiently(s, got, bytes.size()), cvErrNone);
    EXPECT_EQ(got, bytes);

    EXPECT_EQ(cvStream_Destroy(&s), cvErrNone);
    termios after = pty.slaveSettings();
    EXPECT_EQ(after.c_lflag, before.c_lflag);  // settings found at open are back
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
}

// Baud index 0 maps to B2400 and 7 to B230400, while 9 is out of range and gives B0. Parity is
// checked through IGNPAR in c_iflag, and stopBits 1 sets CSTOPB.
TEST(SerialStream, LineOptionsMapToTermios) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    struct Case {
        uint32_t baud;
        bool parity;
        uint32_t dataBits, stopBits;
        speed_t speed;
        tcflag_t flags;
    } cases[] = {
        {0, false, 0, 0, B2400, 0},
        {7, true, 1, 1, B230400, CSTOPB},
        {9, false, 0, 1, B0, CSTOPB},  // unknown index hangs up
    };
    for (const Case& c : cases) {
        cvStream* s = nullptr;
        ASSERT_EQ(cvStream_CreateSerial(pty.path().c_str(), c.baud, c.parity, c.dataBits, c.stopBits, &s),
                  cvErrNone);
        termios t = pty.slaveSettings();
        EXPECT_EQ(cfgetospeed(&t), c.speed) << c.baud;
        // A pseudo-terminal forces 8 data bits without parity, so only the
        // stop bits and the parity-error flag show there.
        EXPECT_EQ(t.c_cflag & CSTOPB, c.flags & CSTOPB) << c.baud;
        EXPECT_EQ((t.c_iflag & IGNPAR) != 0, c.parity) << c.baud;
        // Destroying each stream restores the settings found at open, so every case starts from
        // the same terminal state.
        cvStream_Destroy(&s);
    }
}

TEST(SerialStream, CreateFailures) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    // The non-null starting value shows that each failing create writes nullptr back.
    cvStream* s = reinterpret_cast<cvStream*>(1);
    // A stopBits or dataBits value of 2, a null path or a null out pointer each give
    // cvErrResource.
    EXPECT_EQ(cvStream_CreateSerial(pty.path().c_str(), 6, false, 0, 2, &s), cvErrResource);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(cvStream_CreateSerial(pty.path().c_str(), 6, false, 2, 0, &s), cvErrResource);
    EXPECT_EQ(cvStream_CreateSerial(nullptr, 6, false, 0, 0, &s), cvErrResource);
    EXPECT_EQ(cvStream_CreateSerial(pty.path().c_str(), 6, false, 0, 0, nullptr), cvErrResource);
    EXPECT_EQ(cvStream_CreateSerial("/nonexistent/tty", 6, false, 0, 0, &s), cvErrNotFound);
    EXPECT_EQ(s, nullptr);
    // /dev/null opens but is not a terminal, so the stream cannot set up the line and reports
    // cvErrIO.
    EXPECT_EQ(cvStream_CreateSerial("/dev/null", 6, false, 0, 0, &s), cvErrIO);  // not a terminal
    EXPECT_EQ(s, nullptr);
}

}  // namespace
