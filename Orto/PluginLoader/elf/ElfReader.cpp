// The bounds-checked ELF reader: headers, loadable segments and metadata notes of a file that
// is read, never loaded.
#include "elf/ElfReader.h"

#include "elf/ElfBytes.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <elf.h>

namespace Plugin {
namespace Impl {

namespace {

using Elf::ByteSource;
using Elf::decimalSum;
using Elf::fits;
using Elf::Headers;
using Elf::Segment;

// The metadata note's owner, type and record versions; PluginRegistration.h writes them.
constexpr char NoteOwner[] = "PluginLoader";
constexpr std::uint32_t NoteType = 1;
// A note whose presence alone counts; its description is not parsed.
constexpr std::uint32_t MarkType = 3;
constexpr std::uint32_t UnplacedVersion = 1;
constexpr std::uint32_t PlacedVersion = 2;
// Three 32-bit numbers: the size of the name, the size of the description and the type.
constexpr std::size_t NoteHeaderSize = 12;

// Built byte by byte, so `bytes` needs no alignment, but the caller must have checked that four
// are there. The bytes 01 02 00 00 give 513. Each is widened before its shift, which keeps a high
// top byte out of the sign bit of an int.
std::uint32_t number(const unsigned char* bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

/// Where a record's registration stands: version 2 records name their unit and their rank in
/// it, version 1 records stand where they lie.
struct Placement {
    // While this is false, `unit` and `position` mean nothing, and the record keeps its place in
    // the file.
    bool placed = false;
    std::uint32_t unit = 0;
    std::uint32_t position = 0;
};

/// Parses one metadata record; on failure returns false with `what` set.
bool parseRecord(const unsigned char* record, std::size_t size, ElfPluginRecord& out,
                 Placement& placement, std::string& what) {
    if (size < 4) {
        what = "the record has " + std::to_string(size) + " bytes, too few for its version";
        return false;
    }
    const std::uint32_t version = number(record);
    if (version != UnplacedVersion && version != PlacedVersion) {
        what = "unknown record version " + std::to_string(version) + ", expected 1 or 2";
        return false;
    }
    // The next byte to parse. It never passes `size`, so `size - at` below cannot wrap.
    std::size_t at = 4;
    if (version == PlacedVersion) {
        if (size < 12) {
            what = "the record has " + std::to_string(size) +
                   " bytes, too few for its version, unit and position";
            return false;
        }
        placement.placed = true;
        placement.unit = number(record + 4);
        placement.position = number(record + 8);
        at = 12;
    }
    static const char* const fieldNames[] = {"key", "name", "group", "provides", "requires"};
    // Matched with `fieldNames` by index and filled in the order in which the record stores its
    // texts; both arrays must change together.
    std::string* const fields[] = {&out.key, &out.name, &out.group, &out.provides, &out.requires_};
    for (std::size_t f = 0; f < 5; ++f) {
        // A text only where a message needs it.
        const auto field = [f] { return std::string(fieldNames[f]); };
        if (size - at < 4) {
            what = "the record ends at byte " + std::to_string(size) +
                   " before the length of the " + field() + " at byte " + std::to_string(at);
            return false;
        }
        const std::uint32_t length = number(record + at);
        at += 4;
        // Equality is refused too, because a NUL must follow the text: with 5 bytes left, a length
        // of 4 fits and 5 does not. Comparing with the remainder avoids a sum that could overflow.
        if (length >= size - at) {
            what = "the " + field() + " (" + std::to_string(length) + " bytes and a NUL at byte " +
                   std::to_string(at) + ") runs past the end of the record at byte " +
                   std::to_string(size);
            return false;
        }
        const unsigned char* text = record + at;
        // A text with a NUL inside would look shorter to code that reads it as a C string. An
        // empty text passes, as no bytes are searched.
        if (const void* nul = std::memchr(text, 0, length)) {
            what = "the " + field() + " holds a NUL at byte " +
                   std::to_string(at + static_cast<std::size_t>(
                                           static_cast<const unsigned char*>(nul) - text)) +
                   " of the record";
            return false;
        }
        if (text[length] != 0) {
            what = "the " + field() + " is not followed by a NUL at byte " +
                   std::to_string(at + length) + " of the record";
            return false;
        }
        fields[f]->assign(reinterpret_cast<const char*>(text), length);
        // Steps over the text and its NUL. With its length, "ab" takes 4 + 2 + 1 = 7 bytes.
        at += std::size_t{length} + 1;
    }
    // The five texts must use up the record exactly. On this failure `out` is already filled, so
    // the caller must drop it.
    if (at != size) {
        what = "the record has " + std::to_string(size - at) + " bytes after the requires";
        return false;
    }
    return true;
}

// `align` must not be 0. With 4, 25 becomes 28 and 28 stays 28.
std::uint64_t alignUp(std::uint64_t value, std::uint64_t align) {
    return (value + align - 1) / align * align;
}

/// Walks the notes of one note segment (bytes at file offset `base`); notes that begin before
/// `consumed` were already read from an overlapping segment.
bool readNotes(const unsigned char* bytes, std::uint64_t size, std::uint64_t base,
               std::size_t index, std::uint64_t align, std::uint64_t& consumed,
               ElfInspection& inspection, std::vector<Placement>& placements) {
    // Counts from the start of the segment; `base + at` is the place in the file, used in messages
    // and against `consumed`.
    std::uint64_t at = 0;
    while (at < size) {
        // Captures by reference, so it gives the position at the time of the call and costs
        // nothing for a sound note.
        const auto where = [&] {
            return " at byte " + std::to_string(base + at) + " (segment " + std::to_string(index) +
                   ")";
        };
        if (size - at < NoteHeaderSize) {
            inspection.damage = "malformed note" + where() + ": " + std::to_string(size - at) +
                                " bytes are left in the segment, a note header needs 12";
            return false;
        }
        const std::uint64_t nameSize = number(bytes + at);
        const std::uint64_t descSize = number(bytes + at + 4);
        const std::uint32_t type = number(bytes + at + 8);
        // The 32-bit sizes cannot overflow these 64-bit sums.
        const std::uint64_t nameAt = at + NoteHeaderSize;
        // The description starts at the next aligned place after the name. For a first note by our
        // owner, the 13-byte name lies at 12 to 25, so the description begins at 28 with alignment
        // 4 and at 32 with alignment 8.
        const std::uint64_t descAt = alignUp(nameAt + nameSize, align);
        if (nameAt + nameSize > size || descAt + descSize > size) {
            inspection.damage = "malformed note" + where() + ": its name (" +
                                std::to_string(nameSize) + " bytes) and description (" +
                                std::to_string(descSize) + " bytes) run past the end of the " +
                                "segment at byte " + std::to_string(base + size);
            return false;
        }
        // The size counts the closing NUL, so the name must be stored with it. Comparing sizes
        // first keeps memcmp within the name that was just checked.
        const bool ours = nameSize == sizeof NoteOwner &&
                          std::memcmp(bytes + nameAt, NoteOwner, sizeof NoteOwner) == 0;
        // A mark of any version: its description is for later versions to use.
        if (ours && type == MarkType)
            inspection.registersByName = true;
        // If one segment covers bytes 1000 to 1200 and the next 1100 to 1300, a note at 1150 is
        // not recorded again, while one at 1200 is. Skipped notes are still walked and
        // bounds-checked, as the walk needs their sizes to find the next.
        if (ours && type == NoteType && base + at >= consumed) {
            ElfPluginRecord record;
            Placement placement;
            std::string what;
            if (!parseRecord(bytes + descAt, static_cast<std::size_t>(descSize), record, placement,
                             what)) {
                inspection.damage = "malformed metadata note" + where() + ": " + what;
                return false;
            }
            // The two vectors grow together: orderByRegistration uses one index for both.
            inspection.plugins.push_back(std::move(record));
            placements.push_back(placement);
        }
        // The last note of a segment may lack its padding.
        at = std::min(alignUp(descAt + descSize, align), size);
    }
    // The maximum, because a segment that lies inside an earlier one must not move the mark back.
    consumed = std::max(consumed, base + size);
    return true;
}

/// Puts the records in the order of their registrations. A unit's notes lie together, in the
/// order its compiler chose, and the units follow the link order, which is also the order of
/// their static initialisation; so each run of records of one unit is sorted by position.
void orderByRegistration(std::vector<ElfPluginRecord>& records,
                         const std::vector<Placement>& placements) {
    if (records.size() < 2)
        return;
    // Sorts indices instead of records, so that records and placements stay matched while the
    // order is worked out.
    std::vector<std::size_t> order(records.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    for (std::size_t begin = 0; begin < order.size();) {
        std::size_t end = begin + 1;
        // Extends the run over neighbours of the same unit; an unplaced record is a run of its
        // own. Units 7, 7, 9 with positions 1, 0, 0 make two runs and give the order 1, 0, 2.
        // Records of one unit with another between them are not brought together.
        if (placements[begin].placed)
            while (end < order.size() && placements[end].placed &&
                   placements[end].unit == placements[begin].unit)
                ++end;
        // Stable, so records with equal positions keep their order in the file.
        std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(begin),
                         order.begin() + static_cast<std::ptrdiff_t>(end),
                         [&placements](std::size_t a, std::size_t b) {
                             return placements[a].position < placements[b].position;
                         });
        begin = end;
    }
    std::vector<ElfPluginRecord> sorted;
    // Each index occurs once in `order`, so no record is moved from twice.
    sorted.reserve(records.size());
    for (const std::size_t i : order)
        sorted.push_back(std::move(records[i]));
    records = std::move(sorted);
}

// The common path of all entry points: headers, the optional screen, the search for code, then the
// notes in file order. The first damage found ends it, and `plugins` is then empty. Records are
// gathered over all note segments before they are ordered, since a unit's run may cross from one
// segment into the next.
ElfInspection inspect(ByteSource& source, ElfPlatform platform, bool screened = true) {
    ElfInspection inspection;
    Headers headers = Elf::readHeaders(source, platform);
    // The same headers, read once, tell what the guard would refuse.
    if (screened)
        inspection.screen = Elf::screen(source, headers, platform);
    // Tested after the screen, which takes damaged headers too and must see `damage` before it is
    // moved out.
    if (!headers.damage.empty()) {
        inspection.damage = std::move(headers.damage);
        return inspection;
    }
    const std::vector<Segment>& segments = headers.segments;
    std::size_t loadable = 0;
    std::size_t executable = 0;
    bool code = false;
    for (const Segment& segment : segments) {
        if (segment.type != PT_LOAD)
            continue;
        ++loadable;
        // An executable segment counts as code only with bytes in the file; one with memory alone
        // raises the count in the message but does not pass.
        if (segment.flags & PF_X) {
            ++executable;
            code = code || segment.fileSize > 0;
        }
    }
    if (!code) {
        inspection.damage =
            "no executable loadable segment with data: " + std::to_string(loadable) +
            " loadable segments, " + std::to_string(executable) +
            " executable, none with bytes in the file";
        return inspection;
    }

    // Holds indices into `segments`, so that messages still give a segment's number in the program
    // header table after the sort.
    std::vector<std::size_t> notes;
    for (std::size_t i = 0; i < segments.size(); ++i)
        if (segments[i].type == PT_NOTE)
            notes.push_back(i);
    // `consumed` is a single mark that only moves forward, so the segments must come by rising
    // offset; otherwise notes of an earlier one would be taken as already read.
    if (notes.size() > 1)
        std::stable_sort(notes.begin(), notes.end(), [&segments](std::size_t a, std::size_t b) {
            return segments[a].offset < segments[b].offset;
        });
    std::uint64_t consumed = 0;
    std::vector<Placement> placements;
    for (const std::size_t i : notes) {
        const Segment& segment = segments[i];
        // The header pass checked only loadable segments, so the range of a note segment must be
        // proved here before the view.
        if (!fits(segment.offset, segment.fileSize, source.size())) {
            inspection.damage = "note segment " + std::to_string(i) + " ends at byte " +
                                decimalSum(segment.offset, segment.fileSize) + ", the file has " +
                                std::to_string(source.size()) + " bytes";
            inspection.plugins.clear();
            return inspection;
        }
        // Keeps the cast to size_t below from cutting the size on a 32-bit build and leaves the
        // offset sums in readNotes far from overflow.
        if (segment.fileSize > std::numeric_limits<std::size_t>::max() / 2) {
            inspection.damage = "note segment " + std::to_string(i) +
                                " is too large to read: " + std::to_string(segment.fileSize) +
                                " bytes";
            inspection.plugins.clear();
            return inspection;
        }
        const unsigned char* bytes = source.view(
            segment.offset, static_cast<std::size_t>(segment.fileSize), inspection.damage);
        // Alignment 8 is kept and any other value, 0 and 1 included, is read as 4, so alignUp
        // never divides by zero. When the view fails, it has already set `damage`.
        if (!bytes || !readNotes(bytes, segment.fileSize, segment.offset, i,
                                 segment.align == 8 ? 8 : 4, consumed, inspection, placements)) {
            inspection.plugins.clear();
            inspection.registersByName = false;
            return inspection;
        }
    }
    orderByRegistration(inspection.plugins, placements);
    // A mark note alone does not count as metadata; at least one record is needed.
    inspection.hasMetadata = !inspection.plugins.empty();
    return inspection;
}

} // namespace

// Fixed when this code is built: a 32-bit build expects 32-bit libraries even on a 64-bit system.
ElfPlatform ElfPlatform::native() {
#if defined(__x86_64__)
    return ElfPlatform{ELFCLASS64, EM_X86_64};
#elif defined(__i386__)
    return ElfPlatform{ELFCLASS32, EM_386};
#else
#error "ElfPlatform::native: only x86-64 and i386 are supported"
#endif
}

namespace {

// `error` is tested first, because a source that failed to open has size 0 and would be reported
// as no ELF file, hiding the real reason. The screen is not run in that case. The source may go at
// return, as the records hold copies of their texts.
ElfInspection inspectFile(const std::string& path, bool screened) {
    std::string error;
    Elf::FileSource source(path, error);
    ElfInspection inspection;
    if (!error.empty()) {
        inspection.damage = std::move(error);
        return inspection;
    }
    return inspect(source, ElfPlatform::native(), screened);
}

} // namespace

ElfInspection inspectElfFile(const std::string& path) {
    return inspectFile(path, true);
}

// Same reading and damage messages as inspectElfFile, but the screen does not run, so `screen` in
// the result keeps its initial value.
ElfInspection readElfMetadata(const std::string& path) {
    return inspectFile(path, false);
}

// Reads `data` in place, so the buffer must stay unchanged during the call. The platform is the
// caller's choice, so a 64-bit build can inspect an i386 image.
ElfInspection inspectElfImage(const void* data, std::size_t size, ElfPlatform platform) {
    Elf::MemorySource source(data, size);
    return inspect(source, platform);
}

ElfInspection readElfMetadataImage(const void* data, std::size_t size, ElfPlatform platform) {
    Elf::MemorySource source(data, size);
    return inspect(source, platform, false);
}

} // namespace Impl
} // namespace Plugin
