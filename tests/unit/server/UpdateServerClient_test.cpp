// The update-server client against the update-server stand-in over loopback: every operation, the
// query strings as they arrive, refusals, HTTP errors, a server that is down and one that never answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "server/Base64.h"
#include "server/HTTPRequest.h"
#include "server/ImageAnswer.h"
#include "server/UpdateServerRequest.h"
#include "tests/support/app_process.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/update_server_process.h"

namespace {

// kDevice is registered in SetUpTestSuite with a build, firmware, token and build list.
// kUnknownDevice never is, so the server answers it from kDefaultDevice, which has build 1000 and
// no token.
constexpr uint32_t kDevice = 0x40F5849A;
constexpr uint32_t kUnknownDevice = 0x12345678;
constexpr uint32_t kDefaultDevice = 0xFCFCBAFB;

// A TCP socket on 127.0.0.1 that listens but never accepts: the kernel completes the handshake, the
// request goes out and no answer ever comes.
class SilentListener {
  public:
    // sin_port stays zero from value-initialisation, so bind lets the kernel pick a free port,
    // which getsockname reads back.
    SilentListener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        // The port comes back in network byte order.
        port_ = ntohs(addr.sin_port);
    }
    // Closing the listening socket frees the port again, and closedPortUrl relies on that.
    ~SilentListener() { close(fd_); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cgi/u"; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// A loopback port nobody listens on.
std::string closedPortUrl() {
    int port;
    {
        SilentListener listener;
        // The port is read back by stripping the fixed scheme-and-host prefix from the URL.
        port = std::stoi(listener.url().substr(std::string("http://127.0.0.1:").size()));
    }
    // The listener died at the end of the block above, so the port had a listener a moment ago and
    // now has none.
    return "http://127.0.0.1:" + std::to_string(port) + "/cgi/u";
}

// `openssl s_server` on 127.0.0.1 with a freshly made self-signed certificate that nobody trusts.
class UntrustedTlsServer {
  public:
    // Writes a key and a self-signed certificate into dir, picks a free port, starts s_server on
    // it and waits until a TCP connect succeeds.
    explicit UntrustedTlsServer(const std::filesystem::path& dir) {
        std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
        ProcessResult made =
            RunProcess("/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                                            "/CN=127.0.0.1", "-keyout", key, "-out", cert, "-days", "1"});
        // A nonzero exit status from openssl req means there are no key or certificate files to
        // serve.
        if (made.status != 0) throw std::runtime_error("openssl req failed: " + made.err);
        {
            SilentListener probe;  // a free port, released just before the server takes it
            port_ = std::stoi(probe.url().substr(std::string("http://127.0.0.1:").size()));
        }
        pid_ = childproc::launch({.program = "/usr/bin/openssl",
                                  .arguments = {"s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                                "-cert", cert, "-key", key, "-www", "-quiet"},
                                  .out = childproc::Stream::Null})
                   .pid;
        // Ready once it accepts connections (bounded).
        for (int attempt = 0; attempt < 100; ++attempt) {
            // Each attempt uses a fresh socket, because a socket whose connect failed is not
            // reused.
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<uint16_t>(port_));
            bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            close(fd);
            if (up) return;
            // 100 attempts 50 ms apart bound the wait at about 5 s.
            usleep(50000);
        }
        // A throwing constructor gets no destructor call, so the child is stopped here before the
        // throw.
        childproc::terminate(pid_, std::chrono::seconds(5));
        throw std::runtime_error("openssl s_server did not come up");
    }
    ~UntrustedTlsServer() { childproc::terminate(pid_, std::chrono::seconds(5)); }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/cgi/u"; }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// All tests share one repository and one server process, built once per suite. Before each test
// the server's request log is cleared, and after it the global HTTP bounds are restored.
class UpdateServerClient : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The directory name carries the process id, so concurrent runs use separate roots.
        root = std::filesystem::temp_directory_path() / ("update-server-client-" + std::to_string(getpid()));
        UpdateServerRepository repo(root.string());
        // Tests below show what these fields become: current build 1234, firmware "fw-abc", token
        // "aaa.bbb.ccc", and two listed builds.
        repo.addDevice(kDevice, {"1234", "fw-abc", "aaa.bbb.ccc", {{"1234", "2.15.3"}, {"1200", "2.14.0"}}});
        repo.addDevice(kDefaultDevice, {"1000", "fw-default", "", {{"1000", "1.0.0"}}});
        image = std::string("bird\x01\x01", 6);
        // Six fixed leading bytes plus 70000 generated ones make an image of 70006 bytes.
        for (int i = 0; i < 70000; ++i) image += static_cast<char>(i * 31 + 7);
        repo.addImage("1234", image);
        // Build 1300 has an image but appears in no build list.
        repo.addImage("1300", "unlisted");
        // This fingerprint resolves to kDevice and build 1234, as the first test checks.
        repo.addRecovery({1, 2, 3, 0xABCDEF01}, kDevice, "1234");
        server = new UpdateServerProcess(root.string());
    }
    static void TearDownTestSuite() {
        // The server is stopped before its root directory is removed.
        delete server;
        server = nullptr;
        std::filesystem::remove_all(root);
    }
    // Clearing the log means server->requests() holds only this test's requests.
    void SetUp() override { server->clearRequests(); }
    // The bounds are global, so any test that shortens them must not affect the next one.
    void TearDown() override { HTTPRequest::SetBounds(HTTPRequest::DEFAULT_BOUNDS); }

    static std::string url() { return server->url(); }

    static inline std::filesystem::path root;
    static inline std::string image;
    static inline UpdateServerProcess* server = nullptr;
};

TEST_F(UpdateServerClient, EveryOperationAndItsQueryString) {
    // build and fw start as "x" and builds holds a stale entry, so the checks below prove each
    // output was replaced.
    std::string build = "x", fw = "x", image64, token;
    std::map<std::string, std::string> builds{{"stale", "entry"}};
    uint32_t serial = 0, recoveryBuild = 0;
    const uint32_t fingerprint[4] = {1, 2, 3, 0xABCDEF01};

    EXPECT_TRUE(UpdateServerRequest::ping(url().c_str()));
    EXPECT_TRUE(UpdateServerRequest::QueryBuild(kDevice, build, fw, url().c_str()));
    // Passes the firmware name returned by QueryBuild, so this call depends on the one before it.
    EXPECT_TRUE(UpdateServerRequest::GetBuild(kDevice, fw.c_str(), "1234", image64, url().c_str(), false));
    EXPECT_TRUE(UpdateServerRequest::GetBuildList(kDevice, builds, url().c_str()));
    EXPECT_TRUE(UpdateServerRequest::GetRecoveryInfo(fingerprint, &serial, &recoveryBuild, url().c_str()));
    EXPECT_TRUE(UpdateServerRequest::GetDeviceJWT(kDevice, token, url().c_str()));
    EXPECT_TRUE(UpdateServerRequest::GetBuild(kDevice, "fw", "1234", image64, url().c_str(), true));

    EXPECT_EQ(build, "1234");
    EXPECT_EQ(fw, "fw-abc");
    size_t length = 0;
    unsigned char* bytes = base64_decode(image64.data(), image64.size(), &length);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), length), image);
    free(bytes);
    // The stale entry is gone: GetBuildList replaces the map's contents rather than merging into
    // it.
    EXPECT_EQ(builds, (std::map<std::string, std::string>{{"1200", "2.14.0"}, {"1234", "2.15.3"}}));
    EXPECT_EQ(serial, kDevice);
    EXPECT_EQ(recoveryBuild, 1234u);
    EXPECT_EQ(token, "aaa.bbb.ccc");

    // Query parameters arrive sorted by key, each followed by '&'. The fingerprint goes out as
    // four 8-digit uppercase hex words joined by "%20".
    EXPECT_EQ(server->requests(),
              (std::vector<std::string>{
                  "/cgi/u?op=hi&rv=2&",
                  "/cgi/u?op=qu&sn=40F5849A&",
                  "/cgi/u?bld=1234&fw=fw-abc&no_cal=false&op=bird&sn=40F5849A&",
                  "/cgi/u?op=builds&sn=40F5849A&",
                  "/cgi/u?brief=true&fp=00000001%2000000002%2000000003%20ABCDEF01&op=fix&",
                  "/cgi/u?json=false&op=ent_jwt&sn=40F5849A&",
                  "/cgi/u?bld=1234&fw=fw&no_cal=true&op=bird&sn=40F5849A&",
              }));
}

