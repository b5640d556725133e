// A pseudo-terminal pair for the simulated terminal: the terminal speaks on the master side, the host
// opens the slave path like a serial device.
#pragma once

#include <string>

struct CPty {
    int nMaster = -1;      // non-blocking
    int nSlaveKeep = -1;   // the slave held open, raw, so the master never sees a hang-up between hosts
    std::string strSlave;  // e.g. /dev/pts/5
};

// Opens a new pair; false (errno set) when it cannot.
bool OpenPty(CPty& pty);
void ClosePty(CPty& pty);
// Points strLink at strTarget, replacing an existing link in one step.
bool ReplaceSymlink(const std::string& strTarget, const std::string& strLink);
