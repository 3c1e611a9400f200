// Download_Firmware in process: the spinner while the request runs on its own thread, refusal of a
// corrupt image or an image that cannot be stored, and the download by recovery fingerprint.
// ctest-labels: threaded
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "server/Base64.h"
#include "tests/support/app_recording_display.h"
#include "tests/support/store_fixtures.h"
#include "tests/support/update_server_process.h"
#include "updater/Updater.h"
#include "updater/UpdaterServerOps.h"

namespace {

// The serial whose store directory is named 40F5849A.
constexpr uint32_t kDevice = 0x40F5849A;

// A one-connection-at-a-time HTTP responder on 127.0.0.1 whose answers the test scripts by request target.
class ScriptedHttpServer {
  public:
    struct Answer {
        int status = 200;
        std::string body;
        // How long the server waits after reading the request before it replies.
        std::chrono::milliseconds delay{0};
    };
    using Script = std::function<Answer(const std::string& target)>;

    explicit ScriptedHttpServer(Script script) : script_(std::move(script)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // The port is left at 0, so the kernel picks a free one; getsockname below reads it back.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(addr.sin_port);
        // The serving thread starts only after port_ is known, so url() is valid as soon as
        // construction returns.
        thread_ = std::thread([this] { serve(); });
    }
    // serve() sees stop_ within one 50 ms poll. The listening socket is closed only after join, so
    // the thread never polls a closed descriptor.
    ~ScriptedHttpServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cgi/u"; }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The short timeout exists so the loop checks stop_ regularly even when no client
            // connects.
            if (poll(&p, 1, 50) <= 0) continue;
            int client = accept(fd_, nullptr, nullptr);
            if (client < 0) continue;
            std::string request;
            char buffer[4096];
            // Reads until the blank line that ends the headers. A request body is never read, and
            // a client silent for 2 s ends the read with whatever has arrived.
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd c{client, POLLIN, 0};
                if (poll(&c, 1, 2000) <= 0) break;
                ssize_t n = read(client, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
            }
            // The target lies between the first and second spaces of the request line, e.g. "GET
            // /cgi/u?op=hi&x HTTP/1.1" gives "/cgi/u?op=hi&x".
            size_t start = request.find(' ') + 1;
            Answer answer = script_(request.substr(start, request.find(' ', start) - start));
            std::this_thread::sleep_for(answer.delay);
            std::string reply = "HTTP/1.1 " + std::to_string(answer.status) +
                                " X\r\nContent-Length: " + std::to_string(answer.body.size()) +
                                "\r\nConnection: close\r\n\r\n" + answer.body;
            for (size_t sent = 0; sent < reply.size();) {
                ssize_t n = write(client, reply.data() + sent, reply.size() - sent);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            close(client);
        }
    }

    Script script_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Answers for device 40F5849A with build 1234 listed, and the given answer to the image request.
ScriptedHttpServer::Script deviceScript(ScriptedHttpServer::Answer image) {
    // Requests are matched by their op= parameter anywhere in the target. Any other operation gets
    // a 400 with "error".
    return [image](const std::string& target) -> ScriptedHttpServer::Answer {
        if (target.find("op=hi&") != std::string::npos) return {200, "ok\n"};
        if (target.find("op=qu&") != std::string::npos) return {200, "ok\n1234\nfw-abc\n"};
        if (target.find("op=builds&") != std::string::npos) return {200, "ok\n1234;2.15.3\n"};
        // The image answer is supplied by each test.
        if (target.find("op=bird&") != std::string::npos) return image;
        return {400, "error\n"};
    };
}

// A missing file reads as an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A sound image (one firmware block), different per `fill`, as stored and as the server sends it.
std::string SoundImage(uint8_t fill) {
    std::vector<uint8_t> payload;
    store_test::PutBE32(payload, 1);
    // fill goes into the block's data, so each fill value gives different file bytes.
    store_test::PutBlock(payload, 1, {0, 0, 0, 0, fill, fill, fill, fill});
    store_test::PutBE32(payload, 0);
    const std::vector<uint8_t> file = store_test::BirdBytes(payload);
    return std::string(file.begin(), file.end());
}

std::string Base64Of(const std::string& bytes) {
    size_t length = 0;
    // base64_encode returns a buffer freed with free and reports its length separately.
    char* text = base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &length);
    std::string result(text, length);
    free(text);
    return result;
}

