// CSerialPort over termios: raw mode so that every byte value passes, no flow control unless asked.
#include "host/SerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

namespace {

struct BaudEntry {
    int nBaud;
    speed_t speed;
};
constexpr BaudEntry kBauds[] = {
    {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
    {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
    {230400, B230400}, {460800, B460800}, {921600, B921600},
};

bool FindSpeed(int nBaud, speed_t& speed) {
    for (const auto& e : kBauds) {
        if (e.nBaud == nBaud) {
            speed = e.speed;
            return true;
        }
    }
    return false;
}

// Raw 8N1: no translation of CR/LF, no XON/XOFF, no echo, no signals.
bool MakeRaw(int fd, speed_t speed, bool bHardwareFlow) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0)
        return false;
    cfmakeraw(&tio);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    if (bHardwareFlow)
        tio.c_cflag |= CRTSCTS;
    // With VMIN 0 a read of an empty queue returns 0, which would look like a hang-up; with VMIN 1 and
    // O_NONBLOCK it fails with EAGAIN, and 0 is left to mean the other side is gone.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

}  // namespace

CSerialPort::CSerialPort(Settings settings) : m_settings(std::move(settings)) {}

CSerialPort::~CSerialPort() {
    Close();
}

bool CSerialPort::IsSupportedBaud(int nBaud) {
    speed_t s;
    return FindSpeed(nBaud, s);
}

void CSerialPort::Fail(const char* pszWhat, int nErr) {
    m_strError = std::string(pszWhat) + ": " + std::strerror(nErr);
    Close();
}

bool CSerialPort::Refuse(Fault fault, const std::string& strWhy) {
    m_fault = fault;
    m_strError = strWhy;
    if (m_fd >= 0) {
        // Never TIOCNXCL: that would open the device to everyone while its holder still has it.
        ::close(m_fd);
        m_fd = -1;
    }
    return false;
}

bool CSerialPort::Open() {
    Close();
    m_fault = Fault::None;
    const std::string& dev = m_settings.strDevice;
    speed_t speed;
    if (!FindSpeed(m_settings.nBaud, speed))
        return Refuse(Fault::Other, "unsupported baud rate " + std::to_string(m_settings.nBaud));
    const int fd = ::open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (e == ENOENT || e == ENODEV || e == ENXIO)
            return Refuse(Fault::Missing, dev + ": " + std::strerror(e) + " (the device is not there)");
        if (e == EACCES || e == EPERM)
            return Refuse(Fault::Permission, dev + ": permission denied; add the host's user to the group " +
                                                 "of the device (usually dialout: usermod -aG dialout USER)");
        if (e == EBUSY)
            return Refuse(Fault::Busy, dev + " is held by another program in exclusive mode (another copy " +
                                           "of the host?)");
        return Refuse(Fault::Other, dev + ": " + std::strerror(e));
    }
    m_fd = fd;
    if (!isatty(fd))
        return Refuse(
            Fault::NotTerminal,
            dev + " is not a terminal device; give the terminal's serial port (e.g. /dev/serial/by-id/...)");
    // The exclusive mode keeps out other openers but not root; the lock keeps out every copy of the host.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        return Refuse(e == EWOULDBLOCK ? Fault::Busy : Fault::Other,
                      e == EWOULDBLOCK ? dev + " is locked by another program (another copy of the host?)"
                                       : dev + ": flock: " + std::strerror(e));
    }
    if (ioctl(fd, TIOCEXCL) != 0)
        return Refuse(Fault::Other, dev + ": TIOCEXCL: " + std::strerror(errno));
    if (!MakeRaw(fd, speed, m_settings.bHardwareFlow))
        return Refuse(Fault::Other, dev + ": terminal settings: " + std::strerror(errno));
    // What the device queued before we came is stale.
    tcflush(fd, TCIOFLUSH);
    m_strError.clear();
    return true;
}

void CSerialPort::Close() {
    if (m_fd >= 0) {
        // The exclusive mode stays: it ends with the device's last close, not with ours.
        ::close(m_fd);
        m_fd = -1;
    }
}

int CSerialPort::Receive(CExByteArray& buf) {
    if (m_fd < 0)
        return 0;
    // Larger than a terminal's input queue hands over in one read, so that a short read means drained.
    unsigned char chunk[16 * 1024];
    // Bounded, so that a device that never stops talking cannot hold the pass.
    for (int nRead = 0; nRead < 64 * 1024;) {
        const ssize_t r = ::read(m_fd, chunk, sizeof chunk);
        if (r > 0) {
            buf.Add(chunk, static_cast<int>(r));
            nRead += static_cast<int>(r);
            if (static_cast<size_t>(r) < sizeof chunk)
                return 1;
            continue;
        }
        if (r == 0) {
            // A read of 0 on a tty means the other side hung up.
            m_strError = "hang-up";
            Close();
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Nothing more to read; a vanished device shows POLLHUP instead.
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) &&
                !(p.revents & POLLIN)) {
                m_strError = "hang-up";
                Close();
                return 0;
            }
            return 1;
        }
        Fail("read", errno);
        return 0;
    }
    return 1;
}

int CSerialPort::Write(const unsigned char* pData, int n) {
    if (m_fd < 0 || n < 0 || (n > 0 && !pData))
        return 0;
    using Clock = std::chrono::steady_clock;
    // Read the clock only once the queue is full: most writes go through at once.
    std::optional<Clock::time_point> deadline;
    int nDone = 0;
    while (nDone < n) {
        const ssize_t w = ::write(m_fd, pData + nDone, static_cast<size_t>(n - nDone));
        if (w > 0) {
            nDone += static_cast<int>(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            Fail("write", errno);
            return 0;
        }
        // Output queue full: wait for room, but not forever.
        if (!deadline)
            deadline = Clock::now() + std::chrono::milliseconds(m_settings.nWriteWaitMs);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0)
            return 0;
        pollfd p{m_fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            m_strError = "hang-up";
            Close();
            return 0;
        }
    }
    return 1;
}

int CSerialPort::GetState(unsigned& first, unsigned& second) {
    first = second = 0;
    if (m_fd < 0)
        return 0;
    int nIn = 0;
    int nOut = 0;
    if (ioctl(m_fd, FIONREAD, &nIn) != 0 || ioctl(m_fd, TIOCOUTQ, &nOut) != 0)
        return 0;
    first = nIn > 0 ? static_cast<unsigned>(nIn) : 0;
    second = nOut > 0 ? static_cast<unsigned>(nOut) : 0;
    return 1;
}
