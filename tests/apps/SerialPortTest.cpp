// The serial port over pseudo-terminals: raw bytes both ways, hang-up and reopen, output queue, exclusivity.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "PtyFixture.h"
#include "host/SerialPort.h"

namespace {

// The counter is an int because an unsigned char could never reach 256 and the loop would not end.
// The NUL at index 0 is an ordinary character of the string.
std::string AllByteValues() {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
}

// A frame holding CR, LF, XON, XOFF, ^C and ^Z: what a half-raw setting would translate or swallow.
std::string ControlBytesFrame() {
    // The length is given explicitly because the NUL at index 5 would otherwise end the string
    // after "$TXSQ".
    return std::string("$TXSQ\x00\x1D\x03\x94\x47\x46\x0D\x0A\x11\x13\x03\x1A\x7F\xFF\x0D\x0D\x0A\x11", 22);
}

// A pty whose slave starts in the default cooked mode (echo, CR to LF, XON/XOFF), as a device would.
struct CookedPty {
    // The slave must be granted and unlocked before anyone can open it. It is not opened here,
    // only its path is kept, so the port under test is the one that sets its mode.
    CookedPty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        char name[128];
        ptsname_r(master, name, sizeof name);
        slave = name;
        fcntl(master, F_SETFL, O_NONBLOCK);
    }
    // Closing the master hangs up the slave. The tests declare the pty before the port, so the
    // port is destroyed first.
    ~CookedPty() {
        if (master >= 0)
            close(master);
    }
    // The ms limit applies to each wait, not to the whole call, so a steady trickle can take
    // longer. The result may be shorter than n after a timeout or error, or longer, since one read
    // takes up to 512 bytes.
    std::string ReadMaster(size_t n, int ms) {
        std::string got;
        while (got.size() < n) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0)
                break;
            char buf[512];
            const ssize_t r = read(master, buf, sizeof buf);
            if (r <= 0)
                break;
            got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }
    int master = -1;
    std::string slave;
};

// Receive adds to buf, so the loop polls until n bytes are there. Only the 10 ms sleeps count
// towards ms, and the result of Receive is ignored: a failed port shows up as a string that is too
// short.
std::string ReceiveAll(CSerialPort& port, size_t n, int ms) {
    CExByteArray buf;
    for (int waited = 0; static_cast<size_t>(buf.GetSize()) < n && waited < ms; waited += 10) {
        port.Receive(buf);
        if (static_cast<size_t>(buf.GetSize()) < n)
            usleep(10000);
    }
    return std::string(reinterpret_cast<const char*>(buf.GetData()), static_cast<size_t>(buf.GetSize()));
}

}  // namespace

