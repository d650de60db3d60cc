// The guard's state machines, one transition at a time: from every state, each transition
// moves a file or a scan process only from the states it names, and to the state it names.
#include "guard/GuardStates.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using Plugin::Impl::FileState;
using Plugin::Impl::GuardEntry;
using Plugin::Impl::GuardFile;
using Plugin::Impl::GuardKey;
using Plugin::Impl::ScannerState;
namespace Guard = Plugin::Impl;

// The tests below walk this list, so a state that is not in it is never tried as a starting point.
const std::vector<FileState> AllFileStates = {
    FileState::Unread,    FileState::Unscreened, FileState::Waiting, FileState::Held,
    FileState::Requested, FileState::Settling,   FileState::Accused, FileState::Proven,
    FileState::Refused,   FileState::Blamed};

const std::vector<ScannerState> AllScannerStates = {
    ScannerState::Starting, ScannerState::Reproducing, ScannerState::Answering,
    ScannerState::Ending, ScannerState::Dead};

// The enumerator's number is the index, so the names must stand in the order in which FileState
// declares its values. A value inserted there without a name here shifts the names after it, and
// one past the last name reads beyond the array.
const char* nameOf(FileState state) {
    static const char* const names[] = {"Unread",   "Unscreened", "Waiting", "Held",    "Requested",
                                        "Settling", "Accused",    "Proven",  "Refused", "Blamed"};
    return names[static_cast<int>(state)];
}

// Depends on the declaration order of ScannerState in the same way; the argument's type picks the
// overload.
const char* nameOf(ScannerState state) {
    static const char* const names[] = {"Starting", "Reproducing", "Answering", "Ending", "Dead"};
    return names[static_cast<int>(state)];
}

// Only the inode varies, so keys made from different numbers differ in that field alone.
GuardKey keyOf(std::uint64_t inode) {
    GuardKey key;
    key.device = 8;
    key.inode = inode;
    key.size = 4096;
    return key;
}

GuardEntry entryOf(GuardEntry::Verdict verdict, const std::string& reason) {
    GuardEntry entry;
    entry.verdict = verdict;
    entry.reason = reason;
    return entry;
}

// One row of the expected transition table: a call and its complete effect on the state.
struct FileTransition {
    const char* name;
    // Gives every transition the same shape. The lambdas bind the extra arguments, and a result
    // such as the bool of `screened` is dropped here and checked in tests of its own.
    std::function<void(GuardFile&)> apply;
    /// The states it moves a file from, and to; every other state stays.
    std::map<FileState, FileState> moves;
};

/// Every state moves to `to`.
std::map<FileState, FileState> fromEvery(FileState to) {
    std::map<FileState, FileState> moves;
    // Includes `to` itself, so for `blamed` a file that is already Blamed is expected to stay
    // Blamed.
    for (FileState from : AllFileStates)
        moves[from] = to;
    return moves;
}