class DownloadFirmware : public ::testing::Test {
  protected:
    std::string storeRoot() const { return scratch / "updater"; }
    std::string deviceFile(const std::string& device, const std::string& name) const {
        return storeRoot() + "/" + device + "/" + name;
    }

    store_test::ScratchDir scratch;
    RecordingDisplay display;
};

TEST_F(DownloadFirmware, SpinnerTurnsOnTheCommandThreadWhileTheServerIsSlow) {
    ScriptedHttpServer server(
        deviceScript({200, "ok\n" + Base64Of(SoundImage(1)) + "\n", std::chrono::milliseconds(450)}));
    Updater updater(server.url(), storeRoot(), display);
    // An empty build string lets the server name the build; here the answer is 1234.
    EXPECT_EQ(updater.Download_Firmware(kDevice, "", false, false), 1234u);
    EXPECT_TRUE(display.errors.empty());
    ASSERT_GE(display.spinnerCalls.size(), 3u);
    // Every call but the last must be spinning with the "Downloading" label, and the last turns
    // the spinner off.
    for (size_t i = 0; i + 1 < display.spinnerCalls.size(); ++i) {
        EXPECT_TRUE(display.spinnerCalls[i].spinning);
        EXPECT_EQ(display.spinnerCalls[i].label, "Downloading");
    }
    EXPECT_FALSE(display.spinnerCalls.back().spinning);
    EXPECT_EQ(readFile(deviceFile("40F5849A", "1234.bird")), SoundImage(1));
}

// Not Base64, or Base64 of something that is not a sound image ("foobar"): nothing is stored.
TEST_F(DownloadFirmware, ImageThatIsNotBase64IsRefused) {
    for (const char* body :
         {"ok\nZm9v@mFy\n", "ok\nZm9vYmF\n", "ok\nZm9vYm\rFy\r\n", "ok\n", "ok\nZm9vYmFy\n"}) {
        ScriptedHttpServer server(deviceScript({200, body}));
        RecordingDisplay shown;
        Updater updater(server.url(), storeRoot(), shown);
        EXPECT_EQ(updater.Download_Firmware(kDevice, "1234", false, false), 0u) << body;
        EXPECT_NE(std::find(shown.errors.begin(), shown.errors.end(), "Failed to retrieve a valid BIRD file"),
                  shown.errors.end())
            << body;
        EXPECT_FALSE(std::filesystem::exists(deviceFile("40F5849A", "1234.bird")));
        EXPECT_EQ(readFile(deviceFile("40F5849A", ".settings")).find("LATEST_DOWNLOAD"), std::string::npos);
        // A refused image leaves no file, no LATEST_DOWNLOAD entry, and no temporary file.
        EXPECT_EQ(store_test::TemporaryLeftovers(storeRoot() + "/40F5849A"), std::vector<std::string>{})
            << body;
    }
}

// A server ending its lines with CR LF delivers the same image.
TEST_F(DownloadFirmware, ImageLineEndingInCRLFIsStored) {
    // Both the status line and the image line end in CR LF.
    ScriptedHttpServer server(deviceScript({200, "ok\r\n" + Base64Of(SoundImage(2)) + "\r\n"}));
    Updater updater(server.url(), storeRoot(), display);
    EXPECT_EQ(updater.Download_Firmware(kDevice, "1234", false, false), 1234u);
    EXPECT_TRUE(display.errors.empty());
    EXPECT_EQ(readFile(deviceFile("40F5849A", "1234.bird")), SoundImage(2));
}

