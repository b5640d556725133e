// The port a channel talks through: the host picks one (memory port in tests, serial port in the runner).
#pragma once

#include "host/ByteArray.h"
#include "platform/Export.h"

class VRX_EXPORT IPort {
public:
    virtual ~IPort() = default;
    // Opens (or reopens) the device; false when it cannot be opened.
    virtual bool Open() = 0;
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    // A handle for the base's port handle field (a file descriptor, or any value >= 0 while open).
    virtual int Handle() const = 0;
    // Appends what is available without waiting; nonzero on success. A port that hangs up closes itself.
    virtual int Receive(CExByteArray& buf) = 0;
    // Writes all n bytes; nonzero only when all of them were written.
    virtual int Write(const unsigned char* pData, int n) = 0;
    // Nonzero on success; second: bytes still queued for output.
    virtual int GetState(unsigned& first, unsigned& second) = 0;
};