// Applies each of the 20 transitions to a file in each of the 10 states, 200 pairs in all. A state
// missing from a row's `moves` is as much a claim as one listed there: the call must leave it
// alone.
TEST(GuardFileStates, EachTransitionMovesAFileOnlyFromTheStatesItNames) {
    // The lambdas capture the key and the entries by reference and pass their addresses on, so
    // these must live until the loops are done. A null key stands for a file without a status, a
    // null entry for one the cache does not know.
    const GuardKey key = keyOf(7);
    const GuardEntry proven = entryOf(GuardEntry::Verdict::Proven, "");
    const GuardEntry refused = entryOf(GuardEntry::Verdict::Refused, "invalid ELF header");
    const GuardEntry blamed = entryOf(GuardEntry::Verdict::Blamed, "it crashed");
    const std::vector<FileTransition> transitions = {
        {"lookedUp without a status",
         [](GuardFile& f) { Guard::lookedUp(f, nullptr, nullptr); },
         {{FileState::Unread, FileState::Waiting}}},
        {"lookedUp, not in the cache",
         [&](GuardFile& f) { Guard::lookedUp(f, &key, nullptr); },
         {{FileState::Unread, FileState::Unscreened}}},
        {"lookedUp, cached as proven",
         [&](GuardFile& f) { Guard::lookedUp(f, &key, &proven); },
         {{FileState::Unread, FileState::Proven}}},
        {"lookedUp, cached as refused",
         [&](GuardFile& f) { Guard::lookedUp(f, &key, &refused); },
         {{FileState::Unread, FileState::Refused}}},
        {"lookedUp, cached as blamed",
         [&](GuardFile& f) { Guard::lookedUp(f, &key, &blamed); },
         {{FileState::Unread, FileState::Blamed}}},
        {"screened as plausible",
         [](GuardFile& f) { Guard::screened(f, FileState::Waiting, ""); },
         {{FileState::Unscreened, FileState::Waiting}}},
        {"screened as unmappable",
         [](GuardFile& f) { Guard::screened(f, FileState::Blamed, "truncated"); },
         {{FileState::Unscreened, FileState::Blamed}}},
        {"screened as no ELF file",
         [](GuardFile& f) { Guard::screened(f, FileState::Refused, "not an ELF file"); },
         {{FileState::Unscreened, FileState::Refused}}},
        {"heldBack", Guard::heldBack, {{FileState::Proven, FileState::Held}}},
        {"letGo", Guard::letGo, {{FileState::Held, FileState::Proven}}},
        {"requested", Guard::requested, {{FileState::Waiting, FileState::Requested}}},
        {"answered", Guard::answered, {{FileState::Requested, FileState::Settling}}},
        {"outlived, opened",
         [](GuardFile& f) { Guard::outlived(f, true, ""); },
         {{FileState::Settling, FileState::Proven}}},
        {"outlived, refused",
         [](GuardFile& f) { Guard::outlived(f, false, "undefined symbol"); },
         {{FileState::Settling, FileState::Refused}}},
        {"abandoned",
         Guard::abandoned,
         {{FileState::Requested, FileState::Waiting},
          {FileState::Settling, FileState::Waiting},
          {FileState::Held, FileState::Proven}}},
        {"accused", Guard::accused, {{FileState::Waiting, FileState::Accused}}},
        {"acquitted", Guard::acquitted, {{FileState::Accused, FileState::Waiting}}},
        {"blamed", [](GuardFile& f) { Guard::blamed(f, "it crashed"); },
         fromEvery(FileState::Blamed)},
        {"unscannable",
         [](GuardFile& f) { Guard::unscannable(f, "no scanner"); },
         {{FileState::Waiting, FileState::Blamed},
          {FileState::Requested, FileState::Blamed},
          {FileState::Settling, FileState::Blamed},
          {FileState::Accused, FileState::Blamed}}},
        {"changed", Guard::changed, fromEvery(FileState::Unread)},
    };
    // When a transition is added or changed, only the table needs to follow; these loops derive
    // both the moves and the non-moves from it.
    for (const FileTransition& transition : transitions) {
        for (FileState from : AllFileStates) {
            SCOPED_TRACE(std::string(transition.name) + " from " + nameOf(from));
            // A fresh file for each pair, with nothing but its state set, so no field left by an
            // earlier transition can influence the outcome.
            GuardFile file;
            file.state = from;
            transition.apply(file);
            // For "letGo" from Held the row gives Proven. From Waiting it finds nothing, so the
            // expected state is Waiting again.
            const auto move = transition.moves.find(from);
            const FileState expected = move == transition.moves.end() ? from : move->second;
            // Compares names instead of enum values so that a failure prints the states in words.
            EXPECT_STREQ(nameOf(file.state), nameOf(expected));
        }
    }
}

// Held counts as settled, since a file gets there only from Proven. Settling does not, in spite of
// its name: its answer has arrived, but `outlived` has yet to turn it into Proven or Refused.
TEST(GuardFileStates, OnlyTheStatesAHostMayTakeAreSettled) {
    for (FileState state : AllFileStates) {
        SCOPED_TRACE(nameOf(state));
        const bool expected = state == FileState::Held || state == FileState::Proven ||
                              state == FileState::Refused || state == FileState::Blamed;
        EXPECT_EQ(Guard::settled(state), expected);
    }
}

