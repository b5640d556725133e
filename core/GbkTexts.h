// The module's Chinese texts as GBK (code page 936) bytes; each line's UTF-8 text stands above it.
#pragma once

#include <string_view>

// 北斗卫星信道  (display name of the channel kind)
inline constexpr const char kTextChannelKindName[] = "\xB1\xB1\xB6\xB7\xCE\xC0\xD0\xC7\xD0\xC5\xB5\xC0";
// 北斗终端类型: 国星普通型  (terminal type 0)
inline constexpr const char kTextTermTypeCst[] =
    "\xB1\xB1\xB6\xB7\xD6\xD5\xB6\xCB\xC0\xE0\xD0\xCD: \xB9\xFA\xD0\xC7\xC6\xD5\xCD\xA8\xD0\xCD";
// 北斗终端类型: 民用指挥型  (terminal type 1)
inline constexpr const char kTextTermTypeCsct[] =
    "\xB1\xB1\xB6\xB7\xD6\xD5\xB6\xCB\xC0\xE0\xD0\xCD: \xC3\xF1\xD3\xC3\xD6\xB8\xBB\xD3\xD0\xCD";
// 北斗终端类型: 军用指挥型  (terminal type 2 and any unknown type)
inline constexpr const char kTextTermTypeRi[] =
    "\xB1\xB1\xB6\xB7\xD6\xD5\xB6\xCB\xC0\xE0\xD0\xCD: \xBE\xFC\xD3\xC3\xD6\xB8\xBB\xD3\xD0\xCD";
// 北斗终端类型: 天鸿普通型  (terminal type 3)
inline constexpr const char kTextTermTypeCst3[] =
    "\xB1\xB1\xB6\xB7\xD6\xD5\xB6\xCB\xC0\xE0\xD0\xCD: \xCC\xEC\xBA\xE8\xC6\xD5\xCD\xA8\xD0\xCD";
// 卫星波束改变为%d  (beam number)
inline constexpr const char kFmtBeamChanged[] = "\xCE\xC0\xD0\xC7\xB2\xA8\xCA\xF8\xB8\xC4\xB1\xE4\xCE\xAA%d";
// 接收通播: %s  (header text)
inline constexpr const char kFmtBroadcastReceived[] = "\xBD\xD3\xCA\xD5\xCD\xA8\xB2\xA5: %s";
// 发信方ID %d: %s  (sender, header text), in pieces around the sender: 发信方ID , ": "
inline constexpr std::string_view kTextSenderIdIs = "\xB7\xA2\xD0\xC5\xB7\xBDID ";
inline constexpr std::string_view kTextColonSpace = ": ";
// 本机ID: %d 通播ID: %d  (own address, broadcast address)
inline constexpr const char kFmtCsctInfo[] = "\xB1\xBE\xBB\xFAID: %d \xCD\xA8\xB2\xA5ID: %d";
// 收信方地址: %d 发信方地址: %d  (receiver, sender), in pieces before each address: 收信方地址: , "
// 发信方地址: "
inline constexpr std::string_view kTextReceiverAddressIs = "\xCA\xD5\xD0\xC5\xB7\xBD\xB5\xD8\xD6\xB7: ";
inline constexpr std::string_view kTextSenderAddressIs = " \xB7\xA2\xD0\xC5\xB7\xBD\xB5\xD8\xD6\xB7: ";
// 用户机信息CRC错
inline constexpr const char kTextRiCrcError[] =
    "\xD3\xC3\xBB\xA7\xBB\xFA\xD0\xC5\xCF\xA2"
    "CRC\xB4\xED";
// 电文长度错
inline constexpr const char kTextRiLengthError[] = "\xB5\xE7\xCE\xC4\xB3\xA4\xB6\xC8\xB4\xED";
// $YHXX: 本机ID: %d 通播ID %d  (own address, broadcast address)
inline constexpr const char kFmtRiIdentity[] = "$YHXX: \xB1\xBE\xBB\xFAID: %d \xCD\xA8\xB2\xA5ID %d";
// 发送ACK至遥测站%s(%d)  (station name, station number)
inline constexpr const char kFmtAckToStation[] =
    "\xB7\xA2\xCB\xCD"
    "ACK\xD6\xC1\xD2\xA3\xB2\xE2\xD5\xBE%s(%d)";
