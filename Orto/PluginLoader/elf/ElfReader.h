// Reads a plugin library's ELF headers and metadata notes without opening it as a library:
// no code of the file runs, and every offset and size is checked against the file first.
#pragma once

#include <Orto/PluginLoader/Export.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Plugin {
namespace Impl {

/// The five texts of one registration made with PLUGINLOADER_PLUGIN, as its metadata note
/// holds them (docs/metadata.md).
struct ElfPluginRecord {
    std::string key;
    std::string name;
    std::string group;
    std::string provides;
    std::string requires_;

    friend bool operator==(const ElfPluginRecord& a, const ElfPluginRecord& b) {
        return a.key == b.key && a.name == b.name && a.group == b.group &&
               a.provides == b.provides && a.requires_ == b.requires_;
    }
    friend bool operator!=(const ElfPluginRecord& a, const ElfPluginRecord& b) { return !(a == b); }
};

/// What the headers show about opening a file, before anything of it is mapped: the guard's
/// screen. The dynamic linker checks that the ELF and program headers fit in the file but
/// trusts the rest, so a file may show in its headers that opening it would fault or write
/// outside its own mapping; whether it does depends on the address layout, so no trial open
/// could prove it harmless.
struct ElfScreen {
    enum class Verdict {
        /// Not an ELF file at all: the dynamic linker refuses it before running anything.
        NotElf,
        /// The headers show a fault to come; `reason` says which.
        Unmappable,
        /// Nothing in the headers speaks against it, they could not be read, or the dynamic
        /// linker refuses them with an error of its own: left to a trial open.
        Plausible,
    };
    Verdict verdict = Verdict::Plausible;
    /// NotElf: "not an ELF file". Unmappable: why, with the numbers ("truncated: segment 2
    /// ends at byte 14096, the file has 9000 bytes", "relocation 7 of the table at 0x4a8 writes
    /// at 0x7fff0000, outside the library's image"). Plausible: empty, or why the screen
    /// stopped before its end.
    std::string reason;
    /// Table entries examined: at most the file's size in bytes plus 65,536, so that a crafted
    /// file costs no more than an honest one of its size.
    std::uint64_t steps = 0;
};

/// What inspecting one file found.
struct ElfInspection {
    /// Why the file is not a sound shared object of the platform, or why it could not be read,
    /// as one line with the numbers that show it; empty when the file is sound.
    std::string damage;
    /// The records of the file's metadata notes in the order of their registrations when the
    /// library is opened (docs/metadata.md); empty when `damage` is set.
    std::vector<ElfPluginRecord> plugins;
    /// Whether the file holds at least one metadata note. A sound file without one registers
    /// at run time only, if at all.
    bool hasMetadata = false;
    /// Whether the file carries the mark of a registration made outside PLUGINLOADER_PLUGIN
    /// (PluginRegistration.h), whose texts no note holds; false when `damage` is set.
    bool registersByName = false;
    /// What the guard's screen finds in the same headers (screenElfFile).
    ElfScreen screen;
};

/// The ELF class and machine that a file must have to be loadable.
struct ElfPlatform {
    unsigned char elfClass;                          ///< ELFCLASS32 or ELFCLASS64
    std::uint16_t machine;                           ///< EM_386, EM_X86_64, ...
    PLUGINLOADER_EXPORT static ElfPlatform native(); ///< this build's: ELF64 x86-64, or ELF32 i386
};

/// Inspects the file at `path`: reads it with open, fstat and pread only, never maps or runs
/// it. In this order, the first fault found becomes `damage`: the file cannot be opened or
/// read (with the errno text) or is not a regular file; not an ELF file; wrong class, data
/// encoding, version or machine for the platform; not a shared object; a program header table
/// outside the file; a loadable segment that ends past the end of the file ("truncated:
/// segment N ends at byte X, the file has Y bytes", N being the program header's index); no
/// executable loadable segment with bytes in the file (a debug-symbols file, for example); a
/// note segment outside the file or a malformed note. Otherwise the metadata notes' records.
/// Never throws for bad input; std::bad_alloc may pass. Safe to call from any thread.
PLUGINLOADER_EXPORT ElfInspection inspectElfFile(const std::string& path);

/// inspectElfFile without the guard's screen (`screen` is left empty): the headers and the
/// metadata notes only, for a load that reads the notes of every file of a directory.
PLUGINLOADER_EXPORT ElfInspection readElfMetadata(const std::string& path);

/// The same inspection of a file's bytes in memory, for the platform given.
PLUGINLOADER_EXPORT ElfInspection inspectElfImage(const void* data, std::size_t size,
                                                  ElfPlatform platform = ElfPlatform::native());

/// inspectElfImage without the guard's screen, as readElfMetadata is inspectElfFile without it.
PLUGINLOADER_EXPORT ElfInspection readElfMetadataImage(
    const void* data, std::size_t size, ElfPlatform platform = ElfPlatform::native());

/// The guard's screen of the file at `path`: the ELF and program headers, then the dynamic
/// section and what it points at (relocations, symbols, version chains, hash tables), walked
/// as the dynamic linker walks them, read with one open, one fstat and a few preads, never
/// mapped or run. A truncation is Unmappable with inspectElfFile's "truncated: ..." text.
/// Never throws for bad input; std::bad_alloc may pass. Safe to call from any thread.
PLUGINLOADER_EXPORT ElfScreen screenElfFile(const std::string& path);

/// The same screen of a file's bytes in memory, for the platform given.
PLUGINLOADER_EXPORT ElfScreen screenElfImage(const void* data, std::size_t size,
                                             ElfPlatform platform = ElfPlatform::native());

} // namespace Impl
} // namespace Plugin