TEST_F(UpdateServerClient, UnknownDeviceIsAnsweredFromTheDefaultDevice) {
    std::string build, fw, token = "unchanged";
    EXPECT_TRUE(UpdateServerRequest::QueryBuild(kUnknownDevice, build, fw, url().c_str()));
    EXPECT_EQ(build, "1000");
    // The default device has no token: an "error" answer, and the output stays as it was.
    EXPECT_FALSE(UpdateServerRequest::GetDeviceJWT(kUnknownDevice, token, url().c_str()));
    EXPECT_EQ(token, "unchanged");

    const uint32_t unknownFingerprint[4] = {9, 9, 9, 9};
    uint32_t serial = 0, recoveryBuild = 0;
    EXPECT_TRUE(
        UpdateServerRequest::GetRecoveryInfo(unknownFingerprint, &serial, &recoveryBuild, url().c_str()));
    // An unknown fingerprint also falls back to the default device and its build.
    EXPECT_EQ(serial, kDefaultDevice);
    EXPECT_EQ(recoveryBuild, 1000u);
}

TEST_F(UpdateServerClient, HttpErrorStatusFailsAndLeavesOutputs) {
    // No image for build 99: a 404 with a body.
    std::string image64 = "unchanged";
    ServerFailure failure;
    EXPECT_FALSE(UpdateServerRequest::GetBuild(kDevice, "fw", "99", image64, url().c_str(), false, &failure));
    EXPECT_EQ(image64, "unchanged");
    // Describe gives "HTTP <status>: " followed by the full request URL.
    EXPECT_EQ(failure.Describe(), "HTTP 404: " + url() + "?bld=99&fw=fw&no_cal=false&op=bird&sn=40F5849A&");
    // A plain GET does not throw on an error status: it returns the response with the status and
    // body.
    HTTPResponse response =
        HTTPRequest::GET(url().c_str(), {{"bld", "99"}, {"op", "bird"}, {"sn", "40F5849A"}});
    EXPECT_EQ(response.get_status(), 404);
    EXPECT_STREQ(response.get_response(), "error no image for build 99\n");
    // A path the server does not serve.
    EXPECT_FALSE(UpdateServerRequest::ping((url() + "/elsewhere").c_str()));
}

