// The guard's screen of ELF headers on a real fixture plugin and copies of it damaged here in
// its segments, dynamic section, relocations, symbol versions and version chains.
#include "support/TestSupport.h"

#include "elf/ElfReader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <elf.h>

using Plugin::Impl::ElfScreen;
using Plugin::Impl::inspectElfImage;
using Plugin::Impl::screenElfFile;
using Plugin::Impl::screenElfImage;

namespace {

#if defined(__x86_64__)
using Ehdr = Elf64_Ehdr;
using Phdr = Elf64_Phdr;
using Dyn = Elf64_Dyn;
using Rel = Elf64_Rela;
using Address = Elf64_Addr;
// The tag and `Rel` must change together: DT_RELA tables hold entries with an explicit addend,
// DT_REL tables hold shorter ones without it, so a mismatched pair would read the table at the
// wrong stride.
const std::int64_t RelTag = DT_RELA;
#else
using Ehdr = Elf32_Ehdr;
using Phdr = Elf32_Phdr;
using Dyn = Elf32_Dyn;
using Rel = Elf32_Rel;
using Address = Elf32_Addr;
const std::int64_t RelTag = DT_REL;
#endif

/// A native library image with its headers and dynamic section parsed here, independently of
/// the reader, to change them in place.
class Image {
public:
    // The headers are copied out with memcpy because the string's bytes need not be aligned for
    // them. `bytes` must hold a whole ELF header and its program headers. `segments_` is filled
    // once here, so a later `put` over the program headers would not change how addresses are
    // translated.
    explicit Image(std::string bytes) : bytes_(std::move(bytes)) {
        std::memcpy(&header_, bytes_.data(), sizeof header_);
        for (std::size_t i = 0; i < header_.e_phnum; ++i) {
            Phdr segment;
            std::memcpy(&segment, bytes_.data() + header_.e_phoff + i * sizeof(Phdr),
                        sizeof segment);
            segments_.push_back(segment);
        }
    }
    const std::string& bytes() const { return bytes_; }

    /// The file offset of the byte at `address`.
    std::size_t offsetOf(Address address) const {
        // Compares with p_filesz, not p_memsz, since the zero-filled tail of a segment has no
        // bytes in the file. With p_vaddr 0x2000, p_offset 0x1000 and p_filesz 0x500, address
        // 0x2010 gives 0x1010, while 0x2500 is not matched. Subtracting after the lower-bound
        // check keeps the unsigned difference from wrapping.
        for (const Phdr& s : segments_)
            if (s.p_type == PT_LOAD && address >= s.p_vaddr && address - s.p_vaddr < s.p_filesz)
                return static_cast<std::size_t>(s.p_offset + (address - s.p_vaddr));
        ADD_FAILURE() << "no file bytes at address " << address;
        // ADD_FAILURE marks the test failed but does not stop it, so a value is still needed;
        // offset 0 is the ELF header, not a real answer.
        return 0;
    }
    /// The file offset of the dynamic entry of `tag`.
    std::size_t dynamicEntry(std::int64_t tag) const {
        for (const Phdr& s : segments_)
            if (s.p_type == PT_DYNAMIC)
                for (std::size_t at = s.p_offset; at + sizeof(Dyn) <= s.p_offset + s.p_filesz;
                     at += sizeof(Dyn)) {
                    const Dyn entry = get<Dyn>(at);
                    // The tag is compared before the DT_NULL check, so the terminator itself can
                    // be looked up, and entries after it are not considered.
                    if (entry.d_tag == tag)
                        return at;
                    if (entry.d_tag == DT_NULL)
                        break;
                }
        ADD_FAILURE() << "no dynamic entry of tag " << tag;
        return 0;
    }
    /// The value of the dynamic entry of `tag`.
    Address dynamic(std::int64_t tag) const { return get<Dyn>(dynamicEntry(tag)).d_un.d_val; }

    // Copies instead of casting, so an unaligned offset is fine. Neither this nor `put` checks
    // bounds: the caller must give an offset with a whole T behind it.
    template <typename T> T get(std::size_t offset) const {
        T value;
        std::memcpy(&value, bytes_.data() + offset, sizeof value);
        return value;
    }
    template <typename T> void put(std::size_t offset, T value) {
        std::memcpy(&bytes_[offset], &value, sizeof value);
    }

