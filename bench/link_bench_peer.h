// A device stand-in for the link benchmarks: serves TCP connections on
// 127.0.0.1 (one thread each), answers a sync request with its address and
// echoes every other packet at once (a UEI get of the system entity gets its
// reply instead), so a round trip measures the host side.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench/processor_pinning.h"

class LinkBenchPeer {
  public:
    static constexpr uint8_t kAddress = 4;

    // cpu >= 0 keeps the threads serving connections on that processor.
    explicit LinkBenchPeer(int cpu = -1) : cpu_(cpu) {
        listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listenFd_, 8) != 0) {
            throw std::runtime_error("bench peer: cannot listen");
        }
        socklen_t length = sizeof address;
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~LinkBenchPeer() {
        stop_ = true;
        acceptor_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::thread& t : connections_) t.join();
        close(listenFd_);
    }

    uint16_t port() const { return port_; }
    static uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

    // A plain blocking client socket to the peer.
    int connectBlocking() const {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = loopback();
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            return -1;
        }
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return fd;
    }

    // True for the thread id (as in /proc/self/task) of one of the peer's own threads.
    bool isPeerThread(const std::string& tid) {
        std::lock_guard<std::mutex> lock(mutex_);
        return threadIds_.count(tid) != 0;
    }

    // What a UEI get of the system entity (command 3) is answered with.
    static constexpr uint8_t kValue = 0x11;

  private:
    static bool isSystemGet(const std::vector<uint8_t>& p) {
        return p.size() >= 5 && p[2] == 3 && (p[3] & 0xC0) == 0x40;
    }

    // Every wait is bounded so the peer notices stop_.
    static constexpr int kPollMs = 100;

    void noteThread() {
        std::lock_guard<std::mutex> lock(mutex_);
        threadIds_.insert(std::to_string(long(syscall(SYS_gettid))));
    }

    void acceptLoop() {
        noteThread();
        while (!stop_) {
            pollfd p{listenFd_, POLLIN, 0};
            if (poll(&p, 1, kPollMs) <= 0) continue;
            int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::lock_guard<std::mutex> lock(mutex_);
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        noteThread();
        if (cpu_ >= 0) PinCurrentThread(cpu_);
        std::vector<uint8_t> partial;
        uint8_t buffer[4096];
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, kPollMs) <= 0) continue;
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            std::vector<uint8_t> out;
            for (ssize_t i = 0; i < n; ++i) {
                partial.push_back(buffer[i]);
                if (partial.size() < 2 || partial.size() != size_t(partial[1]) + 2) continue;
                if (partial[0] == 0xAD) {
                    out.push_back(kAddress);
                    out.push_back(0);
                } else if (isSystemGet(partial)) {
                    // A UEI get of the system entity: the plain option and
                    // index with one value byte.
                    const uint8_t reply[] = {
                        partial[0], 4, partial[2], uint8_t(partial[3] & 0x3F), uint8_t(partial[4] & 0x1F),
                        kValue};
                    out.insert(out.end(), reply, reply + sizeof reply);
                } else if (partial[0] != 0xAF) {
                    out.insert(out.end(), partial.begin(), partial.end());
                }
                partial.clear();
            }
            for (size_t done = 0; done < out.size();) {
                ssize_t sent = send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
                if (sent <= 0) break;
                done += size_t(sent);
            }
        }
        close(fd);
    }

    int cpu_ = -1;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::set<std::string> threadIds_;
};
