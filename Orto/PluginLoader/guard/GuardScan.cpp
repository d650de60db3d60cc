// The guard's scan of one load: files go to the scan process in the load's order, each after
// the files the load opens before it, and each answer settles its file once the process has
// outlived the answer's window.
#include "guard/GuardSession.h"
#include "support/Trace.h"
#include "system/System.h"

#include <algorithm>

namespace Plugin {
namespace Impl {

namespace {

/// The most requests sent ahead of the answers.
const std::size_t MaxAhead = 8192;
/// The most files screened before what was chosen so far is sent.
const std::size_t FeedFiles = 16;

} // namespace

/// Whether the run lived past a time: it wrote a later answer after it, or the time has come
/// and the run still runs (asked of the kernel once per settle).
struct GuardSession::State::Liveness {
    ScanRun& run;
    Clock::time_point now;
    int runs = -1;

    bool operator()(Clock::time_point end) {
        if (run.livedPast(end))
            return true;
        if (now < end)
            return false;
        if (runs < 0)
            runs = run.runsNow() ? 1 : 0;
        return runs == 1;
    }
};

/// Runs the scan until file `target` is settled.
void GuardSession::State::drive(std::size_t target) {
    while (!final(target)) {
        if (!unscannableReason.empty()) {
            // Given up before it was looked up: what its headers tell, or blamed, for this load.
            if (files[target].state != FileState::Unscreened || screen(target, false))
                unscannable(files[target], unscannableReason);
            return;
        }
        if (!run && !startRun({}, 0))
            return;
        const bool more = feed();
        // Everything is sent: the scanner may end as soon as it has answered and its last word
        // shows that the windows passed, its exit overlapping the host's last opens.
        if (!more && cursor >= files.size() && !run->reproducing())
            run->endInput();
        if (drained()) {
            if (!retire())
                return;
            continue;
        }
        const std::size_t heard = run->answers().size();
        run->pump(more ? System::steadyNow() : nextSettle());
        heardAnswers(heard);
        if (run->ended() && run->endedCleanly())
            settleAnswers();
        if (run->ended()) {
            if (drained()) {
                if (!retire())
                    return;
            } else {
                runEnded();
            }
            continue;
        }
        settleAnswers();
        if (run && run->ended())
            runEnded();
    }
}

/// Starts a run that reopens `prefix` first; with `wait`, it must then live that long.
bool GuardSession::State::startRun(const std::vector<std::size_t>& prefix, double wait) {
    setUpScans();
    dropRun();
    run.reset(new ScanRun(token, timeout));
    std::string error;
    if (!run->start(scanner, error)) {
        giveUp(error);
        return false;
    }
    PLUGIN_TRACE(3, "guardLibraries", "Guard: scan process " << run->pid() << " started");
    for (std::size_t i : prefix) {
        requested(files[i]);
        run->send(i, paths[i]);
    }
    cursor = prefix.empty() ? 0 : prefix.back() + 1;
    if (!prefix.empty() && wait > 0)
        run->reproduce(wait);
    return true;
}

/// The files after the last one sent, up to `end`, that are held for the next one sent.
static std::size_t heldFrom(const ScanRun& run) {
    return run.files().empty() ? 0 : run.files().back() + 1;
}

/// The run is no longer the session's: what it was sent waits for the next one, and the files
/// held for it need no scan.
void GuardSession::State::abandonRun() {
    if (!run)
        return;
    for (std::size_t i : run->files())
        abandoned(files[i]);
    for (std::size_t i = heldFrom(*run); i < cursor && i < files.size(); ++i)
        letGo(files[i]);
}

void GuardSession::State::dropRun() {
    abandonRun();
    run.reset();
}

/// Sends the run the next files in the load's order: each unproven file after every file the
/// load opens before it, so that it sees the global symbols it will see in the host. The headers
/// are screened here, while the scanner already opens the files before. A few files at a time,
/// so that the first ones go out while the rest is screened; true when more could be sent now.
bool GuardSession::State::feed() {
    for (std::size_t screened = 0;
         run && !run->inputEnded() && run->outstanding() < MaxAhead && !run->reproducing();) {
        if (cursor >= files.size()) {
            // Nothing unproven is left: the proven files held back need no scan.
            for (std::size_t i = heldFrom(*run); i < files.size(); ++i)
                letGo(files[i]);
            return false;
        }
        if (screened++ == FeedFiles)
            return true;
        const std::size_t i = cursor++;
        if (files[i].state == FileState::Unread && (!cacheWasEmpty || !identifyScreening(i)))
            identify(i);
        if (files[i].state == FileState::Unscreened && !screen(i))
            continue;
        if (files[i].state == FileState::Proven) {
            heldBack(files[i]);
            continue;
        }
        if (files[i].state != FileState::Waiting)
            continue;
        sendHeld(i);
        requested(files[i]);
        run->send(i, paths[i]);
    }
    return false;
}

/// Sends the files held since the last one sent, before file `next`.
void GuardSession::State::sendHeld(std::size_t next) {
    for (std::size_t i = heldFrom(*run); i < next; ++i) {
        if (files[i].state != FileState::Held)
            continue;
        run->send(i, paths[i]);
        letGo(files[i]);
    }
}

/// True when there is nothing left for the run to do.
bool GuardSession::State::drained() const {
    return cursor >= files.size() && run->outstanding() == 0 &&
           run->settled() == run->answers().size() && !run->reproducing();
}

/// Lets the drained run go; false when no file is left unsettled. Everything sent is settled, so
/// a target not among it is sought again from the start with what is still unsettled.
bool GuardSession::State::retire() {
    run->endInput();
    abandonRun();
    exiting.push_back(std::move(run));
    for (const GuardFile& file : files)
        if (!settled(file.state))
            return true;
    return false;
}

/// The run's answers from `from` on arrived.
void GuardSession::State::heardAnswers(std::size_t from) {
    if (!run)
        return;
    for (std::size_t k = from; k < run->answers().size(); ++k)
        answered(files[run->files()[k]]);
}

/// How long the run must live past `answer` before it proves the file.
Clock::duration GuardSession::State::settleOf(const ScanRun::Answer& answer) const {
    return span(answer.lingering ? std::min(LingerSeconds, timeout) : SettleSeconds);
}

/// Settles the answers whose settle window has passed while the run lived.
void GuardSession::State::settleAnswers() {
    const std::vector<ScanRun::Answer>& answers = run->answers();
    // A window is passed once the run wrote a later answer after its end, or once its end has
    // come and the run still runs.
    Liveness lived{*run, System::steadyNow()};
    if (run->reproducing() && !passedReproduction(lived))
        return;
    std::size_t ripe = run->settled();
    while (ripe < answers.size() && lived(answers[ripe].written + settleOf(answers[ripe])))
        ++ripe;
    // Just seen running, or asked now.
    if (ripe == run->settled() || (lived.runs != 1 && !run->alive() && !run->endedCleanly()))
        return;
    for (; run->settled() < ripe; run->settle()) {
        const std::size_t k = run->settled();
        const std::size_t i = run->files()[k];
        // An answer read while the run was looked at is heard here.
        answered(files[i]);
        if (outlived(files[i], answers[k].opened, answers[k].text))
            remember(i, true);
    }
}

/// Reproducing: true once the run outlived the files before the crash by the wait asked. Then
/// the blame of the file being opened at the crash holds.
bool GuardSession::State::passedReproduction(Liveness& lived) {
    const std::vector<ScanRun::Answer>& answers = run->answers();
    if (answers.size() < run->files().size() ||
        !lived(answers.back().written + span(run->reproduceWait())))
        return false;
    if (!run->alive() && !run->endedCleanly())
        return false;
    run->reproduced();
    if (accusation) {
        const Accusation accused = *accusation;
        accusation.reset();
        const FileState state = files[accused.file].state;
        if (state == FileState::Accused || state == FileState::Proven)
            blame(accused.file, accused.death);
    }
    return true;
}

/// When the run may next settle something: the end of the next answer's window, or, once that
/// has passed, soon (a run seen ending is looked at again until it has ended).
Clock::time_point GuardSession::State::nextSettle() const {
    const std::vector<ScanRun::Answer>& answers = run->answers();
    Clock::time_point need;
    if (run->reproducing()) {
        if (answers.size() < run->files().size())
            return Clock::time_point::max();
        need = answers.back().written + span(run->reproduceWait());
    } else if (run->settled() < answers.size()) {
        need = answers[run->settled()].written + settleOf(answers[run->settled()]);
    } else {
        return Clock::time_point::max();
    }
    const Clock::time_point now = System::steadyNow();
    if (run->livedPast(need))
        return now;
    // Nothing written before the window's end can prove the file: sleep until then.
    return now < need ? need : now + std::chrono::milliseconds(1);
}

/// Settles every file looked up and not yet settled as not scannable; nothing of it is
/// remembered. The files not looked up yet are settled so as they are asked for (drive()).
void GuardSession::State::giveUp(const std::string& reason) {
    if (unscannableReason.empty())
        PLUGIN_TRACE(0, "guardLibraries", "Guard: " << reason);
    unscannableReason = reason;
    accusation.reset();
    dropRun();
    for (std::size_t i = 0; i < files.size(); ++i) {
        // What the headers alone tell still holds.
        if (files[i].state == FileState::Unscreened && !screen(i))
            continue;
        unscannable(files[i], reason);
    }
}

} // namespace Impl
} // namespace Plugin