    /// Visits each needed-versions entry, as the chain links them.
    template <typename F> void eachVersionNeed(F visit) {
        // vn_next counts bytes from the start of the current entry, not from the table. `entry` is
        // a copy taken before the visit, so a visitor may rewrite the entry in the image, its
        // vn_next included, and the walk still follows the original link.
        for (std::size_t at = offsetOf(dynamic(DT_VERNEED));;) {
            const Elf64_Verneed entry = get<Elf64_Verneed>(at);
            visit(at, entry);
            if (entry.vn_next == 0)
                return;
            at += entry.vn_next;
        }
    }

    /// Visits each version definition, as the chain links them.
    template <typename F> void eachVersionDefinition(F visit) {
        // Works as the needed-versions walk does: vd_next is relative to the current definition,
        // and 0 ends the chain.
        for (std::size_t at = offsetOf(dynamic(DT_VERDEF));;) {
            const Elf64_Verdef entry = get<Elf64_Verdef>(at);
            visit(at, entry);
            if (entry.vd_next == 0)
                return;
            at += entry.vd_next;
        }
    }

private:
    std::string bytes_;
    Ehdr header_;
    std::vector<Phdr> segments_;
};

// Reads the plugin again on each call, so damage done to one image does not reach the next.
Image fixture(const char* name) {
    return Image(TestSupport::readFile(TestSupport::fixturePlugin(name)));
}

std::string hex(std::uint64_t value) {
    char text[32];
    // The cast matches %llx whatever type uint64_t is. The text is lower case without padding, as
    // 0x1a40, and takes at most 19 of the 32 bytes with its terminator.
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

ElfScreen screen(const Image& image) {
    return screenElfImage(image.bytes().data(), image.bytes().size());
}

TEST(ElfScreen, ASoundPluginPassesAndTheInspectionSeesTheSameScreen) {
    const Image image = fixture("libAlpha.so");
    const ElfScreen found = screen(image);
    EXPECT_EQ(found.verdict, ElfScreen::Verdict::Plausible);
    EXPECT_EQ(found.reason, "");
    // Without this, the step comparisons below would also hold if nothing were counted at all.
    EXPECT_GT(found.steps, 0u);
    const ElfScreen file = screenElfFile(TestSupport::fixturePlugin("libAlpha.so"));
    EXPECT_EQ(file.verdict, found.verdict);
    EXPECT_EQ(file.steps, found.steps);
    EXPECT_EQ(inspectElfImage(image.bytes().data(), image.bytes().size()).screen.steps,
              found.steps);
}

TEST(ElfScreen, WhatTheDynamicLinkerWouldFollowOutsideTheImageIsRefusedWithTheNumbers) {
    struct Damage {
        const char* what;
        /// Damages `image`; returns the reason's expected beginning.
        std::string (*apply)(Image& image);
    };
    const Damage damages[] = {
        {"the string table outside the image",
         [](Image& image) {
             const std::size_t entry = image.dynamicEntry(DT_STRTAB);
             Dyn dyn = image.get<Dyn>(entry);
             // Moves the table 256 MiB up and leaves the rest of the entry alone. The expected
             // text stops before the address, which depends on how the fixture was linked.
             dyn.d_un.d_ptr += 0x10000000;
             image.put(entry, dyn);
             return std::string("its dynamic section points to ");
         }},
        {"a relocation that writes outside the image",
         [](Image& image) {
             const std::size_t table = image.offsetOf(image.dynamic(RelTag));
             Rel relocation = image.get<Rel>(table);
             // The value fits a 32-bit address too, so the same row and message serve both ELF
             // classes.
             relocation.r_offset = 0xfff00000u;
             image.put(table, relocation);
             return "relocation 0 of the table at " + hex(image.dynamic(RelTag)) +
                    " writes at 0xfff00000, outside the library's image";
         }},
        {"a symbol version that names no version",
         [](Image& image) {
             // Version entries are two bytes each, so +2 skips symbol 0 and reaches symbol 1.
             // 0x7ffe is 32766 and leaves the top bit, the hidden flag, clear.
             image.put<std::uint16_t>(image.offsetOf(image.dynamic(DT_VERSYM)) + 2, 0x7ffe);
             return std::string("symbol 1 has version 32766, which the library neither defines "
                                "nor needs");
         }},
        {"a needed version's name past the string table",
         [](Image& image) {
             image.eachVersionNeed([&image](std::size_t at, const Elf64_Verneed& entry) {
                 Elf64_Vernaux aux = image.get<Elf64_Vernaux>(at + entry.vn_aux);
                 // vna_name is an offset into the string table; 0x7fffffff is the 2147483647 in
                 // the expected reason.
                 aux.vna_name = 0x7fffffff;
                 image.put(at + entry.vn_aux, aux);
             });
             return std::string("its version needs name string 2147483647, past the end of its "
                                "string table");
         }},
        {"a needed-versions chain that runs off the image",
         [](Image& image) {
             image.eachVersionNeed([&image](std::size_t at, const Elf64_Verneed& entry) {
                 // Only the last entry has a zero link, so the earlier part of the chain stays
                 // intact and the screen must follow it to the end before leaving the image.
                 if (entry.vn_next == 0) {
                     Elf64_Verneed last = entry;
                     last.vn_next = 0x7ffffff0;
                     image.put(at, last);
                 }
             });
             return std::string("its version needs reach 0x");
         }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        Image image = fixture("libAlpha.so");
        const std::string expected = damage.apply(image);
        const ElfScreen found = screen(image);
        EXPECT_EQ(found.verdict, ElfScreen::Verdict::Unmappable);
        // rfind with position 0 can match only at the start, so this is a prefix test; the rest of
        // the reason may vary.
        EXPECT_EQ(found.reason.rfind(expected, 0), 0u) << found.reason;
    }
}

TEST(ElfScreen, VersionChainsAreWalkedToTheirZeroLinksWhateverTheCountsSay) {
    // The dynamic linker follows vn_next and vna_next to 0 and never reads the counts, so
    // counts of 65,535 load as the honest ones do and cost the screen nothing more.
    const Image sound = fixture("libAlpha.so");
    // A separate copy of the bytes, which leaves `sound` as the baseline for the comparisons
    // below.
    Image crafted = sound;
    int entries = 0;
    crafted.eachVersionNeed([&crafted, &entries](std::size_t at, const Elf64_Verneed& entry) {
        Elf64_Verneed counted = entry;
        counted.vn_cnt = 0xffff;
        crafted.put(at, counted);
        ++entries;
    });
    // An empty walk would leave the image untouched and let the test pass without testing
    // anything; the next check confirms that the bytes did change.
    ASSERT_GT(entries, 0);
    ASSERT_NE(crafted.bytes(), sound.bytes());
    const ElfScreen found = screen(crafted);
    EXPECT_EQ(found.verdict, ElfScreen::Verdict::Plausible) << found.reason;
    EXPECT_EQ(found.reason, "");
    // Equal steps show that the inflated counts add no work, which the verdict alone could not.
    EXPECT_EQ(found.steps, screen(sound).steps);
    EXPECT_LE(found.steps, crafted.bytes().size() + 65536);
}

TEST(ElfScreen, OnlyTheNameTheLinkerReadsOfEachVersionDefinitionCounts) {
    // The linker reads the first auxiliary of each definition, the version's own name; the
    // later ones (the versions it inherits from) are never looked at, so a bad name there
    // loads and must not be refused.
    struct Case {
        const char* what;
        bool first;
        ElfScreen::Verdict verdict;
    };
    const Case cases[] = {
        {"a later auxiliary names a string past the table", false, ElfScreen::Verdict::Plausible},
        {"the first auxiliary names a string past the table", true, ElfScreen::Verdict::Unmappable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image image = fixture("predict/new/libPredictVersioned.so");
        int changed = 0;
        image.eachVersionDefinition([&](std::size_t at, const Elf64_Verdef& entry) {
            // A definition with a single auxiliary has no later one to damage. Its vda_next is 0,
            // so the step below would land on the first auxiliary again.
            if (entry.vd_cnt < 2)
                return;
            std::size_t auxAt = at + entry.vd_aux;
            // vda_next is relative to the auxiliary that holds it, so this reaches the second one.
            if (!c.first)
                auxAt += image.get<Elf64_Verdaux>(auxAt).vda_next;
            Elf64_Verdaux aux = image.get<Elf64_Verdaux>(auxAt);
            aux.vda_name = 0x7fffffff;
            image.put(auxAt, aux);
            ++changed;
        });
        ASSERT_GT(changed, 0);
        const ElfScreen found = screen(image);
        EXPECT_EQ(found.verdict, c.verdict) << found.reason;
        if (!c.first) {
            // Checks the expectation against the real dynamic linker: the image the screen let
            // through must load as well. It is written out first because dlopen takes a path.
            const TestSupport::TempDir dir("verdef");
            const std::string path = dir.write("libPredictVersioned.so", image.bytes());
            void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            EXPECT_NE(handle, nullptr) << dlerror();
        }
    }
}

} // namespace
