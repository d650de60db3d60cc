// The exchange with one scan process: its start, the framing of requests and answers, the token
// and sequence that bind each answer to its request, and the deadlines of every wait (private
// to the library).
#pragma once

#include "guard/GuardStates.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace Plugin {
namespace Impl {

using Clock = std::chrono::steady_clock;

const double DefaultTimeoutSeconds = 10;
/// How long a scan process must live on after answering for a file that left nothing of its own
/// running (no thread, timer or child process) before the file counts as proven: a fault already
/// on its way when the answer was written is then still the scan's.
const double SettleSeconds = 0.001;
/// The same for a file that left a thread, a timer or a child process running in the scan
/// process (at most the timeout): what it started may fault later than the short window.
const double LingerSeconds = 1;

/// PLUGIN_LOADER_GUARD_TIMEOUT, or the default when it is unset or not a positive number.
double timeoutSeconds();
std::string secondsText(double seconds);
Clock::duration span(double seconds);
double secondsBetween(Clock::time_point from, Clock::time_point to);

/// Why a scan process stopped answering.
struct Death {
    enum class Kind {
        None,    ///< it answered everything and was let go
        Fault,   ///< a signal or an exit of its own: the file being opened did it
        Timeout, ///< no answer in time: the machine may just have been busy
        Killed,  ///< SIGKILL, or an end nobody can tell: no library does that by accident
        Garbled, ///< an answer out of place or past every bound
    };
    Kind kind = Kind::None;
    std::string how; ///< "ended with signal 11 (Segmentation fault)", "did not finish ..."
    Clock::time_point at;

    /// The blame may be remembered: the file caused it itself.
    bool cacheable() const { return kind == Kind::Fault || kind == Kind::Garbled; }
    std::string reason() const { return "opening it in a scan process " + how; }
};

/// One scan process and its exchange: a token chosen per load, the requests it was sent, its
/// answers in order, each bound to its request by the token and a sequence number, and every
/// wait bounded by a deadline. Its state is a ScannerState; Dead once it ended, whyever.
class ScanRun {
public:
    struct Answer {
        bool opened = false;
        /// It left a thread, a timer or a child process running.
        bool lingering = false;
        std::string text;          ///< the dynamic linker's text when not opened
        Clock::time_point at;      ///< when it arrived
        Clock::time_point written; ///< when the scan process wrote it, by its own clock
    };

    ScanRun(const std::string& token, double timeout);
    ~ScanRun();
    ScanRun(const ScanRun&) = delete;
    ScanRun& operator=(const ScanRun&) = delete;

    /// Starts the process and sends the token. False with `error` set when it cannot start.
    bool start(const std::string& scanner, std::string& error);
    /// Before it echoed the token: the files sent so far reopen those answered before a crash,
    /// and it must outlive its answer to the last of them by `wait` seconds (Reproducing)
    /// before it is sent more.
    void reproduce(double wait);
    /// Reproducing: it outlived them; it goes on Answering.
    void reproduced();

    int pid() const { return process_.pid; }
    ScannerState state() const { return state_; }
    /// It passed the first exchange: it echoed the token (before it died, if it did).
    bool ready() const {
        return state_ != ScannerState::Starting &&
               (state_ != ScannerState::Dead || diedIn_ != ScannerState::Starting);
    }
    bool ended() const { return state_ == ScannerState::Dead; }
    /// It reopens the files before a crash and has not outlived them yet (or had not, when it
    /// died).
    bool reproducing() const {
        const ScannerState state = state_ == ScannerState::Dead ? diedIn_ : state_;
        return next_ == ScannerState::Reproducing &&
               (state == ScannerState::Starting || state == ScannerState::Reproducing);
    }
    /// The wait asked by reproduce().
    double reproduceWait() const { return reproduceWait_; }
    const Death& death() const { return death_; }
    const std::vector<std::size_t>& files() const { return files_; }
    const std::vector<Answer>& answers() const { return answers_; }
    std::size_t outstanding() const { return files_.size() - answers_.size(); }
    /// The answers, from the first, whose windows it has outlived.
    std::size_t settled() const { return settled_; }
    /// The next answer's window passed while it lived.
    void settle() { ++settled_; }
    /// The process wrote an answer at `time` or later, by its own clock (the steady clock): it
    /// was still running then. Answers are written by its own code only, so a process that
    /// faulted writes none, even while the kernel is still taking it down, which with many
    /// libraries mapped takes longer than the windows it is held to.
    bool livedPast(Clock::time_point time) const { return lastWord_ >= time; }
    bool inputEnded() const { return inputEnded_; }
    /// Why it did not pass the first exchange, for a run that ended before it.
    std::string probeFailure() const;

