// The reaper of plugin-scan: the process the host started outlives the one that opens the files,
// ends whatever their libraries started, and then ends as that process did.
#include "ScanReaper.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace ScanReaper {
namespace {

/// In the opener, until awaitRelease: the end of a pipe that this process closes once it has
/// left the process group.
int releaseFd = -1;

/// The children file of this process's task `task`, whose children it lists.
std::string childrenFile(const char* task) {
    return std::string("/proc/self/task/") + task + "/children";
}

/// Appends the process ids listed in `path` to `children`; false when it cannot be read.
bool readChildren(const std::string& path, std::vector<pid_t>& children) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    const char* at = text.c_str();
    for (char* end = nullptr;; at = end) {
        const long pid = std::strtol(at, &end, 10);
        if (end == at)
            break;
        if (pid > 0)
            children.push_back(static_cast<pid_t>(pid));
    }
    return true;
}

/// Every child of this process but those in `left`, living or ended, from the lists of each of
/// its threads (a sanitizer's runtime may have one, and an orphan goes to any thread). False when
/// /proc does not show them.
bool otherChildren(const std::vector<pid_t>& left, std::vector<pid_t>& children) {
    children.clear();
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return false;
    bool read = false;
    while (const dirent* task = ::readdir(tasks))
        if (task->d_name[0] != '.')
            read = readChildren(childrenFile(task->d_name), children) || read;
    ::closedir(tasks);
    std::vector<pid_t> others;
    for (const pid_t child : children)
        if (std::find(left.begin(), left.end(), child) == left.end())
            others.push_back(child);
    children.swap(others);
    return read;
}

/// How long the descendants are given to end once killed: the kernel ends a process in
/// uninterruptible sleep only once that sleep is over, and the host waits for this process.
const long long SweepNanoseconds = 1000000000LL;

long long nanosecondsSince(const timespec& start) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec - start.tv_sec) * 1000000000LL +
           (now.tv_nsec - start.tv_nsec);
}

/// Reaps the children in `killed` as they end, until the sweep that began at `start` has had its
/// time; those still there then are moved to `left`. SIGCHLD, blocked, wakes the wait.
void reapKilled(std::vector<pid_t>& killed, std::vector<pid_t>& left, const timespec& start) {
    sigset_t child;
    ::sigemptyset(&child);
    ::sigaddset(&child, SIGCHLD);
    for (;;) {
        killed.erase(std::remove_if(killed.begin(), killed.end(),
                                    [](pid_t pid) {
                                        const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
                                        return done == pid || (done < 0 && errno == ECHILD);
                                    }),
                     killed.end());
        const long long remaining = SweepNanoseconds - nanosecondsSince(start);
        if (killed.empty() || remaining <= 0)
            break;
        const timespec wait{static_cast<time_t>(remaining / 1000000000LL),
                            static_cast<long>(remaining % 1000000000LL)};
        ::sigtimedwait(&child, nullptr, &wait);
    }
    left.insert(left.end(), killed.begin(), killed.end());
}

/// Kills and reaps every child but the opener, again and again, as each one killed leaves its
/// own children to this process, until none is left. A listed child is this process's and not
/// yet reaped, so its id still names it. One that may not be killed (it runs a set-user-ID
/// program), or that has not ended within the sweep's time, is left alone.
void endOthers(pid_t opener) {
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    std::vector<pid_t> left{opener}, children;
    while (otherChildren(left, children) && !children.empty()) {
        std::vector<pid_t> killed;
        for (const pid_t child : children)
            (::kill(child, SIGKILL) != 0 && errno == EPERM ? left : killed).push_back(child);
        reapKilled(killed, left, start);
    }
}

/// Ends this process as the opener ended: the same exit status, or the same signal at its
/// default action.
[[noreturn]] void endAs(const siginfo_t& end) {
    if (end.si_code == CLD_EXITED)
        _exit(end.si_status);
    const int signal = end.si_status;
    // The opener dumped its core already, if any: a second dump would be this process's.
    ::prctl(PR_SET_DUMPABLE, 0);
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    ::sigaction(signal, &plain, nullptr);
    sigset_t others;
    ::sigfillset(&others);
    ::sigdelset(&others, signal);
    ::sigprocmask(SIG_SETMASK, &others, nullptr);
    ::raise(signal);
    _exit(128 + signal);
}