TEST_F(UpdateServerClient, UnlistedBuildIsStillServedWhenAskedFor) {
    std::string image64;
    EXPECT_TRUE(UpdateServerRequest::GetBuild(kDevice, "fw", "1300", image64, url().c_str(), false));
    // The build number alone is enough to fetch an image, whether or not any build list names it.
    EXPECT_EQ(image64, "dW5saXN0ZWQ=");
}

TEST_F(UpdateServerClient, QueryIsSentAsGivenWithoutEncoding) {
    // With no parameters, no '?' is appended.
    EXPECT_EQ(HTTPRequest::BuildURL("http://h/p", {}), "http://h/p");
    EXPECT_EQ(HTTPRequest::BuildURL("http://h/p", {{"rv", "2"}, {"op", "hi"}}), "http://h/p?op=hi&rv=2&");
    // "%20" passes through as given and is not encoded a second time.
    HTTPResponse response = HTTPRequest::GET(url().c_str(), {{"op", "hi"}, {"x", "a%20b"}});
    EXPECT_EQ(response.get_status(), 200);
    EXPECT_EQ(std::string(response.get_request()), url() + "?op=hi&x=a%20b&");
    HTTPRequest::GET(url().c_str(), {});
    // The empty query reaches the server as the bare path.
    EXPECT_EQ(server->requests(), (std::vector<std::string>{"/cgi/u?op=hi&x=a%20b&", "/cgi/u"}));
}

