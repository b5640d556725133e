// A serial device (or pseudo-terminal) as the channel's port: raw 8N1, non-blocking, held against every other
// opener by the terminal's exclusive mode and an flock on the device. Errors and hang-ups close the port so
// that a later pass can reopen the device.
#pragma once

#include <string>

#include "host/Port.h"
#include "platform/Export.h"

class VRX_EXPORT CSerialPort : public IPort {
public:
    struct Settings {
        std::string strDevice;
        int nBaud = 9600;
        bool bHardwareFlow = false;  // RTS/CTS
        int nWriteWaitMs = 2000;     // longest wait for a full output queue during one write
    };

    explicit CSerialPort(Settings settings);
    ~CSerialPort() override;
    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    bool Open() override;
    void Close() override;
    bool IsOpen() const override { return m_fd >= 0; }
    int Handle() const override { return m_fd; }
    int Receive(CExByteArray& buf) override;
    int Write(const unsigned char* pData, int n) override;
    // first: bytes waiting to be read; second: bytes still queued for output.
    int GetState(unsigned& first, unsigned& second) override;

    const Settings& GetSettings() const { return m_settings; }
    // Why the last Open failed or the port closed itself ("" when it did not).
    const std::string& LastError() const { return m_strError; }
    // What kind of fault the last Open met: a missing device may come back; the others need a person.
    enum class Fault { None, Missing, NotTerminal, Permission, Busy, Other };
    Fault LastFault() const { return m_fault; }

    // True for the baud rates the terminal lines use (termios speeds).
    static bool IsSupportedBaud(int nBaud);

private:
    void Fail(const char* pszWhat, int nErr);
    bool Refuse(Fault fault, const std::string& strWhy);

    Settings m_settings;
    int m_fd = -1;
    std::string m_strError;
    Fault m_fault = Fault::None;
};