    /// Asks it to open `path`, which is file `file` of the load.
    void send(std::size_t file, const std::string& path);
    /// No more requests: it ends once it has answered the ones sent.
    void endInput();
    /// It ended as asked, once its input ended and everything was answered.
    bool endedCleanly() const { return ended() && death_.kind == Death::Kind::None; }

    /// Works the exchange until `until` or until it ends; with no time given (the maximum),
    /// until an answer arrives. Answers that arrive before a given time are read in batches,
    /// so that the host does not wake for each. True when answers arrived.
    bool pump(Clock::time_point until);
    /// False when the process has ended (then the death is known); true while it runs.
    bool alive();
    /// True while it runs and the kernel is not ending it, nor the process it opens the files in
    /// (reaped only as the scan process ends; gone, it reads as ending): a process reads as ended
    /// only once it has been taken down, milliseconds after a fault when many libraries are
    /// mapped, while a fatal signal or the start of its exit shows at once. Where that cannot be
    /// read, as alive().
    bool runsNow();
    /// Kills the process and everything it started, without waiting for it.
    void kill();
    /// Ends the process and everything it started, and reaps it.
    void end();

private:
    struct Process {
        int pid = -1;
        int channel = -1;
    };
    /// How a child ended; `known` false when someone else reaped it.
    struct ChildEnd {
        bool known = false;
        bool signaled = false;
        int signal = 0;
        int exitStatus = 0;
    };

    std::string token_;
    double timeout_;
    std::string scanner_;
    Process process_;
    /// The process that opens the files, as the scan process said; -1 when it is that process.
    int opener_ = -1;
    ScannerState state_ = ScannerState::Starting;
    /// The state it enters once it echoed the token, and the one it died in.
    ScannerState next_ = ScannerState::Answering;
    ScannerState diedIn_ = ScannerState::Starting;
    double reproduceWait_ = 0;
    Clock::time_point startedAt_, readyAt_;
    bool reaped_ = false;
    bool inputEnded_ = false;
    bool writeFailed_ = false;
    bool killed_ = false;
    bool lastWordHeard_ = false;
    Clock::time_point lastWord_ = Clock::time_point::min();
    std::size_t words_ = 0;
    Death death_;
    std::vector<std::size_t> files_;
    std::vector<Clock::time_point> sentAt_;
    std::vector<Answer> answers_;
    std::size_t settled_ = 0;
    std::string unsent_;
    std::size_t written_ = 0;
    std::string pending_;
    std::size_t searched_ = 0;
    std::size_t stray_ = 0;

    Clock::time_point answerDeadline() const;
    void write();
    bool read();
    void record(std::size_t start, std::size_t stop);
    bool recordAnswer(const char* text, std::size_t length);
    static bool parsePid(const char* from, const char* to, int& pid);
    static bool parseTime(const char* from, const char* to, Clock::time_point& time);
    void heard(Clock::time_point written);
    void channelClosed();
    bool stillRunningCheck();
    void settleEnd(const ChildEnd& end);
    void die(Death::Kind kind, const std::string& how);
    static bool spawn(const std::string& scanner, Process& process, std::string& error);
    bool childEnded(ChildEnd& end);
    static void waitChild(int pid, ChildEnd& end);
    static std::string endText(const ChildEnd& end);
};

} // namespace Impl
} // namespace Plugin
