// Pseudo-terminal pairs in raw mode, and symlinks that stand for a stable device path.
#include "apps/common/Pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

bool OpenPty(CPty& pty) {
    const int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0)
        return false;
    char name[128];
    if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
        close(m);
        return false;
    }
    const int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (s < 0) {
        close(m);
        return false;
    }
    // Raw from the start: no echo of the terminal's own output back to it while no host has opened it.
    termios tio{};
    if (tcgetattr(s, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(s, TCSANOW, &tio);
    }
    fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
    pty.nMaster = m;
    pty.nSlaveKeep = s;
    pty.strSlave = name;
    return true;
}

void ClosePty(CPty& pty) {
    if (pty.nSlaveKeep >= 0)
        close(pty.nSlaveKeep);
    if (pty.nMaster >= 0)
        close(pty.nMaster);
    pty = CPty{};
}

bool ReplaceSymlink(const std::string& strTarget, const std::string& strLink) {
    const std::string tmp = strLink + ".new";
    unlink(tmp.c_str());
    if (symlink(strTarget.c_str(), tmp.c_str()) != 0)
        return false;
    return std::rename(tmp.c_str(), strLink.c_str()) == 0;
}
