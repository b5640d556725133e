// beidou-host and beidou-sim options: values, errors, and the defaults of a simulated channel.
#include <gtest/gtest.h>

#include "apps/common/Options.h"
#include "host/config/Config.h"

// Passes argument lists straight to ParseHostOptions and ParseSimOptions and checks the result
// code, the filled structure and the error text; no host is started and no device opened. A good
// list must give Run, a bad one Error with a single line naming the culprit, and --help and
// --version have results of their own. Values left out are checked too, since a simulated channel
// gets its stations, protocols and terminal type from the parser. In this first list a value
// follows its option either after "=" or as the next argument.
TEST(HostOptions, ReadsEveryOption) {
    CHostOptions o;
    std::string err;
    ASSERT_EQ(ParseHostOptions({"--port",
                                "/dev/ttyUSB0",
                                "--baud=115200",
                                "--param1",
                                "RELAYNO:12",
                                "--param2",
                                "TYPE:1,SENDFREQ:30",
                                "--channel-number",
                                "4",
                                "--channel-name",
                                "North",
                                "--protocols",
                                "DEMO,RAW",
                                "--relay-protocols",
                                "RAW",
                                "--resend-minutes",
                                "3",
                                "--station",
                                "5,Dam,300005:4",
                                "--station",
                                "6,Weir,300006:5,RAW",
                                "--log-broadcasts",
                                "--duration",
                                "2.5",
                                "--module",
                                "/x/lib.so"},
                               o, err),
              ParseResult::Run)
        << err;
    EXPECT_EQ(o.strPort, "/dev/ttyUSB0");
    EXPECT_EQ(o.nBaud, 115200);
    EXPECT_EQ(o.strParam1, "RELAYNO:12");
    EXPECT_EQ(o.strParam2, "TYPE:1,SENDFREQ:30");
    EXPECT_EQ(o.nChannelNo, 4);
    EXPECT_EQ(o.strChannelName, "North");
    EXPECT_EQ(o.protocols, (std::vector<std::string>{"DEMO", "RAW"}));
    EXPECT_EQ(o.relayProtocols, (std::vector<std::string>{"RAW"}));
    EXPECT_EQ(o.nResendMinutes, 3);
    // Ends the test on a wrong count, because the lines below index into the vector.
    ASSERT_EQ(o.stations.size(), 2u);
    EXPECT_EQ(o.stations[0].nNumber, 5);
    EXPECT_EQ(o.stations[0].strAddress, "300005:4");
    EXPECT_EQ(o.stations[0].strProtocol, "DEMO") << "the first of --protocols";
    // The fourth field of --station takes precedence over the default protocol.
    EXPECT_EQ(o.stations[1].strProtocol, "RAW");
    EXPECT_TRUE(o.bLogBroadcasts);
    EXPECT_DOUBLE_EQ(o.dDuration, 2.5);
    EXPECT_EQ(o.strModule, "/x/lib.so");
    EXPECT_FALSE(o.bSimulate);
}

