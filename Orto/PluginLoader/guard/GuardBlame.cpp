// The guard's blame: what the end of a scan process tells about the files it was opening. The
// files before a crash are reproduced by a fresh scan process, alone; when that one dies too,
// the fault is traced back by bisection to the earliest file whose opening reproduces it.
#include "guard/GuardSession.h"
#include "support/Trace.h"
#include "system/System.h"

#include <algorithm>

namespace Plugin {
namespace Impl {

namespace {

/// The shortest wait of a scan process that reopens the files before a crash, to tell whether
/// one of them caused it.
const double ReproduceSeconds = 0.1;
/// What that wait adds to the time the dead process lived past its last answer: the same late
/// fault may come a little later in a fresh process on a busy machine, and this cost falls only
/// on loads where a scan process died.
const double ReproduceMarginSeconds = 0.05;

std::vector<std::size_t> prefix(const std::vector<std::size_t>& list, std::size_t size) {
    return std::vector<std::size_t>(list.begin(), list.begin() + size);
}

} // namespace

void GuardSession::State::blame(std::size_t i, const Death& death) {
    // A file proven before (by the cache or a scan) that now ends a scan is blamed as well.
    blamed(files[i], death.reason());
    remember(i, death.cacheable());
}

/// The run ended before its work was done.
void GuardSession::State::runEnded() {
    abandonRun();
    const std::unique_ptr<ScanRun> dead = std::move(run);
    // Whatever the end tells, the reproduction it was doing is over.
    if (accusation) {
        acquitted(files[accusation->file]);
        accusation.reset();
    }
    if (!dead->ready()) {
        giveUp(dead->probeFailure());
        return;
    }
    const Death death = dead->death();
    const std::vector<std::size_t>& sent = dead->files();
    if (dead->reproducing() && death.cacheable()) {
        // The files before the crash crash alone: the fault is among them.
        bisect(sent, dead->answers().size(), death, dead->reproduceWait());
        return;
    }
    if (!death.cacheable()) {
        uncertainDeath(*dead);
        return;
    }
    if (dead->answers().empty()) {
        if (sent.empty())
            idleDeath(death);
        else
            blame(sent[0], death);
        return;
    }
    reproduce(*dead);
}

/// A scan process ended with no file to suspect: restarted, up to a bound.
void GuardSession::State::idleDeath(const Death& death) {
    if (spareStarts-- <= 0)
        giveUp("the scan process " + scanner + " " + death.how);
}

/// A timeout or SIGKILL says nothing certain about the file: once more, then it fails for this
/// load only.
void GuardSession::State::uncertainDeath(const ScanRun& dead) {
    const Death& death = dead.death();
    const std::vector<std::size_t>& sent = dead.files();
    const std::size_t answered = dead.answers().size();
    const bool between = answered >= sent.size();
    if (sent.empty() || (between && answered == 0)) {
        idleDeath(death);
        return;
    }
    std::size_t suspect = between ? sent.size() : answered;
    if (between)
        // Between two files: the last one not yet settled, whose threads outlived its open.
        for (std::size_t k = answered; k-- > 0 && suspect == sent.size();)
            if (!final(sent[k]))
                suspect = k;
    if (suspect == sent.size()) {
        idleDeath(death);
        return;
    }
    suspect = sent[suspect];
    if (files[suspect].retried) {
        blame(suspect, death);
    } else {
        files[suspect].retried = true;
        PLUGIN_TRACE(2, "guardLibraries",
                     "Guard: " << paths[suspect] << ": " << death.reason()
                               << "; trying it once more");
    }
}

/// A fault after some answers: the files before the crash are opened alone by a fresh scan
/// process, which must live as long past them as the dead one lived past its last answer, and a
/// margin; only then does the blame of the file being opened at the crash hold.
void GuardSession::State::reproduce(const ScanRun& dead) {
    const Death& death = dead.death();
    const std::vector<std::size_t>& sent = dead.files();
    const std::size_t answered = dead.answers().size();
    const Clock::time_point last = dead.answers()[answered - 1].at;
    const double wait =
        std::min(timeout, std::max(ReproduceSeconds,
                                   secondsBetween(last, death.at) + ReproduceMarginSeconds));
    if (answered < sent.size()) {
        accusation = Accusation{sent[answered], death};
        accused(files[sent[answered]]);
    }
    PLUGIN_TRACE(2, "guardLibraries",
                 "Guard: the scan process " << death.how << "; reopening the " << answered
                                            << " files before alone");
    startRun(prefix(sent, answered), wait);
}

/// A run of `list` alone, that must live `wait` seconds past its last answer (its window, when
/// `wait` is negative).
GuardSession::State::Trial GuardSession::State::trial(const std::vector<std::size_t>& list,
                                                      double wait) {
    Trial result;
    ScanRun probe(token, timeout);
    std::string error;
    if (!probe.start(scanner, error)) {
        result.probeFailed = true;
        result.probeFailure = error;
        return result;
    }
    for (std::size_t i : list)
        probe.send(i, paths[i]);
    while (!probe.ended() && probe.answers().size() < list.size())
        probe.pump(Clock::time_point::max());
    if (!probe.ended()) {
        // Without a wait given, the window of the last file's answer.
        const Clock::time_point need =
            list.empty() ? System::steadyNow() + span(std::max(wait, 0.0))
            : wait < 0   ? probe.answers().back().written + settleOf(probe.answers().back())
                         : probe.answers().back().written + span(wait);
        while (!probe.ended() && !probe.livedPast(need)) {
            if (System::steadyNow() < need)
                probe.pump(need);
            else if (probe.runsNow())
                break;
            else
                probe.pump(System::steadyNow() + std::chrono::milliseconds(1)); // it is ending
        }
    }
    result.answers = probe.answers();
    if (!probe.ended() && probe.alive()) {
        result.survived = true;
        return result;
    }
    if (!probe.ready()) {
        result.probeFailed = true;
        result.probeFailure = probe.probeFailure();
        return result;
    }
    result.diedAt = probe.answers().size();
    result.death = probe.death();
    return result;
}

/// Opening `list` crashed a scan process that had answered `diedAt` of them; finds the earliest
/// prefix that crashes alone and blames its last file.
void GuardSession::State::bisect(const std::vector<std::size_t>& list, std::size_t diedAt,
                                 Death death, double wait) {
    std::size_t low = 0;
    std::size_t high = std::min(diedAt + 1, list.size());
    while (high - low > 1) {
        const std::size_t middle = low + (high - low) / 2;
        const Trial result = trial(prefix(list, middle), wait);
        if (result.probeFailed) {
            giveUp(result.probeFailure);
            return;
        }
        if (result.survived) {
            low = middle;
        } else {
            high = std::min(middle, result.diedAt + 1);
            death = result.death;
        }
    }
    PLUGIN_TRACE(2, "guardLibraries",
                 "Guard: the fault comes from " << paths[list[high - 1]] << ", opened earlier");
    blame(list[high - 1], death);
}

/// File i changed since it was identified: scans it again, after the proven files before it. A
/// file held to go before the next one sent still goes, when it is proven again.
void GuardSession::State::rescan(std::size_t i) {
    const bool wasHeld = files[i].state == FileState::Held;
    changed(files[i]);
    identify(i);
    if (!final(i) && screen(i))
        scanAlone(i);
    if (wasHeld)
        heldBack(files[i]);
}

/// Opens file i after the proven files before it, in a run of their own.
void GuardSession::State::scanAlone(std::size_t i) {
    setUpScans();
    std::vector<std::size_t> list;
    for (std::size_t j = 0; j < i; ++j)
        if (files[j].state == FileState::Proven || files[j].state == FileState::Held)
            list.push_back(j);
    list.push_back(i);
    const Trial result = trial(list, -1);
    if (result.probeFailed) {
        unscannable(files[i], result.probeFailure);
        return;
    }
    if (!result.survived) {
        blame(i, result.death);
        return;
    }
    const ScanRun::Answer& answer = result.answers.back();
    requested(files[i]);
    answered(files[i]);
    outlived(files[i], answer.opened, answer.text);
    remember(i, true);
}

} // namespace Impl
} // namespace Plugin