// Walks through the three forms of a look-up: key and entry, key alone, and neither. The key is
// kept whenever there is one, while `fromCache` and the reason come from the entry.
TEST(GuardFileStates, ALookUpKeepsTheKeyAndWhatTheCacheSaid) {
    const GuardKey key = keyOf(42);
    const GuardEntry refused = entryOf(GuardEntry::Verdict::Refused, "invalid ELF header");
    GuardFile cached;
    Guard::lookedUp(cached, &key, &refused);
    EXPECT_TRUE(cached.haveKey);
    EXPECT_TRUE(cached.key == key);
    EXPECT_TRUE(cached.fromCache);
    EXPECT_EQ(cached.reason, "invalid ELF header");

    GuardFile fresh;
    // A key without an entry is kept all the same, although no verdict comes with it.
    Guard::lookedUp(fresh, &key, nullptr);
    EXPECT_TRUE(fresh.haveKey);
    EXPECT_FALSE(fresh.fromCache);

    GuardFile gone;
    // No status means no identity, so the file must not claim to have a key.
    Guard::lookedUp(gone, nullptr, nullptr);
    EXPECT_FALSE(gone.haveKey);
}

// The returned bool says whether the file is Waiting after the call, not whether the call changed
// anything. A file that was Waiting before gives true without moving, and a Proven one gives
// false.
TEST(GuardFileStates, AScreenSaysWhetherTheFileStaysToBeScanned) {
    struct Case {
        FileState from;
        FileState verdict;
        bool stays;
        FileState to;
        // Serves twice: as the text handed to `screened` when the verdict is not Waiting, and as
        // the reason expected on the file afterwards.
        const char* reason;
    } const cases[] = {
        {FileState::Unscreened, FileState::Waiting, true, FileState::Waiting, ""},
        {FileState::Unscreened, FileState::Blamed, false, FileState::Blamed, "truncated"},
        {FileState::Unscreened, FileState::Refused, false, FileState::Refused, "not an ELF file"},
        // Screened before: its state tells.
        {FileState::Waiting, FileState::Blamed, true, FileState::Waiting, ""},
        {FileState::Proven, FileState::Waiting, false, FileState::Proven, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(nameOf(c.from)) + " screened " + nameOf(c.verdict));
        GuardFile file;
        file.state = c.from;
        // A plausible file has nothing to explain, so Waiting is passed with an empty reason.
        EXPECT_EQ(Guard::screened(file, c.verdict, c.verdict == FileState::Waiting ? "" : c.reason),
                  c.stays);
        EXPECT_STREQ(nameOf(file.state), nameOf(c.to));
        EXPECT_EQ(file.reason, c.reason);
    }
}

// `outlived` returns true only when it moved the file out of Settling, which lets a caller tell a
// new result from a repeated one.
TEST(GuardFileStates, ASettledAnswerKeepsTheLinkersTextAndSaysWhetherItSettledTheFile) {
    GuardFile refused;
    // Set directly instead of going through `requested` and `answered`, so that the test depends
    // on one transition alone.
    refused.state = FileState::Settling;
    EXPECT_TRUE(Guard::outlived(refused, false, "libx.so: undefined symbol: f"));
    EXPECT_EQ(refused.reason, "libx.so: undefined symbol: f");

    // A file that is already Proven can be opened again in a later scan process to give the next
    // files their symbols. An answer about it then changes neither its state nor its reason, even
    // when it reports a failure.
    GuardFile context;
    context.state = FileState::Proven;
    EXPECT_FALSE(Guard::outlived(context, false, "ignored"));
    EXPECT_EQ(context.reason, "");
}

