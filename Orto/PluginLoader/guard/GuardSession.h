// What one guarded load knows and does: its files and their states, the verdict cache, the scan
// process it drives and the blame when one ends (private to the library). Its work is cut in
// three: GuardSession.cpp (the cache, the early start, the identity check before the host's
// open), GuardScan.cpp (sending the files and settling the answers) and GuardBlame.cpp (the
// reproduction and bisection after a scan process ended).
#pragma once

#include "elf/ElfReader.h"
#include "guard/Guard.h"
#include "guard/GuardCache.h"
#include "guard/GuardStates.h"
#include "guard/ScanProtocol.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Plugin {
namespace Impl {

// A member of an exported class, yet the library's own.
struct __attribute__((visibility("hidden"))) GuardSession::State {
    /// What a trial run of some files showed.
    struct Trial {
        bool survived = false;
        std::size_t diedAt = 0; ///< the answers it gave before it died
        Death death;
        bool probeFailed = false;
        std::string probeFailure;
        std::vector<ScanRun::Answer> answers;
    };
    /// The blame of the file being opened at a crash, which holds once the run reproducing the
    /// files before it has outlived them.
    struct Accusation {
        std::size_t file = 0;
        Death death;
    };

    std::vector<std::string> paths;
    std::vector<GuardFile> files;

    std::string cacheFile;
    GuardCache cache;
    bool cacheChanged = false;
    /// The cache was read (by prepare() or begin()), whether it could be used, and why not.
    bool prepared = false;
    bool cacheRead = false;
    /// The cache as read held no verdict: every file's look-up would miss it.
    bool cacheWasEmpty = true;
    std::string cacheRefused;

    std::string scanner;
    double timeout = DefaultTimeoutSeconds;
    std::string token;
    bool haveScanSetup = false;
    std::unique_ptr<ScanRun> run;
    std::size_t cursor = 0; ///< the next file the run may be sent
    /// While the run reproduces the files before a crash, the file then being opened.
    std::optional<Accusation> accusation;
    /// How many more scan processes may end with no file to suspect before the scan is given up.
    int spareStarts = 2;
    /// Why no scan process can be had, once that is known.
    std::string unscannableReason;
    std::vector<std::unique_ptr<ScanRun>> exiting;

    // GuardSession.cpp: the files, the cache and the scan's setup.
    bool final(std::size_t i) const { return settled(files[i].state); }
    void remember(std::size_t i, bool cacheable);
    void identify(std::size_t i);
    bool identifyScreening(std::size_t i);
    bool screen(std::size_t i, bool cacheable = true);
    bool settleScreen(std::size_t i, const ElfScreen& screen, bool cacheable = true);
    void readCache();
    void setUpScans();

    // GuardScan.cpp: the run, the files sent to it and their answers.
    void drive(std::size_t target);
    bool startRun(const std::vector<std::size_t>& prefix, double wait);
    void abandonRun();
    void dropRun();
    bool feed();
    void sendHeld(std::size_t before);
    bool drained() const;
    bool retire();
    void heardAnswers(std::size_t from);
    void settleAnswers();
    struct Liveness;
    bool passedReproduction(Liveness& lived);
    Clock::time_point nextSettle() const;
    Clock::duration settleOf(const ScanRun::Answer& answer) const;
    void giveUp(const std::string& reason);

    // GuardBlame.cpp: what a scan process's end tells.
    void blame(std::size_t i, const Death& death);
    void runEnded();
    void idleDeath(const Death& death);
    void uncertainDeath(const ScanRun& dead);
    void reproduce(const ScanRun& dead);
    Trial trial(const std::vector<std::size_t>& list, double wait);
    void bisect(const std::vector<std::size_t>& list, std::size_t diedAt, Death death, double wait);
    void rescan(std::size_t i);
    void scanAlone(std::size_t i);
};

} // namespace Impl
} // namespace Plugin
