// Fuzzes the ELF reader on bytes in memory, for the platform that the input's class byte names
// (so both the ELF32 and the ELF64 paths run): it never reads outside the input (the
// sanitizers watch), a damaged input has no records, every report is one line, and a
// truncation names an end past the input's size and that size itself. The guard's screen of the
// same bytes agrees with the inspection: it refuses every truncation with the same text and
// every file without the ELF magic, gives a reason for each refusal, and stays within its bound
// of work.
//
// Seeds (fuzz/corpus/ElfReaderFuzzer/): tiny64.so, tiny32.so and tiny64-property.so are
// stripped libraries of two metadata notes and one function, built with
//   g++ -m64|-m32 [-fcf-protection=full] -std=c++17 -Os -fPIC -shared -nostdlib
//       -fno-asynchronous-unwind-tables -Wl,-z,noseparate-code -Wl,-z,max-page-size=16
//       -Wl,-z,common-page-size=16 -Wl,-z,norelro [-Wl,--build-id=none]
// (tiny64-property.so has a GNU property note in an 8-aligned note segment); libAlpha.so is
// the stripped fixture plugin of tests/plugins.
#include "FuzzSupport.h"

#include "elf/ElfReader.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

using Plugin::Impl::ElfInspection;
using Plugin::Impl::ElfPlatform;
using Plugin::Impl::ElfScreen;

const ElfPlatform Elf32{1, 3};  // ELFCLASS32, EM_386
const ElfPlatform Elf64{2, 62}; // ELFCLASS64, EM_X86_64

bool decimalGreater(const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a > b;
}

void checkScreen(const ElfInspection& inspection, std::size_t size) {
    const ElfScreen& screen = inspection.screen;
    FUZZ_CHECK(screen.reason.find('\n') == std::string::npos);
    FUZZ_CHECK(screen.steps <= std::uint64_t{size} + 65536);
    const bool truncated = inspection.damage.compare(0, 10, "truncated:") == 0;
    const bool notElf = inspection.damage.compare(0, 15, "not an ELF file") == 0;
    FUZZ_CHECK(truncated == (screen.verdict == ElfScreen::Verdict::Unmappable &&
                             screen.reason.compare(0, 10, "truncated:") == 0));
    if (truncated)
        FUZZ_CHECK(screen.reason == inspection.damage);
    FUZZ_CHECK(notElf == (screen.verdict == ElfScreen::Verdict::NotElf));
    if (screen.verdict != ElfScreen::Verdict::Plausible)
        FUZZ_CHECK(!screen.reason.empty());
}

void checkReport(const ElfInspection& inspection, std::size_t size) {
    checkScreen(inspection, size);
    FUZZ_CHECK(inspection.damage.find('\n') == std::string::npos);
    if (!inspection.damage.empty()) {
        FUZZ_CHECK(inspection.plugins.empty());
        FUZZ_CHECK(!inspection.hasMetadata);
    } else {
        FUZZ_CHECK(inspection.hasMetadata == !inspection.plugins.empty());
    }
    const std::string prefix = "truncated: segment ";
    if (inspection.damage.compare(0, prefix.size(), prefix) != 0)
        return;
    // "truncated: segment N ends at byte X, the file has Y bytes", with X > Y == size.
    const std::string& text = inspection.damage;
    const std::size_t at = text.find(" ends at byte ");
    const std::size_t comma = text.find(", the file has ");
    FUZZ_CHECK(at != std::string::npos && comma != std::string::npos && at < comma);
    const std::string end = text.substr(at + 14, comma - at - 14);
    const std::string has = text.substr(comma + 15);
    FUZZ_CHECK(has == std::to_string(size) + " bytes");
    FUZZ_CHECK(decimalGreater(end, std::to_string(size)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ElfPlatform platform = size > 4 && data[4] == 1 ? Elf32 : Elf64;
    const ElfInspection whole = Plugin::Impl::inspectElfImage(data, size, platform);
    checkReport(whole, size);
    const ElfScreen alone = Plugin::Impl::screenElfImage(data, size, platform);
    FUZZ_CHECK(alone.verdict == whole.screen.verdict && alone.reason == whole.screen.reason &&
               alone.steps == whole.screen.steps);
    // The same input one byte short, which cuts the last loadable segment of many inputs.
    if (size > 0) {
        const ElfInspection cut = Plugin::Impl::inspectElfImage(data, size - 1, platform);
        checkReport(cut, size - 1);
    }
    return 0;
}