TEST(SerialPort, PassesEveryByteValueUnchangedBothWays) {
    for (const std::string& bytes : {AllByteValues(), ControlBytesFrame()}) {
        CookedPty pty;
        CSerialPort port({pty.slave, 115200, false});
        ASSERT_TRUE(port.Open()) << port.LastError();

        // Written only after Open, because the line discipline treats bytes as they arrive: in the
        // default mode they would be echoed or translated before the port could read them.
        ASSERT_EQ(write(pty.master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        const std::string in = ReceiveAll(port, bytes.size(), 2000);
        EXPECT_EQ(HexOf(in), HexOf(bytes)) << "terminal to host";

        ASSERT_NE(
            port.Write(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size())),
            0);
        // Asks for one byte more than was sent, so that an added one, such as a CR put before an
        // LF, is caught. In the good case this costs the 300 ms wait.
        const std::string out = pty.ReadMaster(bytes.size() + 1, 300);
        EXPECT_EQ(HexOf(out), HexOf(bytes)) << "host to terminal";
    }
}

// The port keeps the path of the link, not the device behind it. After Unplug the link leads
// nowhere and Open fails; after Plug it leads to a new pseudo-terminal, and the same object can
// open it.
TEST(SerialPort, HangUpClosesAndTheSamePathReopensOnTheNextDevice) {
    TempDir dir;
    ScriptedTerminal term(dir.Path() + "/ttyBD");
    term.Plug();
    CSerialPort port({term.Link(), 9600, false});
    ASSERT_TRUE(port.Open()) << port.LastError();
    CExByteArray buf;
    EXPECT_NE(port.Receive(buf), 0) << "nothing to read is not an error";
    EXPECT_TRUE(port.IsOpen());

    term.Unplug();
    // It is Receive that finds the hang-up: it returns 0, closes the port and sets the error text.
    // Before, with the terminal merely silent, it returned non-zero, and callers depend on that
    // difference.
    EXPECT_EQ(port.Receive(buf), 0);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_FALSE(port.LastError().empty());
    EXPECT_EQ(port.Write(reinterpret_cast<const unsigned char*>("x"), 1), 0);
    EXPECT_FALSE(port.Open()) << "the link points at a device that is gone";

    term.Plug();
    ASSERT_TRUE(port.Open()) << port.LastError();
    term.Write("$COUT");
    EXPECT_EQ(ReceiveAll(port, 5, 2000), "$COUT");
    ASSERT_NE(port.Write(reinterpret_cast<const unsigned char*>("$QSTA"), 5), 0);
    EXPECT_TRUE(term.WaitFor("$QSTA", 2000));
}

TEST(SerialPort, StateSucceedsOnlyWhileOpenAndReportsQueuedBytes) {
    CookedPty pty;
    CSerialPort port({pty.slave, 9600, false});
    // Both start at 1, so the 0 expected for second can only have come from the call.
    unsigned first = 1;
    unsigned second = 1;
    EXPECT_EQ(port.GetState(first, second), 0);
    ASSERT_TRUE(port.Open());
    const char in[] = "abc";
    ASSERT_EQ(write(pty.master, in, 3), 3);
    // Gives the three bytes time to cross the pty. They end in no newline, so a port left in line
    // mode would not offer them for reading yet.
    usleep(50000);
    ASSERT_NE(port.GetState(first, second), 0);
    EXPECT_EQ(first, 3u) << "bytes waiting to be read";
    EXPECT_EQ(second, 0u) << "nothing written yet";
}

TEST(SerialPort, OpensTheDeviceExclusivelyInRawMode) {
    CookedPty pty;
    CSerialPort port({pty.slave, 9600, false});
    ASSERT_TRUE(port.Open());
    // A second look at the same device: exclusive mode is on (only root may open it anyway).
    const int fd = open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    // An ordinary user is turned away with EBUSY, which already proves the exclusive mode, and the
    // test ends there. Only a privileged run gets a descriptor and can go on to look at the
    // terminal settings.
    if (fd < 0) {
        EXPECT_EQ(errno, EBUSY);
        return;
    }
    int excl = 0;
    EXPECT_EQ(ioctl(fd, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 1);
    termios tio{};
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    // The mask covers the whole size field, so equality with CS8 means 8 data bits and also no
    // parity, one stop bit and no hardware flow control.
    EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
    close(fd);
}

TEST(SerialPort, RefusesWhatItCannotOpen) {
    CSerialPort missing({"/nonexistent/ttyBD", 9600, false});
    EXPECT_FALSE(missing.Open());
    EXPECT_NE(missing.LastError().find("/nonexistent/ttyBD"), std::string::npos);
    // A real pty is used here, so the odd baud rate is the only thing that can make Open fail.
    CookedPty pty;
    CSerialPort oddBaud({pty.slave, 12345, false});
    EXPECT_FALSE(oddBaud.Open());
    EXPECT_FALSE(CSerialPort::IsSupportedBaud(12345));
}

// The last setting, 200, is how many milliseconds a write waits for room. The bounds of 150 and
// 2000 leave slack for timer rounding and a busy machine.
TEST(SerialPort, AWriteIntoAFullQueueGivesUpAfterItsWaitAndThePortStaysOpen) {
    CookedPty pty;  // nobody reads its master, so the queue fills
    CSerialPort port({pty.slave, 115200, false, 200});
    ASSERT_TRUE(port.Open()) << port.LastError();
    const std::string block(64 * 1024, 'x');
    const auto* p = reinterpret_cast<const unsigned char*>(block.data());
    int nFailed = 0;
    std::chrono::milliseconds took{0};
    // Stops at the first failure, with 64 blocks of 64 KiB, 4 MiB in all, as the upper limit. The
    // start time is taken anew for each write, so took covers the failing one alone.
    for (int i = 0; i < 64 && !nFailed; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (port.Write(p, static_cast<int>(block.size())) == 0) {
            ++nFailed;
            took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                         start);
        }
    }
    ASSERT_EQ(nFailed, 1) << "a queue that never drains must fail a write";
    EXPECT_GE(took.count(), 150) << "it waits for room first";
    EXPECT_LT(took.count(), 2000) << "but only as long as its setting";
    EXPECT_TRUE(port.IsOpen()) << "a full queue is no hang-up";

    // Once the terminal reads again, writing works again.
    while (!pty.ReadMaster(1 << 20, 50).empty()) {
    }
    EXPECT_NE(port.Write(reinterpret_cast<const unsigned char*>("$QSTA"), 5), 0);
    // An exact match also shows that no x is left in front: the unsent rest of the failed write
    // was not kept for later.
    EXPECT_EQ(pty.ReadMaster(5, 1000), "$QSTA");
}
