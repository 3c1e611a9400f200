// update-server: a small HTTP update server over a firmware repository directory (docs/update-server.md).
//
//   update-server --repo DIR [--host ADDR] [--port N] [--path /cgi/u] [--request-log FILE]
//                 [--hostile MODE[:OP]] [--chunked]
//
// Prints "update-server ready on ADDR:PORT" once it listens, then serves until SIGTERM/SIGINT or until its
// parent process dies.
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "FirmwareRepository.h"
#include "HostileAnswer.h"
#include "QueryHandler.h"

namespace {

constexpr const char* kDefaultHost = "127.0.0.1";
constexpr const char* kDefaultPath = "/cgi/u";

void usage() {
    fprintf(stderr,
            "usage: update-server --repo DIR [--host ADDR] [--port N] [--path PATH] [--request-log FILE]\n"
            "                     [--hostile MODE[:OP]] [--chunked]\n"
            "  --host         address to bind (default %s)\n"
            "  --port         port to bind, 0 for any free port (default 0)\n"
            "  --path         URL path of the query interface (default %s)\n"
            "  --request-log  append the target of every request, as received, to FILE\n"
            "  --hostile      misbehave: trickle, silence, line-bomb or huge (for OP only)\n"
            "  --chunked      send every answer in chunks, without a Content-Length (as behind some proxies)\n",
            kDefaultHost, kDefaultPath);
}

}  // namespace

int main(int argc, char** argv) {
    std::string repo, host = kDefaultHost, path = kDefaultPath, requestLog;
    int port = 0;
    std::optional<HostileMode> hostile;
    bool chunked = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                exit(2);
            }
            return argv[++i];
        };
        if (arg == "--repo") {
            repo = value();
        } else if (arg == "--host") {
            host = value();
        } else if (arg == "--port") {
            std::string text = value();
            char* end = nullptr;
            long number = strtol(text.c_str(), &end, 10);
            if (text.empty() || *end || number < 0 || number > 65535) {
                fprintf(stderr, "update-server: bad port '%s'\n", text.c_str());
                return 2;
            }
            port = static_cast<int>(number);
        } else if (arg == "--path") {
            path = value();
        } else if (arg == "--request-log") {
            requestLog = value();
        } else if (arg == "--chunked") {
            chunked = true;
        } else if (arg == "--hostile") {
            std::string text = value();
            hostile = parseHostileMode(text);
            if (!hostile) {
                fprintf(stderr, "update-server: unknown hostile mode '%s'\n", text.c_str());
                return 2;
            }
        } else {
            usage();
            return arg == "-h" || arg == "--help" ? 0 : 2;
        }
    }
    if (repo.empty()) {
        usage();
        return 2;
    }

    // Stop with the parent: a test or the demo that dies never leaves a server behind.
    pid_t parent = getppid();
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) return 1;

    // Termination signals are taken by one thread with sigwait, which stops the server cleanly; they are
    // blocked before any other thread exists so none of them takes one.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    FirmwareRepository repository(repo);
    std::mutex logMutex;
    std::ofstream log;
    if (!requestLog.empty()) {
        log.open(requestLog, std::ios::app);
        if (!log) {
            fprintf(stderr, "update-server: cannot open %s\n", requestLog.c_str());
            return 1;
        }
    }

    httplib::Server server;
    // Connections stay open between requests, as a real server's do: a client's few questions in a row
    // (ping, current build, build list, image) then share one connection.
    server.set_keep_alive_max_count(100);
    // Headers and body go out in separate writes; without this the body of a short answer on a reused
    // connection waits for the client's delayed acknowledgement of the headers.
    server.set_tcp_nodelay(true);
    std::atomic<bool> stopping{false};
    server.Get(path, [&](const httplib::Request& request, httplib::Response& response) {
        if (log.is_open()) {
            std::lock_guard<std::mutex> lock(logMutex);
            log << request.target << std::endl;
        }
        if (hostile && (hostile->op.empty() || hostile->op == request.get_param_value("op"))) {
            serveHostile(*hostile, response, stopping);
            return;
        }
        Reply reply = answerQuery(repository, [&request](const char* key) {
            return request.has_param(key) ? request.get_param_value(key) : std::string();
        });
        response.status = reply.status;
        if (!chunked) {
            response.set_content(reply.body, "text/plain");
            return;
        }
        auto body = std::make_shared<std::string>(std::move(reply.body));
        response.set_chunked_content_provider("text/plain", [body](size_t offset, httplib::DataSink& sink) {
            constexpr size_t kPiece = 64 * 1024;
            if (offset < body->size() && !sink.write(body->data() + offset, std::min(kPiece, body->size() - offset)))
                return false;
            if (offset + kPiece >= body->size()) sink.done();
            return true;
        });
    });

    int bound = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
    if (bound < 0) {
        fprintf(stderr, "update-server: cannot bind %s:%d\n", host.c_str(), port);
        return 1;
    }

    std::atomic<bool> listenEnded{false};
    std::thread signalWaiter([&server, &stopSignals, &listenEnded, &stopping] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        stopping = true;
        // A signal may come before the listen loop runs, when stop() would be a no-op: repeat until it ends.
        while (!listenEnded) {
            if (server.is_running()) server.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    printf("update-server ready on %s:%d\n", host.c_str(), bound);
    fflush(stdout);
    bool served = server.listen_after_bind();
    listenEnded = true;
    // When listening ended on its own, wake the signal thread so it can be joined.
    kill(getpid(), SIGTERM);
    signalWaiter.join();
    return served ? 0 : 1;
}
