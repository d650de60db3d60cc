// The exchange with one scan process: its start through the system seam, the framing of requests
// and answers, the token and sequence of each answer, and the deadlines of every wait.
#include "guard/ScanProtocol.h"
#include "guard/Guard.h"
#include "support/Environment.h"
#include "support/Paths.h"
#include "system/System.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>

namespace Plugin {
namespace Impl {

namespace {

/// Where the scan process finds its channel when it starts; it moves it elsewhere at once.
const int ScannerChannelFd = 3;
/// The most bytes a scan process may send between two answers, stray writes included.
const std::size_t MaxAnswerBytes = 1 << 20;
/// How often a quiet channel is left to see whether its process still lives: a child of a
/// plugin may hold the channel open after the scan process died.
const int TickMilliseconds = 5;

/// Whether `channel` can be read (or written, when `wantWrite`) within `milliseconds`.
bool waitChannel(int channel, bool wantWrite, int milliseconds, System::Readiness& ready) {
    ready = System::Readiness();
    return System::pollChannel(channel, wantWrite, milliseconds, ready) > 0;
}

int millisecondsUntil(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - System::steadyNow())
            .count();
    if (left <= 0)
        return 0;
    return static_cast<int>(std::min<long long>((left + 999) / 1000, 1 << 30));
}

} // namespace

double timeoutSeconds() {
    const char* text = environmentValue(GuardTimeoutEnvVar);
    if (!text || !*text)
        return DefaultTimeoutSeconds;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(value) || value <= 0)
        return DefaultTimeoutSeconds;
    return value;
}

std::string secondsText(double seconds) {
    std::ostringstream text;
    text << seconds;
    return text.str();
}

