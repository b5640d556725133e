// Notification hooks run with posix_spawn: the arguments go to the program as they are, never to a shell.
#include "host/alarms/Hooks.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "host/alarms/AlarmBook.h"

// Turns each alarm change into arguments and environment for the configured programs and runs
// these one after another on a single worker thread. Post queues a HookCall and wakes Run, which
// takes the calls in order and hands each to RunHook once per hook. The queue and the stop flag
// are shared under m_cs, but the programs run with the lock released, so posting does not wait for
// them. The destructor sets the flag and joins, and Run leaves only once the queue is empty.
extern char** environ;

namespace alarms {
namespace {

constexpr size_t kMaxQueued = 1000;

std::string StateOf(const Change& c) {
    return c.raised ? "raised" : "cleared";
}

}  // namespace

HookCall MakeHookCall(const Change& c, const std::string& stationName) {
    const Alarm& a = c.alarm;
    // A channel alarm has station 0, which becomes an empty text and not "0". The argument is
    // still passed, so the element stays in fourth place.
    const std::string station = a.stationNo ? std::to_string(a.stationNo) : "";
    HookCall call;
    call.args = {StateOf(c), a.kind, station, a.element};
    call.env = {
        {"BEIDOU_ALARM_ID", a.id},
        {"BEIDOU_ALARM_STATE", StateOf(c)},
        {"BEIDOU_ALARM_KIND", a.kind},
        {"BEIDOU_ALARM_LEVEL", a.level},
        {"BEIDOU_ALARM_STATION_NO", station},
        {"BEIDOU_ALARM_STATION_NAME", stationName},
        {"BEIDOU_ALARM_ELEMENT", a.element},
        {"BEIDOU_ALARM_VALUE", a.value},
        {"BEIDOU_ALARM_TIME", IsoTime(c.raised ? a.raisedUtcMs : a.clearedUtcMs.value_or(a.raisedUtcMs))}};
    return call;
}

std::string RunHook(const Hook& hook, const HookCall& call) {
    std::vector<std::string> envText;
    // Inherited variables with this 13-character prefix are left out, so the program sees one
    // value for each name and nothing stale from the host's own environment.
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "BEIDOU_ALARM_", 13) != 0)
            envText.emplace_back(*e);
    for (const auto& [k, v] : call.env) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    // The pointers lead into the strings of envText, so they are taken only after its last
    // push_back: growth would move the strings and leave them dangling. argText below follows the
    // same order.
    for (auto& s : envText) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argText{hook.program};
    argText.insert(argText.end(), call.args.begin(), call.args.end());
    std::vector<char*> argv;
    for (auto& s : argText) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The host's ports, database and sockets stay with the host.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so that a timeout ends whatever it started too.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    // posix_spawn answers the error number itself, hence strerror(rc) and not errno. It does not
    // search PATH, so the program must be given by its path.
    const int rc = posix_spawn(&pid, hook.program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return "cannot start: " + std::string(std::strerror(rc));

    // The steady clock keeps the timeout right when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(hook.timeoutSeconds);
    int status = 0;
    for (;;) {
        // WNOHANG answers 0 while the program still runs. The exit is tested before the deadline,
        // so a program that has just ended is judged by its status and not as timed out.
        const pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid)
            break;
        if (w < 0 && errno != EINTR)
            return "lost: " + std::string(std::strerror(errno));
        if (std::chrono::steady_clock::now() >= deadline) {
            // The negative pid addresses the whole process group, whose id is the child's pid. The
            // blocking waitpid afterwards collects the killed child, which would otherwise stay as
            // a zombie.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return "timed out after " + std::to_string(hook.timeoutSeconds) + " s, killed";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status));
    return "ended abnormally";
}

CHookRunner::CHookRunner(std::vector<Hook> hooks, std::function<void(int, const std::string&)> log)
    : m_hooks(std::move(hooks)), m_log(std::move(log)) {
    // Without hooks there is no worker, and Post returns at once, so nothing gathers in a queue
    // that nobody empties.
    if (!m_hooks.empty())
        m_thread = std::thread([this] { Run(); });
}

CHookRunner::~CHookRunner() {
    {
        std::lock_guard lk(m_cs);
        // Set under the lock, so that the worker cannot miss it between testing its condition and
        // going to sleep.
        m_bStop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void CHookRunner::Post(const Change& c, const std::string& stationName) {
    if (m_hooks.empty())
        return;
    {
        std::lock_guard lk(m_cs);
        // A full queue drops the new call and keeps the older ones. The log function is called
        // with m_cs held here, so it must not call Post.
        if (m_queue.size() >= kMaxQueued) {
            if (m_log)
                m_log(4, "alarm hook: " + std::to_string(kMaxQueued) + " calls waiting, " + c.alarm.id +
                             " not notified");
            return;
        }
        m_queue.push_back(MakeHookCall(c, stationName));
    }
    m_cv.notify_one();
}

void CHookRunner::Run() {
    std::unique_lock lk(m_cs);
    for (;;) {
        m_cv.wait(lk, [this] { return m_bStop || !m_queue.empty(); });
        // Woken with an empty queue means stop. With calls still waiting the loop goes on, even
        // after m_bStop is set.
        if (m_queue.empty())
            return;
        HookCall call = std::move(m_queue.front());
        m_queue.pop_front();
        // m_hooks is not changed after construction, so the loop can read it without the lock.
        lk.unlock();
        for (const auto& h : m_hooks) {
            const std::string why = RunHook(h, call);
            if (!why.empty() && m_log)
                m_log(4, "alarm hook " + h.program + " (" + call.args[0] + " " + call.args[1] + "): " + why);
        }
        lk.lock();
    }
}

}  // namespace alarms