// 发送通播: %s %s  (time, display text)
inline constexpr const char kFmtBroadcastLog[] = "\xB7\xA2\xCB\xCD\xCD\xA8\xB2\xA5: %s %s";
// 电文超长未发送: 地址%s 长度%d  (address text, payload bytes)
inline constexpr const char kFmtEntryTooLong[] =
    "\xB5\xE7\xCE\xC4\xB3\xAC\xB3\xA4\xCE\xB4\xB7\xA2\xCB\xCD: \xB5\xD8\xD6\xB7%s \xB3\xA4\xB6\xC8%d";
// 通播写串口失败, 未发送: %s  (display text)
inline constexpr const char kFmtBroadcastWriteFailed[] =
    "\xCD\xA8\xB2\xA5\xD0\xB4\xB4\xAE\xBF\xDA\xCA\xA7\xB0\xDC, \xCE\xB4\xB7\xA2\xCB\xCD: %s";
// 写串口失败(第%d次), 未发送: %s  (failures so far, display text)
inline constexpr const char kFmtWriteFailed[] =
    "\xD0\xB4\xB4\xAE\xBF\xDA\xCA\xA7\xB0\xDC(\xB5\xDA%d\xB4\xCE), \xCE\xB4\xB7\xA2\xCB\xCD: %s";
// 写串口恢复正常, 此前失败%d次  (failures before the write that succeeded)
inline constexpr const char kFmtWriteRecovered[] =
    "\xD0\xB4\xB4\xAE\xBF\xDA\xBB\xD6\xB8\xB4\xD5\xFD\xB3\xA3, \xB4\xCB\xC7\xB0\xCA\xA7\xB0\xDC%d\xB4\xCE";
// 发送队列已满(%d条), 丢弃最早的电文: %s  (the bound, the dropped entry)
inline constexpr const char kFmtSendListFull[] =
    "\xB7\xA2\xCB\xCD\xB6\xD3\xC1\xD0\xD2\xD1\xC2\xFA(%d\xCC\xF5), "
    "\xB6\xAA\xC6\xFA\xD7\xEE\xD4\xE7\xB5\xC4\xB5\xE7\xCE\xC4: %s";
// 通播日志无法写入: %s  (path of the day's log)
inline constexpr const char kFmtBroadcastLogFailed[] =
    "\xCD\xA8\xB2\xA5\xC8\xD5\xD6\xBE\xCE\xDE\xB7\xA8\xD0\xB4\xC8\xEB: %s";
// 电文校验错, 已丢弃: %s  (header text)
inline constexpr const char kFmtChecksumFailed[] =
    "\xB5\xE7\xCE\xC4\xD0\xA3\xD1\xE9\xB4\xED, \xD2\xD1\xB6\xAA\xC6\xFA: %s";
// 语句被截断, 已丢弃: %s  (the bytes dropped, as text)
inline constexpr const char kFmtCutDropped[] =
    "\xD3\xEF\xBE\xE4\xB1\xBB\xBD\xD8\xB6\xCF, \xD2\xD1\xB6\xAA\xC6\xFA: %s";
// 电文长度超限, 已跳过: %s  (header text)
inline constexpr const char kFmtLengthTooLarge[] =
    "\xB5\xE7\xCE\xC4\xB3\xA4\xB6\xC8\xB3\xAC\xCF\xDE, \xD2\xD1\xCC\xF8\xB9\xFD: %s";
// 终端未填校验字节, 此后不再校验: %s  (sentence or frame kind)
inline constexpr const char kFmtChecksumNotFilled[] =
    "\xD6\xD5\xB6\xCB\xCE\xB4\xCC\xEE\xD0\xA3\xD1\xE9\xD7\xD6\xBD\xDA, "
    "\xB4\xCB\xBA\xF3\xB2\xBB\xD4\xD9\xD0\xA3\xD1\xE9: %s";
// 故障之后的终端语句未采用: %s  (sentence or frame kind)
inline constexpr const char kFmtSuspectIgnored[] =
    "\xB9\xCA\xD5\xCF\xD6\xAE\xBA\xF3\xB5\xC4\xD6\xD5\xB6\xCB\xD3\xEF\xBE\xE4\xCE\xB4\xB2\xC9\xD3\xC3: %s";