Clock::duration span(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// ---- the process ----------------------------------------------------------------------------

ScanRun::ScanRun(const std::string& token, double timeout)
    : token_(token + " "), timeout_(timeout) {}

ScanRun::~ScanRun() {
    end();
}

/// Starts `scanner` with a fresh channel on ScannerChannelFd, in a process group of its own.
bool ScanRun::spawn(const std::string& scanner, Process& process, std::string& error) {
    int ours = -1, theirs = -1;
    if (!System::openChannel(ours, theirs)) {
        error = std::string("cannot create the scan channel: ") + std::strerror(errno);
        return false;
    }
    std::string program = scanner;
    std::vector<std::string> arguments{"--fd", std::to_string(ScannerChannelFd)};
    // The process started then ends as soon as its group is killed, and the reaper below it,
    // which goes on ending what the files started, goes to the system's reaper instead of
    // keeping this host waiting; but a host that reaps orphans would be left one to reap.
    if (!System::reapsOrphans())
        arguments.push_back("--apart");
    if (System::secureExecution()) {
        // The scanner inherits secure execution, under which the dynamic linker ignores the
        // $ORIGIN of its run path: started through the linker, it is told where the loader
        // library it must bind to lies.
        const std::string linker = System::dynamicLinkerPath();
        const std::string library = System::ownLibraryPath();
        if (!linker.empty() && !library.empty()) {
            program = linker;
            arguments.insert(arguments.begin(),
                             {"--library-path", directoryOf(library), "--argv0", scanner, scanner});
        }
    }
    System::ProcessId pid = -1;
    const int spawned = System::spawnWithChannel(program, arguments, theirs, ScannerChannelFd, pid);
    System::closeFile(theirs);
    if (spawned != 0) {
        System::closeFile(ours);
        error = "cannot start " + scanner + ": " + std::strerror(spawned);
        return false;
    }
    System::setNonBlocking(ours);
    process.pid = pid;
    process.channel = ours;
    return true;
}

/// Without blocking: true with `end` set once the process ended (and is reaped), false while it
/// runs. What stayed in its group is killed first, while the unreaped process still holds the
/// group's number: once reaped with its group empty, the number may be another's.
bool ScanRun::childEnded(ChildEnd& end) {
    const int pid = process_.pid;
    System::ProcessEnd raw;
    System::ProcessId seen;
    do
        seen = System::processEnded(pid, raw);
    while (seen < 0 && errno == EINTR);
    if (seen == 0)
        return false;
    if (seen == pid && !killed_)
        System::killProcessGroup(pid);
    for (;;) {
        const System::ProcessId done = System::waitProcess(pid, false, raw);
        if (done == pid) {
            end = ChildEnd{raw.exited || raw.signaled, raw.signaled, raw.signal, raw.exitStatus};
            return true;
        }
        if (done == 0)
            return false;
        if (errno != EINTR) {
            // SIGCHLD ignored, or someone else reaped it: it did end, how is unknown.
            end = ChildEnd();
            return true;
        }
    }
}

void ScanRun::waitChild(int pid, ChildEnd& end) {
    for (;;) {
        System::ProcessEnd raw;
        if (System::waitProcess(pid, true, raw) == pid) {
            end = ChildEnd{raw.exited || raw.signaled, raw.signaled, raw.signal, raw.exitStatus};
            return;
        }
        if (errno != EINTR) {
            end = ChildEnd();
            return;
        }
    }
}

std::string ScanRun::endText(const ChildEnd& end) {
    if (!end.known)
        return "ended (its status could not be read)";
    if (end.signaled) {
        // The description is English whatever the locale, as the reason's other words are.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
        const char* name = ::sigdescr_np(end.signal);
#else
        const char* name = ::strsignal(end.signal);
#endif
        return "ended with signal " + std::to_string(end.signal) + " (" +
               (name ? name : "unknown signal") + ")";
    }
    return "ended with exit status " + std::to_string(end.exitStatus);
}

bool ScanRun::start(const std::string& scanner, std::string& error) {
    scanner_ = scanner;
    if (scanner.empty()) {
        error = "no scan program was found beside the loader library";
        return false;
    }
    if (!spawn(scanner, process_, error))
        return false;
    startedAt_ = System::steadyNow();
    unsent_ = token_.substr(0, token_.size() - 1);
    unsent_ += '\0';
    return true;
}

void ScanRun::reproduce(double wait) {
    next_ = ScannerState::Reproducing;
    reproduceWait_ = wait;
}

void ScanRun::reproduced() {
    if (state_ == ScannerState::Dead)
        diedIn_ = Impl::reproduced(diedIn_);
    else
        state_ = Impl::reproduced(state_);
}

std::string ScanRun::probeFailure() const {
    if (death_.kind == Death::Kind::Timeout)
        return "the scan process " + scanner_ + " did not answer within " + secondsText(timeout_) +
               " s";
    if (death_.kind == Death::Kind::Garbled)
        return "the scan process " + scanner_ + " did not answer as a scan process does";
    return "the scan process " + scanner_ + " " + death_.how + " before it answered";
}

bool ScanRun::alive() {
    if (ended())
        return false;
    return stillRunningCheck();
}

bool ScanRun::runsNow() {
    if (!alive() || System::processEnding(process_.pid) == 1)
        return false;
    return opener_ <= 0 || opener_ == process_.pid || System::processEnding(opener_) != 1;
}

void ScanRun::kill() {
    if (process_.pid > 0 && !killed_ && !reaped_)
        System::killProcessGroup(process_.pid);
    killed_ = true;
}

void ScanRun::end() {
    if (process_.pid > 0) {
        // Reaped, it holds no number to signal by.
        if (!killed_ && !reaped_)
            System::killProcessGroup(process_.pid);
        if (!reaped_) {
            ChildEnd ignored;
            waitChild(process_.pid, ignored);
            reaped_ = true;
        }
    }
    System::closeFile(process_.channel);
    process_ = Process();
    if (!ended())
        diedIn_ = state_;
    state_ = died(state_);
}

// ---- requests -------------------------------------------------------------------------------

void ScanRun::send(std::size_t file, const std::string& path) {
    files_.push_back(file);
    sentAt_.push_back(System::steadyNow());
    unsent_ += path;
    unsent_ += '\0';
}

void ScanRun::endInput() {
    if (inputEnded_)
        return;
    inputEnded_ = true;
    state_ = inputClosed(state_);
    if (written_ == unsent_.size() && !ended())
        System::shutdownWriting(process_.channel);
}

void ScanRun::write() {
    const std::int64_t wrote =
        System::sendSome(process_.channel, unsent_.data() + written_, unsent_.size() - written_);
    if (wrote >= 0) {
        written_ += static_cast<std::size_t>(wrote);
    } else if (errno != EINTR && errno != EAGAIN) {
        // It stopped reading; what it answered and how it ended tell the rest.
        writeFailed_ = true;
    }
    if (written_ == unsent_.size()) {
        unsent_.clear();
        written_ = 0;
        if (inputEnded_)
            System::shutdownWriting(process_.channel);
    }
}

// ---- the exchange and its deadlines ---------------------------------------------------------

bool ScanRun::pump(Clock::time_point until) {
    const std::size_t before = answers_.size();
    const std::size_t wordsBefore = words_;
    const bool untilAnswer = until == Clock::time_point::max();
    while (!ended()) {
        const Clock::time_point deadline = answerDeadline();
        const Clock::time_point now = System::steadyNow();
        if (now >= deadline) {
            die(Death::Kind::Timeout, "did not finish within " + secondsText(timeout_) + " s");
            break;
        }
        if (untilAnswer && words_ > wordsBefore)
            break;
        const Clock::time_point wake =
            std::min({until, deadline, now + std::chrono::milliseconds(TickMilliseconds)});
        const bool wantWrite = written_ < unsent_.size() && !writeFailed_;
        bool any = false;
        System::Readiness ready;
        if (untilAnswer || wantWrite) {
            any = waitChannel(process_.channel, wantWrite, millisecondsUntil(wake), ready);
        } else {
            if (wake > now)
                System::sleepFor(std::chrono::duration_cast<std::chrono::microseconds>(
                    std::min<Clock::duration>(wake - now, std::chrono::milliseconds(1))));
            any = waitChannel(process_.channel, false, 0, ready);
        }
        if (any && ready.writable && wantWrite)
            write();
        if (any && ready.readable) {
            if (!read())
                channelClosed();
        } else if (!any && (untilAnswer || System::steadyNow() >= wake)) {
            // Quiet: a process that died while a child of it holds the channel open is
            // found here, without waiting for the timeout.
            stillRunningCheck();
        }
        if (System::steadyNow() >= until)
            break;
    }
    return answers_.size() > before;
}

Clock::time_point ScanRun::answerDeadline() const {
    if (state_ == ScannerState::Starting)
        return startedAt_ + span(timeout_);
    if (answers_.size() < files_.size()) {
        const Clock::time_point since =
            std::max(answers_.empty() ? readyAt_ : answers_.back().at, sentAt_[answers_.size()]);
        return since + span(timeout_);
    }
    // Nothing asked of it: it may take its time, until it is asked again or let go.
    return Clock::time_point::max();
}

/// Reads what is there; false at the end of the channel.
bool ScanRun::read() {
    char buffer[65536];
    const std::int64_t got = System::readSome(process_.channel, buffer, sizeof buffer);
    if (got < 0)
        return errno == EINTR || errno == EAGAIN;
    if (got == 0)
        return false;
    pending_.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t stop; !ended() && (stop = pending_.find('\0', searched_)) != std::string::npos;
         start = searched_ = stop + 1)
        record(start, stop);
    pending_.erase(0, start);
    searched_ = pending_.size();
    if (!ended() && pending_.size() + stray_ > MaxAnswerBytes)
        die(Death::Kind::Garbled, "garbled the scan's answers");
    return true;
}