TEST_F(DownloadFirmware, ImageThatCannotBeStoredIsNotRecorded) {
    ScriptedHttpServer server(deviceScript({200, "ok\n" + Base64Of(SoundImage(3)) + "\n"}));
    // A directory where the image should go: the file cannot be put in place.
    std::filesystem::create_directories(deviceFile("40F5849A", "1234.bird"));
    Updater updater(server.url(), storeRoot(), display);
    EXPECT_EQ(updater.Download_Firmware(kDevice, "1234", false, false), 0u);
    ASSERT_GE(display.errors.size(), 2u);
    // The second-to-last error is the failure and the last one is its cause.
    EXPECT_EQ(display.errors[display.errors.size() - 2].rfind("Failed to write file with ", 0), 0u);
    // The cause names the file and the system's error.
    EXPECT_EQ(display.errors.back(), deviceFile("40F5849A", "1234.bird") + ": Is a directory");
    EXPECT_EQ(readFile(deviceFile("40F5849A", ".settings")).find("LATEST_DOWNLOAD"), std::string::npos);
    EXPECT_EQ(store_test::TemporaryLeftovers(storeRoot() + "/40F5849A"), std::vector<std::string>{});
}

TEST_F(DownloadFirmware, ByFingerprintFetchesTheDeviceTheServerNames) {
    UpdateServerRepository repo(scratch / "repo");
    // The second device is the one an unknown fingerprint is served, as the check further down
    // expects.
    repo.addDevice(kDevice, {"1234", "fw-abc", "", {{"1234", "2.15.3"}}});
    repo.addDevice(0xFCFCBAFB, {"1000", "fw-default", "", {{"1000", "1.0.0"}}});
    repo.addImage("1234", SoundImage(4));
    repo.addImage("1000", SoundImage(5));
    // Maps fingerprint {1, 2, 3, 4} to kDevice and build 1234.
    repo.addRecovery({1, 2, 3, 4}, kDevice, "1234");
    // A real update server running on the repository, so the fingerprint lookup goes through the
    // full request sequence.
    UpdateServerProcess server(scratch / "repo");
    Updater updater(server.url(), storeRoot(), display);

    // The return value is the build number that was stored.
    EXPECT_EQ(updater.Download_Firmware(Fingerprint{1, 2, 3, 4}, "", false), 1234u);
    EXPECT_EQ(readFile(deviceFile("40F5849A", "1234.bird")), SoundImage(4));
    // An unknown fingerprint gets the default device and its recovery image.
    EXPECT_EQ(updater.Download_Firmware(Fingerprint{9, 9, 9, 9}, "", false), 1000u);
    EXPECT_EQ(readFile(deviceFile("FCFCBAFB", "1000.bird")), SoundImage(5));
    EXPECT_TRUE(display.errors.empty());
}

TEST_F(DownloadFirmware, RecoveryInformationMissingIsReported) {
    // Every request is answered "error", so the recovery lookup fails at its first step.
    ScriptedHttpServer server([](const std::string&) { return ScriptedHttpServer::Answer{200, "error\n"}; });
    Updater updater(server.url(), storeRoot(), display);
    EXPECT_EQ(updater.Download_Firmware(Fingerprint{1, 2, 3, 4}, "", false), 0u);
    ASSERT_EQ(display.errors.size(), 2u);
    EXPECT_EQ(display.errors[0], "Failed to retrieve recovery information from Tessaro update server");
    // The fingerprint goes out as 8-digit hex words joined by encoded spaces: {1, 2, 3, 4} becomes
    // 00000001%2000000002%2000000003%2000000004.
    EXPECT_EQ(display.errors[1], "the answer does not start with \"ok\": " + server.url() +
                                     "?brief=true&fp=00000001%2000000002%2000000003%2000000004&op=fix&");
}

TEST(ParseBuildNumber, DigitsWithin32BitsOnly) {
    const std::pair<const char*, std::optional<unsigned>> cases[] = {
        {"1234", 1234u},
        {"007", 7u},
        {"1234\r", 1234u},
        {" 12 ", 12u},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {"99999999999", std::nullopt},
        {"", std::nullopt},
        {"\r", std::nullopt},
        {"12a", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"1 2", std::nullopt},
    };
    // Surrounding spaces, a trailing CR and leading zeros are accepted. Signs, inner spaces, other
    // characters, empty text and anything above 4294967295 give nullopt.
    for (const auto& [text, build] : cases) EXPECT_EQ(_parse_build_number(text), build) << text;
}

}  // namespace
