// What the control API needs from the host: snapshots of the channels and stations, the store to query,
// a way to queue a station command. The host implements this; the tests use a fake.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/store/Store.h"

namespace http {

struct ChannelInfo {
    int number = 0;
    std::string name;
    int terminalType = -1;
    std::string port;           // device path, or "simulate" for the built-in simulator
    std::string state;          // "up", "down" or "failed"
    std::string reason;         // why down or failed, empty when up
    bool stateDerived = false;  // the host derives the state from status sentences (types 0 and 3)
    std::string ownAddress;
    std::string broadcastAddress;
    std::string beam;                        // beam levels as the terminal last reported them
    std::optional<store::Stamp> lastReport;  // the terminal's last status report
    int64_t messagesLastHour = 0;
    int sendIntervalSeconds = 0;
    int sendListLength = 0;
    // Counters since the channel started, for /metrics.
    uint64_t messages = 0;
    uint64_t values = 0;
    uint64_t bytesReceived = 0;
    uint64_t bytesSent = 0;
    uint64_t sends = 0;
    uint64_t refusals = 0;  // sends the terminal refused
};

struct LatestValue {
    std::string element;
    std::string elementName;
    std::string value;  // decimal text as sent, empty when missing
    std::string unit;
    std::string observedAt;  // the station's clock as sent: "YYYY-MM-DD HH:MM:SS"
    std::optional<int> stationOffsetMin;
    store::Stamp received;
};

struct StationInfo {
    int number = 0;
    std::string name;  // UTF-8
    int channel = 0;
    std::string address;          // BeiDou address in the module's form DIGITS[:INDEX]
    std::string protocol;         // e.g. "SL651"
    std::string protocolAddress;  // the protocol's own station address (SL651: 10 hex chars), may be empty
    std::optional<store::Stamp> lastHeard;
    int reportIntervalSeconds = 0;  // expected report interval, 0 when unknown
    std::string alarmState;         // ok, silent, warning, critical; empty when alarms are not kept
    std::vector<LatestValue> latest;
};

// What became of a command handed to the host.
struct CommandAnswer {
    enum Status { kQueued = 201, kRefused = 400, kUnknownStation = 404 };
    Status status = kQueued;
    std::string id;      // the command's id when queued
    std::string reason;  // why refused
};

struct HostCounters {
    int64_t outboxItems = 0;     // records waiting to reach the store
    int64_t droppedRecords = 0;  // records the store never got
};

class IHostView {
public:
    virtual ~IHostView() = default;
    // Called from the server's worker threads, concurrently with the channels.
    virtual std::vector<ChannelInfo> Channels() const = 0;
    virtual std::vector<StationInfo> Stations() const = 0;
    // The store to query; nullptr when the host runs without one. Its calls must be safe from any thread.
    virtual store::IStore* Store() const = 0;
    // origin: who asked, e.g. "api 127.0.0.1" or "page 127.0.0.1".
    virtual CommandAnswer QueueCommand(int stationNo, const std::string& text, const std::string& origin) = 0;
    virtual HostCounters Counters() const { return {}; }
};

}  // namespace http
