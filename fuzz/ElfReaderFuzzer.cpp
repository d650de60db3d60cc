// Fuzzes the ELF reader on bytes in memory, for the platform that the input's class byte names
// (so both the ELF32 and the ELF64 paths run): it never reads outside the input (the
// sanitizers watch), a damaged input has no records, every report is one line, and a
// truncation names an end past the input's size and that size itself.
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

const ElfPlatform Elf32{1, 3};  // ELFCLASS32, EM_386
const ElfPlatform Elf64{2, 62}; // ELFCLASS64, EM_X86_64

bool decimalGreater(const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a > b;
}

void checkReport(const ElfInspection& inspection, std::size_t size) {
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
    // The same input one byte short, which cuts the last loadable segment of many inputs.
    if (size > 0) {
        const ElfInspection cut = Plugin::Impl::inspectElfImage(data, size - 1, platform);
        checkReport(cut, size - 1);
    }
    return 0;
}