// The two calls treat their text differently: `blamed` stores it as given, while `unscannable`
// puts "it could not be scanned: " in front, so that the reader sees the fault lies with the scan
// and not with the file.
TEST(GuardFileStates, ABlameOverridesTheCacheAndAnUnscannableFileSaysWhy) {
    const GuardKey key = keyOf(3);
    const GuardEntry proven = entryOf(GuardEntry::Verdict::Proven, "");
    GuardFile file;
    // Starts from a verdict that did come from the cache, so that the cleared `fromCache` below is
    // a real change and not the default value.
    Guard::lookedUp(file, &key, &proven);
    Guard::blamed(file, "opening it in a scan process ended with signal 11 (Segmentation fault)");
    EXPECT_FALSE(file.fromCache);
    EXPECT_EQ(file.reason,
              "opening it in a scan process ended with signal 11 (Segmentation fault)");

    GuardFile waiting;
    waiting.state = FileState::Waiting;
    Guard::unscannable(waiting, "cannot start /x/plugin-scan: Permission denied");
    EXPECT_EQ(waiting.reason,
              "it could not be scanned: cannot start /x/plugin-scan: Permission denied");
}

// A changed file is a different file under the same name, so nothing learnt about the old one may
// carry over. Back in Unread it can also be looked up again, as `lookedUp` moves a file from no
// other state.
TEST(GuardFileStates, AChangedFileIsForgottenWhole) {
    const GuardKey key = keyOf(9);
    const GuardEntry blamed = entryOf(GuardEntry::Verdict::Blamed, "it crashed");
    GuardFile file;
    // Fills the key, the cache mark and the reason in one call, so that each has something to
    // lose.
    Guard::lookedUp(file, &key, &blamed);
    // Set by hand because the look-up leaves it alone. If it survived the change, the new file
    // would start out marked as already retried.
    file.retried = true;
    Guard::changed(file);
    EXPECT_STREQ(nameOf(file.state), "Unread");
    EXPECT_FALSE(file.haveKey);
    EXPECT_FALSE(file.fromCache);
    EXPECT_FALSE(file.retried);
    EXPECT_EQ(file.reason, "");
}

// Unlike a file, a scan process is passed here as a bare state: the function takes the current one
// and returns the next, so there is no object to prepare or to inspect afterwards.
struct ScannerTransition {
    const char* name;
    std::function<ScannerState(ScannerState)> apply;
    std::map<ScannerState, ScannerState> moves;
};

// Works like the table for files, with 6 transitions from each of 5 states, 30 pairs in all.
TEST(GuardScannerStates, EachTransitionMovesAScanProcessOnlyFromTheStatesItNames) {
    // Dead is among the sources, so being told twice that a process died is expected to do no
    // harm.
    std::map<ScannerState, ScannerState> toDead;
    for (ScannerState from : AllScannerStates)
        toDead[from] = ScannerState::Dead;
    // The last argument of `echoed` tells that the input has already ended. `inputClosed` has no
    // effect in Starting, so an end that came that early must be taken into account here: the
    // process goes straight to Ending instead of Answering.
    const std::vector<ScannerTransition> transitions = {
        {"echoed, to answer",
         [](ScannerState s) { return Guard::echoed(s, ScannerState::Answering, false); },
         {{ScannerState::Starting, ScannerState::Answering}}},
        {"echoed, to answer, its input already ended",
         [](ScannerState s) { return Guard::echoed(s, ScannerState::Answering, true); },
         {{ScannerState::Starting, ScannerState::Ending}}},
        {"echoed, to reproduce",
         [](ScannerState s) { return Guard::echoed(s, ScannerState::Reproducing, false); },
         {{ScannerState::Starting, ScannerState::Reproducing}}},
        {"reproduced", Guard::reproduced, {{ScannerState::Reproducing, ScannerState::Answering}}},
        {"inputClosed", Guard::inputClosed, {{ScannerState::Answering, ScannerState::Ending}}},
        {"died", Guard::died, toDead},
    };
    for (const ScannerTransition& transition : transitions) {
        for (ScannerState from : AllScannerStates) {
            SCOPED_TRACE(std::string(transition.name) + " from " + nameOf(from));
            // For "reproduced" the row turns Reproducing into Answering. From Starting it finds no
            // entry, so Starting must come back unchanged.
            const auto move = transition.moves.find(from);
            const ScannerState expected = move == transition.moves.end() ? from : move->second;
            EXPECT_STREQ(nameOf(transition.apply(from)), nameOf(expected));
        }
    }
}

} // namespace
