// A pseudo-terminal presented as the kernel driver's device node
// (DIR/corvel.XXXXXXXX), the way a USB-attached device appears.
#pragma once

#include <cstdint>
#include <string>

namespace devsim {

class PtyNode {
  public:
    PtyNode() = default;
    PtyNode(const PtyNode&) = delete;
    PtyNode& operator=(const PtyNode&) = delete;
    ~PtyNode() { close(); }

    bool open(const std::string& directory, uint32_t serial, std::string& error);
    // Hangs up on the host and removes the node.
    void close();
    int masterFd() const { return master_; }
    const std::string& path() const { return link_; }
    // The master fd is handed to a BufferedFd; the node keeps the rest.
    int releaseMaster();

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string link_;
};

}  // namespace devsim