/// One NUL-ended record of pending_[start, stop). Bytes without the token are another writer's
/// and are passed over, up to the bound.
void ScanRun::record(std::size_t start, std::size_t stop) {
    const std::size_t found = std::string_view(pending_).substr(start, stop - start).rfind(token_);
    const std::size_t at = found == std::string_view::npos ? found : start + found;
    if (at == std::string::npos) {
        stray_ += stop - start + 1;
        if (stray_ > MaxAnswerBytes)
            die(Death::Kind::Garbled, "garbled the scan's answers");
        return;
    }
    const char* text = pending_.data() + at + token_.size();
    const std::size_t length = stop - (at + token_.size());
    if (state_ == ScannerState::Starting) {
        // "R PID": PID opens the files, in a child the scan process outlives; a bare "R": the
        // scan process opens them itself.
        if (length >= 1 && text[0] == 'R' &&
            (length == 1 || (text[1] == ' ' && parsePid(text + 2, text + length, opener_)))) {
            state_ = echoed(state_, next_, inputEnded_);
            readyAt_ = System::steadyNow();
            stray_ = 0;
        } else {
            die(Death::Kind::Garbled, "garbled the scan's answers");
        }
        return;
    }
    if (length > 2 && text[0] == 'E' && text[1] == ' ') {
        // "E TIME": the last word, written once the input ended and the windows of its answers
        // passed.
        Clock::time_point written;
        if (!inputEnded_ || answers_.size() != files_.size() ||
            !parseTime(text + 2, text + length, written)) {
            die(Death::Kind::Garbled, "garbled the scan's answers");
            return;
        }
        heard(written);
        lastWordHeard_ = true;
        stray_ = 0;
        return;
    }
    if (!recordAnswer(text, length))
        die(Death::Kind::Garbled, "garbled the scan's answers");
}