/// Leaves the process group this process is in, which the opener keeps: the host kills that
/// group to end the scan, and this process must outlive it to end what left it. Only a process's
/// own id names a new group: one that does not lead its group (it stands apart) takes its own;
/// for the leader, a child makes one and is gone at once. When that fails, this process stays
/// in the group and ends with it, as a scan process without a reaper does.
void leaveGroup() {
    const pid_t self = ::getpid();
    if (::getpgrp() != self && ::setpgid(0, 0) == 0)
        return;
    const pid_t holder = ::fork();
    if (holder == 0) {
        // Killed with this process's old group before its kill, it must not stay behind.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != self)
            _exit(0);
        for (;;)
            ::pause();
    }
    if (holder < 0)
        return;
    if (::setpgid(holder, holder) == 0)
        ::setpgid(0, holder);
    ::kill(holder, SIGKILL);
    while (::waitpid(holder, nullptr, 0) < 0 && errno == EINTR) {
    }
}

/// Forks a child that stays in the process group this process leads, the opener's, and waits
/// there to be killed with it: the opener may leave that group (a library calls setsid), and this
/// process must then end it when the host kills the group. -1 when there is none.
pid_t forkSentinel(int release) {
    const pid_t self = ::getpid();
    const pid_t sentinel = ::fork();
    if (sentinel == 0) {
        // The opener waits for the release's end to close, which only this process may hold.
        ::close(release);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != self)
            _exit(0);
        for (;;)
            ::pause();
    }
    return sentinel;
}

/// Waits for the opener to end, leaving it unreaped in `end`, and reaps every other child that
/// ends meanwhile; once the sentinel has ended, the group was killed, and so is the opener.
/// False when no child is left to wait for.
bool awaitOpener(pid_t opener, pid_t sentinel, siginfo_t& end) {
    for (;;) {
        end = siginfo_t{};
        if (::waitid(P_ALL, 0, &end, WEXITED | WNOWAIT) != 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (end.si_pid == opener)
            return true;
        if (end.si_pid == sentinel)
            ::kill(opener, SIGKILL);
        while (::waitpid(end.si_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

/// Blocks every signal (the old mask in `before`) and puts SIGCHLD at its default, at which
/// the kernel keeps each child's end until it is waited for.
void blockSignalsKeepingChildEnds(sigset_t& before) {
    sigset_t all;
    ::sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, &before);
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &plain, nullptr);
}

} // namespace

void awaitRelease() {
    if (releaseFd < 0)
        return;
    char byte;
    while (::read(releaseFd, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(releaseFd);
    releaseFd = -1;
}

void standApart(int channel) {
    sigset_t before;
    blockSignalsKeepingChildEnds(before);
    const pid_t scanner = ::fork();
    if (scanner <= 0) {
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        return;
    }
    // The channel must end when the scanner's processes do.
    ::close(channel);
    siginfo_t end{};
    while (::waitid(P_PID, static_cast<id_t>(scanner), &end, WEXITED) != 0)
        if (errno != EINTR)
            _exit(2);
    endAs(end);
}

void superviseOpener(int channel) {
    // Without its list of children this process could end none of them.
    if (::access(childrenFile(std::to_string(::getpid()).c_str()).c_str(), R_OK) != 0 ||
        ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        return;
    sigset_t before;
    blockSignalsKeepingChildEnds(before);
    int release[2];
    const pid_t opener = ::pipe2(release, O_CLOEXEC) == 0 ? ::fork() : -2;
    if (opener == 0) {
        ::close(release[1]);
        releaseFd = release[0];
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        return;
    }
    if (opener < 0) {
        if (opener == -1) {
            ::close(release[0]);
            ::close(release[1]);
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        return;
    }
    ::close(release[0]);
    ::close(channel);
    const pid_t sentinel = forkSentinel(release[1]);
    leaveGroup();
    ::close(release[1]);
    // The opener is reaped only once the rest has ended, so that the id the host was given names
    // it (or nothing: an id gone from /proc reads as ended) until this process ends.
    siginfo_t end{};
    if (!awaitOpener(opener, sentinel, end)) {
        endOthers(opener);
        _exit(2);
    }
    endOthers(opener);
    while (::waitpid(opener, nullptr, 0) < 0 && errno == EINTR) {
    }
    endAs(end);
}

} // namespace ScanReaper