TEST(HostOptions, NamesTheBadOptionOrValue) {
    // Each row pairs a bad command line with text its error must contain. Some rows miss a valid
    // form narrowly: the SL651 address 0012345678 is accepted elsewhere, but eight digits or ten
    // characters ending in letters are not, and the password 1A2B passes where 12345 fails. In the
    // row with "type:2" the key is matched whatever its case, the conflict with type 1 is found,
    // and the message spells it TYPE:2.
    struct Case {
        std::vector<std::string> args;
        const char* mentions;
    } cases[] = {
        {{}, "--port"},
        {{"--port", "/dev/x", "--baud", "12345"}, "--baud"},
        {{"--port", "/dev/x", "--baud", "9600x"}, "--baud"},
        {{"--port", "/dev/x", "--station", "1,Dam"}, "--station"},
        {{"--port", "/dev/x", "--station", "x,Dam,1"}, "--station"},
        {{"--port", "/dev/x", "--channel-number", "-1"}, "--channel-number"},
        {{"--port", "/dev/x", "--duration", "0"}, "--duration"},
        {{"--port", "/dev/x", "--frobnicate"}, "--frobnicate"},
        {{"--port"}, "--port"},
        {{"--port", "/dev/x", "stray"}, "stray"},
        {{"--simulate", "4"}, "--simulate"},
        {{"--simulate", "2", "--port", "/dev/x"}, "--simulate"},
        {{"--simulate", "1", "--param2", "type:2"}, "TYPE:2"},
        {{"--port", "/dev/x", "--log-broadcasts=1"}, "--log-broadcasts"},
        {{"--port", "/dev/x", "--station", "1,Dam,300001:0,SL651,00123456"}, "--station"},
        {{"--port", "/dev/x", "--station", "1,Dam,300001:0,SL651,00123456ab"}, "--station"},
        {{"--port", "/dev/x", "--station", "1,Dam,300001:0,SL651,0012345678,12345"}, "--station"},
        {{"--port", "/dev/x", "--sl651-centre", "0"}, "--sl651-centre"},
        {{"--port", "/dev/x", "--sl651-reply", "always"}, "--sl651-reply"},
        {{"--port", "/dev/x", "--sl651-zone", "+8"}, "--sl651-zone"},
        {{"--simulate", "--sim-protocol", "XYZ"}, "--sim-protocol"},
    };
    for (const auto& c : cases) {
        // Fresh for each row, so neither options nor an error text left by the row before can
        // satisfy the checks.
        CHostOptions o;
        std::string err;
        EXPECT_EQ(ParseHostOptions(c.args, o, err), ParseResult::Error) << c.mentions;
        EXPECT_NE(err.find(c.mentions), std::string::npos) << err;
        EXPECT_EQ(err.find('\n'), std::string::npos) << "one line";
    }
}

TEST(HostOptions, Sl651StationsAndSettings) {
    CHostOptions o;
    std::string err;
    ASSERT_EQ(ParseHostOptions(
                  {"--port", "/dev/x", "--station", "1,Weir,300001:0,SL651,0012345678,1A2B", "--station",
                   "2,Dam,300002:1,SL651,0099999999", "--sl651-centre", "7", "--sl651-reply", "confirm",
                   "--sl651-zone", "+08:00", "--sl651-allow-control", "--sl651-reassembly-seconds", "60"},
                  o, err),
              ParseResult::Run)
        << err;
    ASSERT_EQ(o.stations.size(), 2u);
    // The address stays text: as a number it would lose its leading zeros.
    EXPECT_EQ(o.stations[0].strSl651Address, "0012345678");
    EXPECT_EQ(o.stations[0].strSl651Password, "1A2B");
    // The sixth field may be left out, which gives an empty password and no error.
    EXPECT_EQ(o.stations[1].strSl651Password, "");
    EXPECT_EQ(o.sl651.nCentre, 7);
    EXPECT_EQ(o.sl651.strReply, "confirm");
    // The offset is kept in minutes: +08:00 is 8 * 60 = 480.
    EXPECT_EQ(o.sl651.zoneOffsetMin, 480);
    EXPECT_TRUE(o.sl651.bAllowControl);
    EXPECT_EQ(o.sl651.nReassemblySeconds, 60);
    int m = 0;
    EXPECT_TRUE(config::ParseZoneOffset("-05:30", m));
    // The sign covers the minutes as well as the hours: -(5 * 60 + 30) = -330, not -300 + 30 =
    // -270.
    EXPECT_EQ(m, -330);
}