/// "SEQ TIME +", "SEQ TIME *" or "SEQ TIME -TEXT", SEQ the next answer's; false when it is not.
bool ScanRun::recordAnswer(const char* text, std::size_t length) {
    const std::string expected = std::to_string(answers_.size()) + " ";
    const char* const end = text + length;
    const char* const time = text + expected.size();
    const char* const space = length < expected.size()
                                  ? nullptr
                                  : static_cast<const char*>(std::memchr(
                                        time, ' ', static_cast<std::size_t>(end - time)));
    Answer answer;
    if (answers_.size() >= files_.size() || !space || space + 1 == end ||
        std::memcmp(text, expected.data(), expected.size()) != 0 ||
        !parseTime(time, space, answer.written) ||
        (space[1] != '+' && space[1] != '*' && space[1] != '-'))
        return false;
    answer.opened = space[1] != '-';
    answer.lingering = space[1] == '*';
    answer.text.assign(space + 2, static_cast<std::size_t>(end - space - 2));
    answer.at = System::steadyNow();
    heard(answer.written);
    answers_.push_back(std::move(answer));
    stray_ = 0;
    return true;
}

/// A process id in decimal.
bool ScanRun::parsePid(const char* from, const char* to, int& pid) {
    if (from == to || to - from > 9)
        return false;
    long value = 0;
    for (const char* at = from; at < to; ++at) {
        if (*at < '0' || *at > '9')
            return false;
        value = value * 10 + (*at - '0');
    }
    if (value <= 0)
        return false;
    pid = static_cast<int>(value);
    return true;
}

/// Decimal nanoseconds of the steady clock.
bool ScanRun::parseTime(const char* from, const char* to, Clock::time_point& time) {
    if (from == to || to - from > 18)
        return false;
    std::int64_t nanoseconds = 0;
    for (const char* at = from; at < to; ++at) {
        if (*at < '0' || *at > '9')
            return false;
        nanoseconds = nanoseconds * 10 + (*at - '0');
    }
    time = Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanoseconds)));
    return true;
}

void ScanRun::heard(Clock::time_point written) {
    lastWord_ = std::max(lastWord_, written);
    ++words_;
}

// ---- its end --------------------------------------------------------------------------------

/// Its channel ended: it exits, or has; waits for that within the timeout. Unless the process
/// that opens the files runs on, the kernel not ending it: its own code closes the channel only
/// by ending, so a library it opened took the channel away (closed it, or put another file in
/// its place), and it waits to be ended.
void ScanRun::channelClosed() {
    const Clock::time_point deadline = System::steadyNow() + span(timeout_);
    ChildEnd end;
    for (bool first = true; !childEnded(end); first = false) {
        if (first && System::processEnding(opener_ > 0 ? opener_ : process_.pid) == 0) {
            die(Death::Kind::Fault, "closed descriptors it does not own (the scan channel)");
            return;
        }
        if (System::steadyNow() >= deadline) {
            die(Death::Kind::Timeout, "did not finish within " + secondsText(timeout_) + " s");
            return;
        }
        System::sleepFor(std::chrono::milliseconds(1));
    }
    reaped_ = true;
    settleEnd(end);
}

/// True while it runs; else records how it ended.
bool ScanRun::stillRunningCheck() {
    ChildEnd end;
    if (!childEnded(end))
        return true;
    reaped_ = true;
    // Answers it gave before it died still count.
    while (!ended() && read()) {
        System::Readiness ready;
        if (!waitChannel(process_.channel, false, 0, ready) || !ready.readable)
            break;
    }
    if (!ended())
        settleEnd(end);
    return false;
}

void ScanRun::settleEnd(const ChildEnd& end) {
    if (ended())
        return;
    // An end that cannot be read (a host that ignores SIGCHLD has its children reaped by the
    // kernel) is clean once the process wrote its last word, after every window.
    const bool clean = end.known ? !end.signaled && end.exitStatus == 0 : lastWordHeard_;
    if (clean && inputEnded_ && ready() && answers_.size() == files_.size()) {
        diedIn_ = state_;
        state_ = died(state_);
        death_ = Death();
        death_.at = System::steadyNow();
        return;
    }
    const bool killed = !end.known || (end.signaled && end.signal == SIGKILL);
    die(killed ? Death::Kind::Killed : Death::Kind::Fault, endText(end));
}

void ScanRun::die(Death::Kind kind, const std::string& how) {
    if (ended())
        return;
    death_.kind = kind;
    death_.how = how;
    death_.at = System::steadyNow();
    diedIn_ = state_;
    state_ = died(state_);
    if (!reaped_ && process_.pid > 0) {
        System::killProcessGroup(process_.pid);
        ChildEnd ignored;
        waitChild(process_.pid, ignored);
        reaped_ = true;
    }
}

} // namespace Impl
} // namespace Plugin
