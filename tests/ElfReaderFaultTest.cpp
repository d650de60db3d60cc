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

struct Case {
    const char* what;
    /// Makes the seam fail; `calls` counts the reads so far.
    std::function<void(SystemFaults& faults, int& calls)> inject;
    /// The damage the inspection reports; "{size}" stands for the file's size.
    std::string damage;
};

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
        SystemFaults faults;
        int calls = 0;
        c.inject(faults, calls);
        const Plugin::Impl::ElfInspection inspection = Plugin::Impl::inspectElfFile(path);
        EXPECT_EQ(inspection.damage, withSize(c.damage, status.size));
        EXPECT_EQ(inspection.plugins.empty(), !c.damage.empty());

        const Plugin::Impl::ElfSegmentCheck check = Plugin::Impl::checkElfSegments(path);
        if (c.damage.empty()) {
            EXPECT_EQ(check.status, Plugin::Impl::ElfSegmentStatus::Sound);
        } else {
            EXPECT_EQ(check.status, Plugin::Impl::ElfSegmentStatus::Unchecked);
            EXPECT_EQ(check.message, withSize(c.damage, status.size));
        }
    }
}

} // namespace
