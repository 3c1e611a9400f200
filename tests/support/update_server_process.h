// The update-server stand-in as a child process of a test, over a firmware repository the test writes.
//
//   UpdateServerRepository repo(dir);
//   repo.addDevice(0x40F5849A, {"1234", "fw-abc", "aaa.bbb.ccc", {{"1234", "2.15.3"}}});
//   repo.addImage("1234", bytes);
//   UpdateServerProcess server(dir);          // waits for its ready line
//   updater -u server.url() ...
//
// The server stops when the object is destroyed, and on its own when the test process dies.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Writes the repository layout the update server reads (see docs/update-server.md).
class UpdateServerRepository {
  public:
    struct Device {
        std::string build;  // current build (empty: none)
        std::string fw;
        std::string token;
        std::vector<std::pair<std::string, std::string>> builds;  // (build, version)
    };

    explicit UpdateServerRepository(std::string root);
    const std::string& root() const { return root_; }

    void addDevice(uint32_t serial, const Device& device) const;
    void addImage(const std::string& build, const std::string& bytes) const;
    // Appends one fingerprint line to recovery.txt.
    void addRecovery(const std::array<uint32_t, 4>& fingerprint, uint32_t serial,
                     const std::string& build) const;

  private:
    std::string root_;
};

class UpdateServerProcess {
  public:
    // Starts <bin>/update-server on 127.0.0.1, port 0, and waits (bounded) for its ready line.
    // With a request log, every request target the server receives is appended to that file.
    // `extraArguments` go to the server as they are (for example {"--hostile", "trickle"}).
    // Throws std::runtime_error when the server does not come up.
    explicit UpdateServerProcess(const std::string& repository, bool logRequests = true,
                                 const std::vector<std::string>& extraArguments = {});
    ~UpdateServerProcess();
    UpdateServerProcess(const UpdateServerProcess&) = delete;
    UpdateServerProcess& operator=(const UpdateServerProcess&) = delete;

    int port() const { return port_; }
    // http://127.0.0.1:<port>/cgi/u
    std::string url() const;
    // The request targets received so far (path and query as sent), oldest first.
    std::vector<std::string> requests() const;
    void clearRequests() const;
    // SIGTERM and a bounded wait; the exit status (-1 when it had to be killed). Idempotent.
    int stop();

  private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string requestLog_;
    int status_ = -1;
};
