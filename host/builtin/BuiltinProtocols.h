// The host's built-in station protocols:
//   RAW          takes every non-empty message and reports it as hexadecimal and printable text; relays each
//                relay data item as one packet of its bytes;
//   DEMO         the demo station protocol (host/builtin/DemoFormat.h): names the station, refreshes its
//                run-time state, reports its values and acknowledges through ReturnAck;
//   ZUVA/SP-VHF  the broadcast protocol: the 40 bitmap bytes are the payload;
//   SL651        the hydrological station protocol (host/protocols/sl651/).
// Commands and replies travel as hexadecimal payload text: EncodeCommand is BinToString and TextToBytes its
// inverse, so the bytes of a command go out unchanged.
#pragma once

#include <string>

#include "host/ByteArray.h"

inline constexpr const char kRawProtocol[] = "RAW";
inline constexpr const char kDemoProtocol[] = "DEMO";
inline constexpr const char kBroadcastProtocol[] = "ZUVA/SP-VHF";

void RegisterBuiltinProtocols();
void UnregisterBuiltinProtocols();

// Hexadecimal text back to bytes; a text that is not an even run of hexadecimal digits goes as it is.
void HexTextToBytes(const std::string& strText, CExByteArray& out);
// "48 49 0A" shown as "HI." : printable ASCII, a dot for the rest.
std::string PrintableText(const unsigned char* p, int n);
// "heard stations: 0 5" for a report bitmap (two bits per index, 00 = heard).
std::string HeardStationsText(const unsigned char* pBitmap, int nLength);
