// The simulator's event loop: one thread polling every listener, link,
// control connection and timer with bounded waits.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "DeviceModel.h"
#include "DiscoveryResponder.h"
#include "PtyNode.h"
#include "SimConfig.h"
#include "Transport.h"

namespace devsim {

// A packet with an odd address: the host must lose framing on it and resynchronise.
inline const std::vector<uint8_t> kOddAddressFrame = {0x05, 0x00};
constexpr int kMaxPollWaitMs = 1000;
constexpr int kRebindRetryMs = 100;
constexpr int kRebindAttempts = 50;
constexpr size_t kMaxControlLine = 4096;

class Simulator {
  public:
    explicit Simulator(SimOptions options);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Opens listeners, nodes and sockets; throws std::runtime_error.
    void start();
    std::string readyLine() const;
    // Serves until a signal arrives on stopFd (a signalfd); returns the exit status.
    int run(int stopFd);
    // Writes the state of every device (temp file, then rename).
    bool writeDump(const std::string& path, std::string& error) const;

  private:
    struct Routed {
        explicit Routed(const DeviceSpec& spec, int64_t nowMs) : model(spec, nowMs) {}
        DeviceModel model;
        int64_t leaveAtMs = 0;
        int64_t returnAtMs = 0;
    };
    struct Top {
        explicit Top(const DeviceSpec& spec, int64_t nowMs) : model(spec, nowMs) {}
        DeviceModel model;
        std::vector<std::unique_ptr<Routed>> routed;
        std::string bindAddress;
        uint16_t port = 0;
        int listenFd = -1;
        std::vector<std::unique_ptr<HostLink>> links;
        PtyNode pty;
        bool wantPty = false;
        int64_t leaveAtMs = 0;   // the link drops then
        int64_t returnAtMs = 0;  // the device runs again then
        int rebindAttempts = 0;
        int64_t nextStreamMs = 0;
    };
    struct Control {
        BufferedFd io;
        std::string input;
        Top* top = nullptr;
        Routed* routed = nullptr;
        bool dead = false;
    };

    bool openTransports(Top& top, std::string& error);
    void closeTransports(Top& top);
    void acceptLink(Top& top);
    void readLink(Top& top, HostLink& link, int64_t now);
    void handleFrame(Top& top, HostLink& link, const Packet& packet, int64_t now);
    void emit(Top& top, HostLink& link, DeviceModel& source, const std::vector<Packet>& packets);
    void sendPacket(Top& top, HostLink& link, const Packet& packet);
    void announceLoader(Top& top, HostLink& link, DeviceModel& source);
    bool routingActive(const Top& top, const HostLink& link) const;
    Routed* routedAt(Top& top, uint8_t module);
    void runTimers(int64_t now);
    int64_t nextTimer(int64_t now) const;
    void answerDiscovery();

    void acceptControl();
    void readControl(Control& control, int64_t now);
    std::string runControlCommand(Control& control, const std::string& line, int64_t now);
    std::string sendRaw(Control& control, const std::vector<uint8_t>& bytes);

    void log(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    SimOptions options_;
    std::vector<std::unique_ptr<Top>> tops_;
    int controlListenFd_ = -1;
    uint16_t controlPort_ = 0;
    std::vector<std::unique_ptr<Control>> controls_;
    DiscoveryResponder discovery_;
    bool discoveryOn_ = false;
};

int64_t monotonicMs();

}  // namespace devsim