TEST(HostOptions, SimulateAloneSetsUpTheSimulatorsChannel) {
    CHostOptions o;
    std::string err;
    // "--simulate" may stand without a value; the next argument begins with dashes and is not
    // taken for the type, which falls back to 2.
    ASSERT_EQ(ParseHostOptions({"--simulate", "--duration", "20"}, o, err), ParseResult::Run) << err;
    EXPECT_TRUE(o.bSimulate);
    EXPECT_EQ(o.sim.nType, 2);
    // The type must also reach the channel's parameter string, so that the channel and its
    // simulated terminal agree on it.
    EXPECT_EQ(TypeInParam(o.strParam2), 2);
    EXPECT_EQ(o.protocols, (std::vector<std::string>{"SL651", "RAW"}));
    ASSERT_EQ(o.stations.size(), 3u);
    EXPECT_EQ(o.stations[2].nNumber, 3);
    // Stations are numbered from 1 and their addresses run on from the first, so the third, at
    // index 2, has the first address plus 2.
    EXPECT_EQ(o.stations[2].strAddress, std::to_string(o.sim.nFirstStationAddress + 2) + ":2");
    EXPECT_EQ(o.stations[2].strProtocol, "SL651");
    // The SL651 address is ten digits, filled with zeros on the left: 300003 becomes 0000300003.
    EXPECT_EQ(o.stations[2].strSl651Address, "0000300003");
    EXPECT_EQ(o.sim.nMessageBytes, 78);

    // A new structure, so that the stations and protocols of the SL651 case cannot show through.
    // With DEMO the stations get no SL651 address.
    CHostOptions demo;
    ASSERT_EQ(
        ParseHostOptions({"--simulate", "--sim-protocol", "DEMO", "--sim-message-bytes", "98"}, demo, err),
        ParseResult::Run)
        << err;
    EXPECT_EQ(demo.protocols, (std::vector<std::string>{"DEMO", "RAW"}));
    EXPECT_EQ(demo.stations[0].strProtocol, "DEMO");
    EXPECT_TRUE(demo.stations[0].strSl651Address.empty());
    EXPECT_EQ(demo.sim.nMessageBytes, 98);

    // Type 0 is a real value and not "unset". The given param2 names no type, so TYPE:0 is put in
    // front and SENDFREQ:5 is kept; a param2 naming a different type is an error, as in the table
    // above.
    CHostOptions t;
    ASSERT_EQ(ParseHostOptions({"--simulate", "0", "--param2", "SENDFREQ:5", "--sim-stations", "1"}, t, err),
              ParseResult::Run)
        << err;
    EXPECT_EQ(t.strParam2, "TYPE:0,SENDFREQ:5");
    EXPECT_EQ(t.stations.size(), 1u);
    // Only the result code counts here; what is left in t is not looked at.
    EXPECT_EQ(ParseHostOptions({"--help"}, t, err), ParseResult::Help);
    EXPECT_EQ(ParseHostOptions({"--version"}, t, err), ParseResult::Version);
}

TEST(SimOptions, ReadsTheTerminalsSettings) {
    CSimAppOptions o;
    std::string err;
    ASSERT_EQ(ParseSimOptions({"--type", "1", "--own", "111", "--broadcast", "222", "--stations", "2",
                               "--period", "3", "--interval", "0.5", "--link", "/tmp/x"},
                              o, err),
              ParseResult::Run)
        << err;
    EXPECT_EQ(o.sim.nType, 1);
    EXPECT_EQ(o.sim.nOwnId, 111);
    EXPECT_EQ(o.sim.nBroadcastId, 222);
    EXPECT_EQ(o.sim.nStations, 2);
    EXPECT_DOUBLE_EQ(o.sim.dSendInterval, 0.5);
    EXPECT_EQ(o.strLink, "/tmp/x");
    // The type is checked against a range, and 5 lies outside it.
    EXPECT_EQ(ParseSimOptions({"--type", "5"}, o, err), ParseResult::Error);
    // A real device and a link to a pseudo-terminal exclude each other, though each is accepted as
    // an option.
    EXPECT_EQ(ParseSimOptions({"--device", "/dev/ttyS0", "--link", "/tmp/x"}, o, err), ParseResult::Error);
}
