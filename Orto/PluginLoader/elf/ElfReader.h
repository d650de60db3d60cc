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

/// The same inspection of a file's bytes in memory, for the platform given.
PLUGINLOADER_EXPORT ElfInspection inspectElfImage(const void* data, std::size_t size,
                                                  ElfPlatform platform = ElfPlatform::native());

/// The outcome of checkElfSegments.
enum class ElfSegmentStatus {
    Sound,     ///< an ELF shared object of the platform whose loadable segments lie in the file
    Truncated, ///< a loadable segment ends past the end of the file: opening it may end the
               ///< process with SIGBUS inside the dynamic linker
    Unchecked, ///< unreadable, not ELF, or damaged earlier in its headers: the dynamic linker
               ///< refuses such a file with an error of its own
};

/// What checkElfSegments found: for Truncated, the same "truncated: ..." text as
/// inspectElfFile; for Unchecked, why; for Sound, empty.
struct ElfSegmentCheck {
    ElfSegmentStatus status = ElfSegmentStatus::Unchecked;
    std::string message;
};

/// The cheap check for one file before it is opened as a library: reads the ELF header and the
/// program header table only (one open, fstat, two preads and close). Never throws for bad
/// input; std::bad_alloc may pass. Safe to call from any thread.
PLUGINLOADER_EXPORT ElfSegmentCheck checkElfSegments(const std::string& path);

} // namespace Impl
} // namespace Plugin
