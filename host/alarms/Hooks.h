// Notification hooks: a program run for each alarm raised or cleared, never through a shell, on a worker
// thread of its own so that a slow program holds up nothing; a failure or a timeout is logged.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/alarms/AlarmEngine.h"

namespace alarms {

// What one run of a hook is given: argv after the program, and the environment it adds.
struct HookCall {
    std::vector<std::string> args;  // STATE KIND STATION ELEMENT
    std::vector<std::pair<std::string, std::string>> env;
};
HookCall MakeHookCall(const Change& c, const std::string& stationName);

// Runs the program with the call's arguments and environment and waits for it at most timeoutSeconds
// (then kills it). Answers empty on success, else why it failed.
std::string RunHook(const Hook& hook, const HookCall& call);

class CHookRunner {
public:
    CHookRunner(std::vector<Hook> hooks, std::function<void(int, const std::string&)> log);
    ~CHookRunner();  // runs what is queued, then stops
    void Post(const Change& c, const std::string& stationName);

private:
    void Run();

    std::vector<Hook> m_hooks;
    std::function<void(int, const std::string&)> m_log;
    std::mutex m_cs;
    std::condition_variable m_cv;
    std::deque<HookCall> m_queue;
    bool m_bStop = false;
    std::thread m_thread;
};

}  // namespace alarms