TEST_F(UpdateServerClient, ServerThatIsDownFailsEveryOperation) {
    const std::string down = closedPortUrl();
    try {
        // A failed connection makes GET throw HTTPError, which carries the full URL it built.
        HTTPRequest::GET(down.c_str(), {{"op", "hi"}});
        FAIL() << "a closed port must not give an answer";
    } catch (const HTTPError& e) {
        EXPECT_STREQ(e.what(), "connection refused");
        EXPECT_EQ(e.url(), down + "?op=hi&");
    }
    ServerFailure failure;
    EXPECT_FALSE(UpdateServerRequest::ping(down.c_str(), &failure));
    // The ServerFailure holds the same message followed by the URL the operation built.
    EXPECT_EQ(failure.Describe(), "connection refused: " + down + "?op=hi&rv=2&");
    std::string build = "b", fw = "f", image64 = "i", token = "t";
    std::map<std::string, std::string> builds{{"stale", "entry"}};
    uint32_t serial = 7, recoveryBuild = 8;
    const uint32_t fingerprint[4] = {1, 2, 3, 4};
    EXPECT_FALSE(UpdateServerRequest::ping(down.c_str()));
    EXPECT_FALSE(UpdateServerRequest::QueryBuild(kDevice, build, fw, down.c_str()));
    EXPECT_FALSE(UpdateServerRequest::GetBuild(kDevice, "fw", "1234", image64, down.c_str(), false));
    EXPECT_FALSE(UpdateServerRequest::GetBuildList(kDevice, builds, down.c_str()));
    EXPECT_FALSE(UpdateServerRequest::GetRecoveryInfo(fingerprint, &serial, &recoveryBuild, down.c_str()));
    EXPECT_FALSE(UpdateServerRequest::GetDeviceJWT(kDevice, token, down.c_str()));
    // One comparison shows that all four string outputs kept their values.
    EXPECT_EQ(build + fw + image64 + token, "bfit");
    // Unlike the other outputs, builds is emptied even when the request fails.
    EXPECT_TRUE(builds.empty());
    EXPECT_EQ(serial, 7u);
    EXPECT_EQ(recoveryBuild, 8u);
}

// smallTotal bounds an ordinary request as a whole, and downloadWindow is the window for the
// download rate check. Both are cut to 1 s so the test ends quickly.
TEST_F(UpdateServerClient, ServerThatNeverAnswersEndsWithATimeOut) {
    SilentListener silent;
    HTTPRequest::Bounds bounds = HTTPRequest::DEFAULT_BOUNDS;
    bounds.smallTotal = std::chrono::seconds(1);
    bounds.downloadWindow = std::chrono::seconds(1);
    HTTPRequest::SetBounds(bounds);
    try {
        HTTPRequest::GET(silent.url().c_str(), {{"op", "hi"}});
        FAIL() << "a silent server must not give an answer";
    } catch (const HTTPError& e) {
        EXPECT_STREQ(e.what(), "no complete answer within 1 s");
    }
    try {
        // A Download request is judged by its average rate over the window, not by a total time
        // limit.
        HTTPRequest::GET(silent.url().c_str(), {{"op", "bird"}}, HTTPRequest::Kind::Download);
        FAIL() << "a silent server must not give an answer";
    } catch (const HTTPError& e) {
        EXPECT_STREQ(e.what(), "download slower than 512 bytes/s on average over 1 s");
    }
    std::map<std::string, std::string> builds{{"stale", "entry"}};
    EXPECT_FALSE(UpdateServerRequest::GetBuildList(kDevice, builds, silent.url().c_str()));
    // A timeout empties builds just as a refused connection does.
    EXPECT_TRUE(builds.empty());
}

