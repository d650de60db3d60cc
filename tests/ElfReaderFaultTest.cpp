// The ELF reader when the system fails it: opening, sizing and reading a sound fixture plugin
// through the fault-injecting seam.
#include "support/SystemFaults.h"
#include "support/TestSupport.h"

#include "elf/ElfReader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

namespace {

namespace System = Plugin::Impl::System;
using Plugin::Impl::ElfScreen;

// One row of the fault table. The loop below runs `inject` before the reader touches the file, and
// an empty `damage` means that the reader must get past the fault and deliver the plugins.
struct Case {
    const char* what;
    /// Makes the seam fail; `calls` counts the reads so far.
    std::function<void(SystemFaults& faults, int& calls)> inject;
    /// The damage the inspection reports; "{size}" stands for the file's size.
    std::string damage;
};

// Replaces the first mark and returns a text without one unchanged, so the loop can pass each
// row's `damage` through it. With size 15000, "it had {size} bytes" becomes "it had 15000 bytes".
std::string withSize(std::string text, std::int64_t size) {
    const std::string mark = "{size}";
    const std::size_t at = text.find(mark);
    if (at != std::string::npos)
        text.replace(at, mark.size(), std::to_string(size));
    return text;
}

TEST(ElfReaderFaults, AFailingSystemCallBecomesTheDamageAndAnInterruptedReadIsRetried) {
    const std::string path = TestSupport::fixturePlugin("libMetadata.so");
    System::FileStatus status;
    // The size comes from the real call, before a fault is installed, so the expected text does
    // not depend on the seam under test.
    ASSERT_TRUE(System::realStatFile(path, status));
    const Case cases[] = {
        {"open fails",
         [](SystemFaults& faults, int&) {
             faults->openFile = [](const std::string&) {
                 errno = EMFILE;
                 return -1;
             };
         },
         "cannot open: Too many open files"},
        {"fstat fails",
         [](SystemFaults& faults, int&) {
             faults->fileStatus = [](int, System::FileStatus&) {
                 errno = EIO;
                 return false;
             };
         },
         "cannot stat: Input/output error"},
        {"pread fails",
         [](SystemFaults& faults, int&) {
             faults->readAt = [](int, void*, std::size_t, std::uint64_t) -> std::int64_t {
                 errno = EIO;
                 return -1;
             };
         },
         "cannot read: Input/output error"},
        {"pread finds the end at once",
         [](SystemFaults& faults, int&) {
             faults->readAt = [](int, void*, std::size_t, std::uint64_t) -> std::int64_t {
                 return 0;
             };
         },
         "cannot read: the file ended at byte 0 while it was read, it had {size} bytes"},
        {"pread is interrupted once, then short",
         [](SystemFaults& faults, int& calls) {
             faults->readAt = [&calls](int fd, void* into, std::size_t length,
                                       std::uint64_t offset) -> std::int64_t {
                 // The first read fails with EINTR and must be tried again. Later reads give at
                 // most 7 bytes, so the reader has to go on from where the last one stopped: 64
                 // bytes take nine reads of 7 and one of 1.
                 if (calls++ == 0) {
                     errno = EINTR;
                     return -1;
                 }
                 return System::realReadAt(fd, into, length < 7 ? length : 7, offset);
             };
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Lives to the end of the iteration, so the inspection and the screen below meet the same
        // fault.
        SystemFaults faults;
        int calls = 0;
        c.inject(faults, calls);
        const Plugin::Impl::ElfInspection inspection = Plugin::Impl::inspectElfFile(path);
        EXPECT_EQ(inspection.damage, withSize(c.damage, status.size));
        // Damage and plugins exclude each other: a failed read must not leave part of a plugin
        // list behind.
        EXPECT_EQ(inspection.plugins.empty(), !c.damage.empty());

        // A file the screen cannot read is left to the trial open, never blamed.
        calls = 0;
        // With the counter back at zero, the interrupted case interrupts the screen's first read
        // too.
        const ElfScreen screen = Plugin::Impl::screenElfFile(path);
        EXPECT_EQ(screen.verdict, ElfScreen::Verdict::Plausible);
        EXPECT_EQ(screen.reason, "");
    }
}

TEST(ElfReaderFaults, AReadThatFailsPartWayThroughTheScreenLeavesTheFileToTheTrialOpen) {
    const std::string path = TestSupport::fixturePlugin("libMetadata.so");
    const ElfScreen whole = Plugin::Impl::screenElfFile(path);
    // A first pass with sound reads counts how many the screen makes. Comparing `steps` with the
    // run before it shows that counting does not alter the screen's course.
    int reads = 0;
    {
        SystemFaults faults;
        faults->readAt = [&reads](int fd, void* into, std::size_t length, std::uint64_t offset) {
            ++reads;
            return System::realReadAt(fd, into, length, offset);
        };
        EXPECT_EQ(Plugin::Impl::screenElfFile(path).steps, whole.steps);
    }
    // With a single read the loop below would have no round to run and the test would pass without
    // checking anything.
    ASSERT_GT(reads, 1) << "the fixture's tables lie in its first read";
    // `failing` is the number of reads that still succeed. It starts at 1 because the test above
    // covers a failing first read. With 3 reads in total, round 1 fails the second and third,
    // round 2 the third.
    for (int failing = 1; failing < reads; ++failing) {
        SCOPED_TRACE("read " + std::to_string(failing + 1) + " fails");
        SystemFaults faults;
        int calls = 0;
        faults->readAt = [&calls, failing](int fd, void* into, std::size_t length,
                                           std::uint64_t offset) -> std::int64_t {
            if (calls++ >= failing) {
                errno = EIO;
                return -1;
            }
            return System::realReadAt(fd, into, length, offset);
        };
        const ElfScreen screen = Plugin::Impl::screenElfFile(path);
        EXPECT_EQ(screen.verdict, ElfScreen::Verdict::Plausible);
        // Unlike a failure of the first read, which leaves the reason empty, a failure after a
        // good read is named, yet the verdict stays the same.
        EXPECT_EQ(screen.reason, "cannot read: Input/output error");
    }
}

} // namespace
