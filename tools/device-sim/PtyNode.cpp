#include "PtyNode.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace devsim {

bool PtyNode::open(const std::string& directory, uint32_t serial, std::string& error) {
    close();
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    char name[128];
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0) {
        error = std::string("cannot make a pseudo-terminal: ") + std::strerror(errno);
        close();
        return false;
    }
    // Holding the slave open keeps the master from reporting a hang-up while
    // no host has the node open.
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    if (slave_ < 0 || tcgetattr(slave_, &settings) != 0) {
        error = std::string("cannot open ") + name + ": " + std::strerror(errno);
        close();
        return false;
    }
    cfmakeraw(&settings);
    // A read with nothing to deliver returns after 100 ms, like the driver's read time-out.
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 1;
    tcsetattr(slave_, TCSANOW, &settings);

    char leaf[32];
    std::snprintf(leaf, sizeof leaf, "corvel.%08X", static_cast<unsigned>(serial));
    const std::string link = directory + "/" + leaf;
    struct stat info {};
    if (lstat(link.c_str(), &info) == 0) {
        if (!S_ISLNK(info.st_mode)) {
            error = link + " exists and is not a link";
            close();
            return false;
        }
        unlink(link.c_str());  // left over from an earlier run
    }
    if (symlink(name, link.c_str()) != 0) {
        error = "cannot link " + link + ": " + std::strerror(errno);
        close();
        return false;
    }
    link_ = link;
    return true;
}

int PtyNode::releaseMaster() {
    const int fd = master_;
    master_ = -1;
    return fd;
}

void PtyNode::close() {
    if (!link_.empty()) unlink(link_.c_str());
    link_.clear();
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
    master_ = slave_ = -1;
}

}  // namespace devsim