// Certificate checking is on: a server whose certificate no trusted authority signed is refused.
TEST_F(UpdateServerClient, HttpsServerWithUntrustedCertificateIsRefused) {
    // The key and certificate go under the suite root, which TearDownTestSuite removes.
    UntrustedTlsServer tls(root);
    try {
        HTTPRequest::GET(tls.url().c_str(), {{"op", "hi"}});
        FAIL() << "an untrusted certificate must not be accepted";
    } catch (const HTTPError& e) {
        EXPECT_STREQ(e.what(), "certificate not trusted");
    }
    // The high-level operation reports the refusal as false instead of throwing.
    EXPECT_FALSE(UpdateServerRequest::ping(tls.url().c_str()));
}

// The requests of one download (ping, current build, build list, image) go out one after the other to
// one server: they must share one kept-alive connection rather than open one each.
TEST(UpdateServerConnections, RequestsShareOneConnection) {
    // A hand-written server thread counts the connections it accepts and the requests it answers,
    // so the test can tell whether the client reuses a connection.
    LoopbackListener listener;
    int accepted = 0, answered = 0;
    std::thread server([&] {
        std::vector<int> connections;
        std::vector<std::string> pending;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (answered < 4 && std::chrono::steady_clock::now() < deadline) {
            // accept waits up to 200 ms only while no connection exists. After that it does not
            // block, so the open connections keep being served.
            int fd = listener.accept(connections.empty() ? 200 : 0);
            if (fd >= 0) {
                ++accepted;
                connections.push_back(fd);
                pending.emplace_back();
            }
            std::vector<pollfd> polls;
            for (int c : connections) polls.push_back({c, POLLIN, 0});
            if (polls.empty() || poll(polls.data(), polls.size(), 50) <= 0) continue;
            for (size_t i = 0; i < polls.size(); ++i) {
                if (!(polls[i].revents & POLLIN)) continue;
                char buffer[4096];
                ssize_t n = read(connections[i], buffer, sizeof buffer);
                if (n <= 0) continue;
                pending[i].append(buffer, static_cast<size_t>(n));
                // A GET has no body, so a blank line ends each request. The loop answers every
                // complete request found in the buffered data.
                for (size_t end; (end = pending[i].find("\r\n\r\n")) != std::string::npos;) {
                    pending[i].erase(0, end + 4);
                    const std::string answer =
                        "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nContent-Type: text/plain\r\n\r\nok\nQUJD\n";
                    ASSERT_EQ(write(connections[i], answer.data(), answer.size()),
                              static_cast<ssize_t>(answer.size()));
                    ++answered;
                }
            }
        }
        for (int c : connections) close(c);
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/cgi/u";
    std::string build, fw;
    std::map<std::string, std::string> builds;
    ImageAnswerDecoder image;
    EXPECT_TRUE(UpdateServerRequest::ping(url.c_str()));
    EXPECT_TRUE(UpdateServerRequest::QueryBuild(kDevice, build, fw, url.c_str()));
    EXPECT_TRUE(UpdateServerRequest::GetBuildList(kDevice, builds, url.c_str()));
    // The image request runs on a thread of its own in a download.
    std::thread([&] {
        EXPECT_TRUE(UpdateServerRequest::GetBuildDecoded(kDevice, "fw", "1", image, url.c_str(), false));
    }).join();
    server.join();
    // Four answers over a single accepted connection show that all four requests, the one from the
    // other thread included, shared one connection.
    EXPECT_EQ(answered, 4);
    EXPECT_EQ(accepted, 1);
    ASSERT_EQ(image.Result(), ImageAnswerDecoder::Image::Decoded);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.Bytes()), image.Size()), "ABC");
}

}  // namespace
