// The ELF reader on real fixture plugins, their stripped and debug-only copies, and damaged
// copies made here: truncations at every offset, changed header bytes and broken notes.
#include "support/LoaderFixture.h"
#include "support/TestSupport.h"

#include "elf/DynamicSymbols.h"
#include "elf/ElfReader.h"
#include <Orto/PluginLoader/LoadObserver.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <elf.h>
#include <sys/stat.h>

using Plugin::Impl::DynamicSymbols;
using Plugin::Impl::ElfInspection;
using Plugin::Impl::ElfPlatform;
using Plugin::Impl::ElfPluginRecord;
using Plugin::Impl::ElfScreen;
using Plugin::Impl::inspectElfFile;
using Plugin::Impl::inspectElfImage;
using Plugin::Impl::readDynamicSymbols;
using Plugin::Impl::screenElfFile;
using ::testing::IsEmpty;

namespace {

#if defined(__x86_64__)
using Ehdr = Elf64_Ehdr;
using Phdr = Elf64_Phdr;
using Shdr = Elf64_Shdr;
// The platform that this build does not run on, passed to the reader to have it judge files by the
// other word size. The texts beside it are the exact words that the wrong-class and wrong-machine
// messages must contain, so the two branches mirror each other.
const ElfPlatform OtherPlatform{ELFCLASS32, EM_386};
const char* const NativeClass = "ELFCLASS64 (2)";
const char* const OtherClass = "ELFCLASS32 (1)";
const char* const NativeMachine = "62 (EM_X86_64)";
#else
using Ehdr = Elf32_Ehdr;
using Phdr = Elf32_Phdr;
using Shdr = Elf32_Shdr;
const ElfPlatform OtherPlatform{ELFCLASS64, EM_X86_64};
const char* const NativeClass = "ELFCLASS32 (1)";
const char* const OtherClass = "ELFCLASS64 (2)";
const char* const NativeMachine = "3 (EM_386)";
#endif

std::string fixture(const std::string& name) {
    return TestSupport::fixturePlugin(name);
}
// Files derived from the fixture plugins, such as the stripped, debug-only and other-word-size
// copies. Some exist only if the build had the tool for them, hence the HAVE_ conditions around
// their uses.
std::string elfFixture(const std::string& name) {
    return std::string(ELF_FIXTURE_DIR) + "/" + name;
}

// `size` may be smaller than the image, which presents a truncated file to the reader without
// copying the bytes.
ElfInspection inspect(const std::string& image, std::size_t size) {
    return inspectElfImage(image.data(), size);
}
ElfInspection inspect(const std::string& image) {
    return inspect(image, image.size());
}

ElfPluginRecord record(const char* key, const char* name, const char* group, const char* provides,
                       const char* requires_) {
    return ElfPluginRecord{key, name, group, provides, requires_};
}

// Puts a record on one line, so that a failed comparison prints readable text. An empty field
// still keeps its separators: a plugin with just a key and a name shows as "test|lone|||".
// RegistrationLog builds the same form, and the two must stay alike because their results are
// compared.
std::string show(const ElfPluginRecord& r) {
    return r.key + "|" + r.name + "|" + r.group + "|" + r.provides + "|" + r.requires_;
}

// Keeps the order of the records, so comparing two results also compares the order of
// registration.
std::vector<std::string> shown(const std::vector<ElfPluginRecord>& records) {
    std::vector<std::string> out;
    for (const ElfPluginRecord& r : records)
        out.push_back(show(r));
    return out;
}

// 72 words of three characters with single blanks between them, 287 characters in all. That is
// more than one byte can count, so a reader that took just the low byte of the length would fail
// here.
const char* const LongProvides =
    "f00 f01 f02 f03 f04 f05 f06 f07 f08 f09 f10 f11 f12 f13 f14 f15 f16 f17 "
    "f18 f19 f20 f21 f22 f23 f24 f25 f26 f27 f28 f29 f30 f31 f32 f33 f34 f35 "
    "f36 f37 f38 f39 f40 f41 f42 f43 f44 f45 f46 f47 f48 f49 f50 f51 f52 f53 "
    "f54 f55 f56 f57 f58 f59 f60 f61 f62 f63 f64 f65 f66 f67 f68 f69 f70 f71";

// What tests/plugins/MetadataPlugin*.cpp register, the first unit's before the second's.
std::vector<ElfPluginRecord> firstUnitRecords() {
    // The records must come back byte for byte: empty fields, tabs, doubled blanks and two-byte
    // UTF-8 characters are kept, not trimmed or split. One record lies under another key, which
    // the reader lists in its place among the rest.
    return {record("meta", "first", "core", "a b", ""),
            record("meta", "second", "", "", "a"),
            record("meta", "tabs\tand blanks", "grp", "x\ty  z", "a b"),
            record("other", "elsewhere", "g", "", ""),
            record("meta", "utf8-\xc3\xa9t\xc3\xa9", "core", "", ""),
            record("meta", "joined-name", "core", "", ""),
            record("meta", "long", "core", LongProvides, ""),
            record("meta", "cut", "core", "", "")};
}
std::vector<ElfPluginRecord> secondUnitRecords() {
    return {record("meta", "more-one", "core", "", "a b"),
            record("meta", "more-two", "extra", "m", "")};
}

/// The headers of a native file, parsed here independently of the reader.
struct Layout {
    // Kept as a copy of the original's values. Tests that change an image go on using them to find
    // offsets and to work out the expected numbers.
    Ehdr header;
    std::vector<Phdr> segments;
};

// Does no range checks, so the image must hold its full header and program header table; pass the
// sound original, not a cut copy. The bytes are copied out because a string's data need not be
// aligned for these structs. With the table at byte 64 and entries of 56 bytes, entry 2 is read
// from byte 176.
Layout layoutOf(const std::string& image) {
    Layout layout;
    std::memcpy(&layout.header, image.data(), sizeof layout.header);
    for (std::size_t i = 0; i < layout.header.e_phnum; ++i) {
        Phdr segment;
        std::memcpy(&segment, image.data() + layout.header.e_phoff + i * sizeof(Phdr),
                    sizeof segment);
        layout.segments.push_back(segment);
    }
    return layout;
}

// Overwrites as many bytes as T has, in the machine's byte order, and the whole value must fit
// inside the image. Where the value is a plain int constant the caller has to name T, or four
// bytes would be written over a two-byte header field and its neighbour.
template <typename T> void put(std::string& image, std::size_t offset, T value) {
    std::memcpy(&image[offset], &value, sizeof value);
}

// The place of an entry in the file. Adding offsetof of a Phdr member gives the place of that
// field, which is how the damage cases aim their changes.
std::size_t phdrOffset(const Layout& layout, std::size_t index) {
    return static_cast<std::size_t>(layout.header.e_phoff) + index * sizeof(Phdr);
}

// `flags` lists bits that must be set, others may be set too: asking for PF_X (1) accepts flags 5
// and refuses 4, and the default 0 accepts any flags. If nothing matches, the test is marked as
// failed but runs on with index 0.
std::size_t firstSegment(const Layout& layout, std::uint32_t type, std::uint32_t flags = 0) {
    for (std::size_t i = 0; i < layout.segments.size(); ++i)
        if (layout.segments[i].p_type == type && (layout.segments[i].p_flags & flags) == flags)
            return i;
    ADD_FAILURE() << "no segment of type " << type;
    return 0;
}

/// The file offset of the first metadata note's header.
std::size_t firstMetadataNote(const std::string& image) {
    // The first word of the note header is the length of the owner's name: 12 letters and the NUL
    // make 13, stored little-endian. The lengths are passed to both strings because they contain
    // NULs, at which a plain literal would end.
    const std::string owner("\x0d\0\0\0", 4);
    const std::string name("PluginLoader\0\0\0\0", 16);
    // The name may also occur in the file outside a note. It counts only if the length 13 stands
    // 12 bytes before it, where the header's three words (name size, description size, type)
    // begin. The test for 12 comes first, so that the subtraction cannot go below zero.
    for (std::size_t at = image.find(name); at != std::string::npos; at = image.find(name, at + 1))
        if (at >= 12 && image.compare(at - 12, 4, owner) == 0)
            return at - 12;
    ADD_FAILURE() << "no metadata note";
    return 0;
}

/// The index of the note segment that holds the byte at `offset`.
std::size_t noteSegmentAt(const Layout& layout, std::size_t offset) {
    for (std::size_t i = 0; i < layout.segments.size(); ++i) {
        const Phdr& s = layout.segments[i];
        // The end is exclusive: a segment at byte 512 with 64 bytes holds bytes 512 to 575, and
        // 576 belongs to whatever follows.
        if (s.p_type == PT_NOTE && s.p_offset <= offset && offset < s.p_offset + s.p_filesz)
            return i;
    }
    ADD_FAILURE() << "no note segment holds byte " << offset;
    return 0;
}

// Counterpart of put for four bytes. The caller makes sure that they lie inside the image.
std::uint32_t get32(const std::string& image, std::size_t offset) {
    std::uint32_t value;
    std::memcpy(&value, image.data() + offset, sizeof value);
    return value;
}

/// One metadata note for the note table: a record of `version` (2 holds `unit` and
/// `position`) registering `name` under the key "test".
struct NoteSpec {
    std::uint32_t version;
    std::uint32_t unit;
    std::uint32_t position;
    std::string name;
};

// Four bytes in the machine's own order, the form of the numbers in a note's header and record.
std::string number32(std::uint32_t value) {
    std::string bytes(4, '\0');
    put(bytes, 0, value);
    return bytes;
}

// Builds the note in the layout that the reader expects. For version 2 and the name "a" the record
// has 12 bytes of numbers, 9 for "test", 6 for "a" and 5 for each of the three empty strings, 42
// in all. With 12 bytes of header and 16 of owner name the note has 70 bytes, padded to 72.
std::string metadataNote(const NoteSpec& spec) {
    std::string record = number32(spec.version);
    // A version 1 record goes straight from the version to the key, so `unit` and `position` of
    // the spec are ignored there.
    if (spec.version == 2)
        record += number32(spec.unit) + number32(spec.position);
    // Key, name, group, provides and requires, in this order. The stored length leaves out the NUL
    // that follows the text, so an empty string takes five bytes.
    for (const std::string& text :
         {std::string("test"), spec.name, std::string(), std::string(), std::string()})
        record += number32(static_cast<std::uint32_t>(text.size())) + text + '\0';
    // The header states the lengths without padding, 13 for the name and 42 for the record in the
    // example above; whoever walks the notes rounds them up to four.
    std::string note = number32(13) + number32(static_cast<std::uint32_t>(record.size())) +
                       number32(1) + std::string("PluginLoader\0\0\0\0", 16) + record;
    // The outer remainder keeps a note that already ends on a multiple of four from getting four
    // extra bytes: 70 needs 2, 72 needs 0.
    note.append((4 - note.size() % 4) % 4, '\0');
    return note;
}

/// `image` with its metadata notes replaced by `notes`, the bytes they leave over filled by a
/// note of another owner.
std::string withNotes(const std::string& image, const std::vector<NoteSpec>& notes) {
    // The bytes are replaced in place and the file keeps its length, so the headers and segment
    // offsets stay valid and the notes are the one thing that differs.
    const std::size_t begin = firstMetadataNote(image);
    std::size_t end = begin;
    // Walks the run of metadata notes that lie directly one after another and stops at the first
    // note of another owner. A step is 28 bytes, 12 of header and 16 of padded name, plus the
    // description rounded up to four: a record of 42 bytes moves `end` by 72.
    while (end + 28 <= image.size() && get32(image, end) == 13 &&
           image.compare(end + 12, 13, std::string("PluginLoader", 13)) == 0)
        end += 28 + (get32(image, end + 4) + 3) / 4 * 4;
    std::string replacement;
    for (const NoteSpec& spec : notes)
        replacement += metadataNote(spec);
    // The 20 bytes are the least that the filler note takes: 12 of header and 8 for its padded
    // name.
    EXPECT_LE(replacement.size() + 20, end - begin) << "the notes do not fit";
    // What remains becomes the filler's description, so that a reader stepping from note to note
    // arrives exactly at `end`. In a run of 1000 bytes, two notes of 72 leave 1000 - 144 - 20 =
    // 836.
    const std::size_t filler = end - begin - replacement.size() - 20;
    replacement += number32(5) + number32(static_cast<std::uint32_t>(filler)) + number32(7) +
                   std::string("Fill\0\0\0\0", 8) + std::string(filler, '\0');
    std::string changed = image;
    changed.replace(begin, replacement.size(), replacement);
    return changed;
}

/// Records every registration of the loads on this thread, rejected ones included.
class RegistrationLog final : public Plugin::LoadObserver {
public:
    // Installs itself and keeps the observer it displaced, which the destructor puts back. Logs
    // must therefore end in the reverse order of their creation, as scoped objects do.
    RegistrationLog() : previous_(Plugin::setLoadObserver(this)) {}
    ~RegistrationLog() override { Plugin::setLoadObserver(previous_); }
    // A copy would hold the same `previous_` and restore it a second time when it is destroyed,
    // perhaps while the first log is still in use.
    RegistrationLog(const RegistrationLog&) = delete;
    RegistrationLog& operator=(const RegistrationLog&) = delete;

    void pluginRegistered(const Plugin::RegistrationRecord& r) override {
        // The same field order and separators as in show(), so that the log can be compared with
        // shown().
        registered.push_back(r.key + "|" + r.name + "|" + r.group + "|" + r.provides + "|" +
                             r.requires_);
    }
    std::vector<std::string> registered;

private:
    Plugin::LoadObserver* previous_;
};

/// What the reader must say about the first `size` bytes of a sound native plugin file.
std::string expectedTruncationDamage(const std::string& image, std::size_t size) {
    // `image` is the whole file and `size` the length of the cut. The checks stand in the order in
    // which the reader must meet the problems: magic, the 16 identification bytes, the full
    // header, the program header table, then the segments. A short file fails several of them, and
    // the first one decides the text.
    if (size < 4)
        return "not an ELF file: the file has " + std::to_string(size) + " bytes";
    if (size < 16)
        return "ELF header outside the file: it needs at least 16 bytes, the file has " +
               std::to_string(size) + " bytes";
    if (size < sizeof(Ehdr))
        return "ELF header outside the file: it needs " + std::to_string(sizeof(Ehdr)) +
               " bytes, the file has " + std::to_string(size) + " bytes";
    // Parsed from the whole image, not the cut one, since the expected text needs numbers that may
    // lie behind the cut.
    const Layout layout = layoutOf(image);
    // The first byte after the table. With 9 entries of 56 bytes at byte 64 it is 568: a file of
    // 567 bytes cuts the table, one of 568 holds it completely.
    const std::uint64_t tableEnd = layout.header.e_phoff + layout.header.e_phnum * sizeof(Phdr);
    if (size < tableEnd)
        return "program header table outside the file: " + std::to_string(layout.header.e_phnum) +
               " entries at byte " + std::to_string(layout.header.e_phoff) + " end at byte " +
               std::to_string(tableEnd) + ", the file has " + std::to_string(size) + " bytes";
    for (std::size_t i = 0; i < layout.segments.size(); ++i) {
        const Phdr& s = layout.segments[i];
        // Reports the first loadable segment in table order that is cut. One that ends exactly at
        // `size` is complete. Other segment types are passed over here.
        if (s.p_type == PT_LOAD && s.p_offset + s.p_filesz > size)
            return "truncated: segment " + std::to_string(i) + " ends at byte " +
                   std::to_string(s.p_offset + s.p_filesz) + ", the file has " +
                   std::to_string(size) + " bytes";
    }
    return "";
}

} // namespace

// Sound plugin files.

TEST(ElfReader, ReadsEveryRegistrationOfSeveralUnitsBackExactlyInRegistrationOrder) {
    // The first unit's eight records, then the second's two. The comparison below is exact, so a
    // missing, extra or misplaced record fails it.
    std::vector<ElfPluginRecord> all = firstUnitRecords();
    for (const ElfPluginRecord& r : secondUnitRecords())
        all.push_back(r);
    std::vector<std::string> files = {fixture("libMetadata.so"), fixture("libMetadataGc.so")};
#if HAVE_STRIP
    files.push_back(elfFixture("libMetadataStripped.so"));
#endif
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const ElfInspection inspection = inspectElfFile(file);
        EXPECT_EQ(inspection.damage, "");
        EXPECT_TRUE(inspection.hasMetadata);
        EXPECT_EQ(shown(inspection.plugins), shown(all));
        // Reading from disk and reading the same bytes from memory must give equal records.
        EXPECT_EQ(inspect(TestSupport::readFile(file)).plugins, inspection.plugins);
    }
}

TEST(ElfReader, EachUnitsRecordsAreOrderedByPositionAndUnitsKeepTheirPlace) {
    const std::string image = TestSupport::readFile(fixture("libMetadata.so"));
    // `notes` stand in the order they get in the file, `names` in the order in which the reader
    // must return them.
    struct Case {
        const char* what;
        std::vector<NoteSpec> notes;
        std::vector<std::string> names;
    };
    // Neighbouring version 2 records of the same unit form a group, which is sorted by position,
    // equal positions staying as they lie. Another unit or a version 1 record ends the group, and
    // groups are not moved. In the fourth case units 1, 1, 2, 2, 3 with positions 5, 4, 1, 0, 0
    // give a1 a2 b1 b2 c1; sorting the whole list by position would put b1 first.
    const Case cases[] = {
        {"one unit, last first", {{2, 7, 2, "c"}, {2, 7, 1, "b"}, {2, 7, 0, "a"}}, {"a", "b", "c"}},
        {"one unit, mixed", {{2, 7, 5, "b"}, {2, 7, 9, "c"}, {2, 7, 3, "a"}}, {"a", "b", "c"}},
        {"one unit, first first", {{2, 7, 0, "a"}, {2, 7, 1, "b"}}, {"a", "b"}},
        {"units keep the link order whatever their positions",
         {{2, 1, 5, "a2"}, {2, 1, 4, "a1"}, {2, 2, 1, "b2"}, {2, 2, 0, "b1"}, {2, 3, 0, "c1"}},
         {"a1", "a2", "b1", "b2", "c1"}},
        {"an identity met again after another unit's is another unit",
         {{2, 1, 1, "a"}, {2, 2, 0, "b"}, {2, 1, 0, "c"}},
         {"a", "b", "c"}},
        {"equal positions keep the file order", {{2, 1, 4, "x"}, {2, 1, 4, "y"}}, {"x", "y"}},
        {"version 1 records stay where they lie",
         {{1, 0, 0, "v"}, {1, 0, 0, "w"}, {2, 1, 1, "b"}, {2, 1, 0, "a"}, {1, 0, 0, "z"}},
         {"v", "w", "a", "b", "z"}},
        {"a version 1 record parts a unit's records",
         {{2, 1, 1, "b"}, {1, 0, 0, "v"}, {2, 1, 0, "a"}},
         {"b", "v", "a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ElfInspection inspection = inspect(withNotes(image, c.notes));
        // Makes sure that the rebuilt notes are well formed before their order is judged, since a
        // damaged image yields no plugins at all.
        ASSERT_EQ(inspection.damage, "");
        std::vector<std::string> names;
        for (const ElfPluginRecord& r : inspection.plugins)
            names.push_back(r.name);
        EXPECT_EQ(names, c.names);
    }
}

TEST(ElfReader, SingleRegistrationFixturesReadBackExactly) {
    struct Case {
        const char* file;
        std::vector<std::string> plugins;
    };
    // The strings have the form of show(): "test|gamma|extra||y" is key, name and group, an empty
    // provides, and requires "y".
    const Case cases[] = {
        {"libAlpha.so", {"test|alpha|core|x|"}},       {"libBeta.so", {"test|beta|core|y|x"}},
        {"libGamma.so", {"test|gamma|extra||y"}},      {"libLone.so", {"test|lone|||"}},
        {"libBehind.so", {"test|behind|extra|w|p x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const ElfInspection inspection = inspectElfFile(fixture(c.file));
        EXPECT_EQ(inspection.damage, "");
        EXPECT_TRUE(inspection.hasMetadata);
        EXPECT_EQ(shown(inspection.plugins), c.plugins);
    }
    // Two macro uses in one unit, in the order they register.
    EXPECT_EQ(shown(inspectElfFile(fixture("libTwice.so")).plugins),
              (std::vector<std::string>{"test|twice|core|t|", "test|twice|second|other|"}));
}

TEST(ElfReader, ReadsHeadersAndNotesThatLieFarIntoTheFile) {
    // The program header table and the note segments moved behind the end of the file, where
    // the first read of the file does not reach.
    const std::string original = TestSupport::readFile(fixture("libMetadata.so"));
    const Layout layout = layoutOf(original);
    // Zero bytes bring the end to a multiple of 8 and then 8192 further. An original of 10005
    // bytes gets 3 and 8192, so the table begins at byte 18200.
    std::string moved = original + std::string(8192 + (8 - original.size() % 8) % 8, '\0');
    const std::size_t table = moved.size();
    put(moved, offsetof(Ehdr, e_phoff), static_cast<decltype(Phdr{}.p_offset)>(table));
    // The original table is copied and the copy is what e_phoff now points to. The loadable
    // segments stay where they were, so their entries remain right without a change.
    moved.append(original, static_cast<std::size_t>(layout.header.e_phoff),
                 layout.segments.size() * sizeof(Phdr));
    for (std::size_t i = 0; i < layout.segments.size(); ++i) {
        const Phdr& s = layout.segments[i];
        if (s.p_type != PT_NOTE)
            continue;
        moved.append((8 - moved.size() % 8) % 8, '\0');
        // Changes the offset in the new table; the old one is no longer referred to. This has to
        // happen before the append, while the size of `moved` is still the place where the segment
        // will begin.
        put(moved, table + i * sizeof(Phdr) + offsetof(Phdr, p_offset),
            static_cast<decltype(Phdr{}.p_offset)>(moved.size()));
        moved.append(original, static_cast<std::size_t>(s.p_offset),
                     static_cast<std::size_t>(s.p_filesz));
    }
    TestSupport::TempDir dir("elf");
    const ElfInspection inspection = inspectElfFile(dir.write("moved.so", moved));
    EXPECT_EQ(inspection.damage, "");
    EXPECT_EQ(inspection.plugins, inspectElfFile(fixture("libMetadata.so")).plugins);
    // Eight records of the first unit and two of the second. Without this number the comparison
    // above would also hold if both lists were empty.
    EXPECT_EQ(inspection.plugins.size(), 10u);
    EXPECT_EQ(screenElfFile(dir / "moved.so").verdict, ElfScreen::Verdict::Plausible);
}

TEST(ElfReader, RegistrationsWithoutTheMacroHaveNoMetadata) {
    const ElfInspection inspection = inspectElfFile(fixture("libNoInitCaller.so"));
    EXPECT_EQ(inspection.damage, "");
    // A library without metadata is sound. The empty damage and the false flag together tell it
    // apart from a file that could not be read.
    EXPECT_FALSE(inspection.hasMetadata);
    EXPECT_THAT(inspection.plugins, IsEmpty());
}

using ElfReaderLoad = LoaderFixture;

TEST_F(ElfReaderLoad, NotesAgreeWithWhatTheLibraryRegisters) {
    const std::string dir = makePluginDir("meta", {"libMetadata.so"});
    Plugin::Impl::LoaderImpl::loadPlugins("meta", "meta", "", root_.path(), "");
    const ElfInspection inspection = inspectElfFile(dir + "/libMetadata.so");
    ASSERT_EQ(inspection.damage, "");
    std::map<std::string, std::size_t> perKey;
    // Checks one direction: what a note states was registered with the same values. Counting per
    // key prepares the other direction, since the library registers under more than one key.
    for (const ElfPluginRecord& r : inspection.plugins) {
        SCOPED_TRACE(show(r));
        ++perKey[r.key];
        const auto& infos = Plugin::Impl::SorterLoader::instance(r.key)->pluginInfos_;
        const auto found = infos.find(r.name);
        ASSERT_NE(found, infos.end());
        EXPECT_EQ(found->second.pluginGroup, r.group);
        EXPECT_EQ(found->second.provides, r.provides);
        EXPECT_EQ(found->second.requires_, r.requires_);
    }
    // Equal counts mean that nothing was registered without a note. For this library that is nine
    // plugins under "meta" and one under "other".
    for (const auto& [key, count] : perKey)
        EXPECT_EQ(Plugin::Impl::SorterLoader::instance(key)->pluginInfos_.size(), count) << key;
}

TEST_F(ElfReaderLoad, RecordsComeInTheOrderOfTheRegistrations) {
    struct Case {
        const char* file;
        const char* key;
    };
    const Case cases[] = {{"libMetadata.so", "meta"},
                          {"libMetadataGc.so", "meta"},
                          {"libMetadataOrder.so", "order"},
                          {"libMetadataOrderO0.so", "order"},
                          {"libTwice.so", "test"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // A directory of its own for each library, so that a load finds no other library there and
        // the log holds the registrations of that one.
        const std::string pluginDir = std::string("order-") + c.file;
        const std::string dir = makePluginDir(pluginDir, {c.file});
        // Must be in place before the load, because registrations are reported while it runs.
        RegistrationLog log;
        Plugin::Impl::LoaderImpl::loadPlugins(c.key, pluginDir, "", root_.path(), "");
        const ElfInspection inspection = inspectElfFile(dir + "/" + c.file);
        ASSERT_EQ(inspection.damage, "");
        // Two empty lists would be equal, so a load that registered nothing has to fail here.
        ASSERT_FALSE(log.registered.empty());
        EXPECT_EQ(shown(inspection.plugins), log.registered);
    }
    // What the order fixture states, independently of the load.
    for (const char* file : {"libMetadataOrder.so", "libMetadataOrderO0.so"}) {
        SCOPED_TRACE(file);
        std::vector<std::string> names;
        for (const ElfPluginRecord& r : inspectElfFile(fixture(file)).plugins)
            names.push_back(r.name);
        // The names are written out, so a reader and a load that agreed on the same wrong order
        // would still be caught.
        EXPECT_EQ(names, (std::vector<std::string>{"a1", "a2", "a3", "a4", "b1", "b2", "b3"}));
    }
}

TEST(ElfReader, ReadsTheOtherWordSizeForItsOwnPlatform) {
#if HAVE_OTHER_WORD_SIZE
    const std::string image = TestSupport::readFile(elfFixture("libMetadataOtherWordSize.so"));
    // The third argument has the image judged by the other platform's class and machine. Without
    // it the same file is refused for its class, as the check on inspectElfFile below expects.
    const ElfInspection own = inspectElfImage(image.data(), image.size(), OtherPlatform);
    EXPECT_EQ(own.damage, "");
    std::vector<ElfPluginRecord> all = firstUnitRecords();
    for (const ElfPluginRecord& r : secondUnitRecords())
        all.push_back(r);
    EXPECT_EQ(shown(own.plugins), shown(all));
    EXPECT_EQ(inspectElfFile(elfFixture("libMetadataOtherWordSize.so")).damage,
              std::string("wrong ELF class: ") + OtherClass + ", this platform needs " +
                  NativeClass);
    // A native file read for the other platform is refused the same way.
    const std::string native = TestSupport::readFile(fixture("libAlpha.so"));
    EXPECT_EQ(inspectElfImage(native.data(), native.size(), OtherPlatform).damage,
              std::string("wrong ELF class: ") + NativeClass + ", this platform needs " +
                  OtherClass);
#else
    GTEST_SKIP() << "the compiler builds no library of the other word size";
#endif
}

// Truncations.

TEST(ElfReaderTruncation, EveryTruncationThatCutsALoadableSegmentIsReportedAsTruncated) {
    for (const char* file : {"libAlpha.so", "libMetadata.so"}) {
        SCOPED_TRACE(file);
        const std::string image = TestSupport::readFile(fixture(file));
        const Layout layout = layoutOf(image);
        ASSERT_EQ(inspect(image).damage, "");
        // The list from the uncut image. A cut that spares the loadable segments must still give
        // exactly this list.
        const std::vector<ElfPluginRecord> whole = inspect(image).plugins;
        // The highest end among the loadable segments, whatever their order in the table. From
        // this size on, a cut does no harm.
        std::uint64_t lastEnd = 0;
        for (const Phdr& s : layout.segments)
            if (s.p_type == PT_LOAD)
                lastEnd = std::max<std::uint64_t>(lastEnd, s.p_offset + s.p_filesz);
        // Every size up to the end of the last loadable segment; past it a cut only loses
        // section headers and symbols, which loading does not need, so a sample will do.
        std::size_t truncated = 0;
        // Goes byte by byte until 64 bytes past the last segment and in steps of 61 after that.
        // With `lastEnd` at 14000, size 14064 is the first to take the longer step. The steps may
        // miss the full size, which the assertion before the loop has already covered.
        for (std::size_t size = 0; size <= image.size(); size += size < lastEnd + 64 ? 1 : 61) {
            const std::string expected = expectedTruncationDamage(image, size);
            const ElfInspection inspection = inspect(image, size);
            // Stops at the first wrong size, since one mistake would otherwise fail at thousands
            // of sizes in a row.
            if (inspection.damage != expected) {
                ADD_FAILURE() << "size " << size << ": " << inspection.damage << "\nexpected "
                              << expected;
                break;
            }
            if (expected.empty())
                EXPECT_EQ(inspection.plugins, whole) << "size " << size;
            else
                EXPECT_THAT(inspection.plugins, IsEmpty());
            // Finding the prefix at position 0 means that the text begins with it; the comparison
            // adds 1 or 0.
            truncated += expected.rfind("truncated:", 0) == 0;
        }
        const std::uint64_t tableEnd = layout.header.e_phoff + layout.header.e_phnum * sizeof(Phdr);
        // Each size from the end of the table up to one byte below `lastEnd` must count as
        // truncated: with 568 and 14000 that is 13432 sizes. The number also guards the helper,
        // which could otherwise expect no damage at the same sizes where the reader finds none.
        EXPECT_EQ(truncated, lastEnd - tableEnd);
    }
}

TEST(ElfReaderTruncation, TruncatedFilesOnDiskAndTheCheapCheck) {
    TestSupport::TempDir dir("elf");
    const std::string image = TestSupport::readFile(fixture("libAlpha.so"));
    const Layout layout = layoutOf(image);
    // Sizes on either side of the reader's first checks: nothing, less than the magic, part of the
    // header, exactly the header, and the whole file. The loop after it adds a coarse sample,
    // since each size means writing and reading a file.
    std::vector<std::size_t> sizes = {0, 3, 20, sizeof(Ehdr), image.size()};
    for (std::size_t size = 0; size < image.size(); size += 331)
        sizes.push_back(size);
    // For each loadable segment the last size that cuts it and the first that does not, where a
    // comparison off by one would show.
    for (const Phdr& s : layout.segments)
        if (s.p_type == PT_LOAD)
            for (std::uint64_t end : {s.p_offset + s.p_filesz - 1, s.p_offset + s.p_filesz})
                sizes.push_back(static_cast<std::size_t>(end));
    for (const std::size_t size : sizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::string path =
            dir.write("cut-" + std::to_string(size) + ".so", image.substr(0, size));
        const std::string expected = expectedTruncationDamage(image, size);
        EXPECT_EQ(inspectElfFile(path).damage, expected);
        // The guard's screen of the same file: a truncation is refused with the same text,
        // a file without the ELF magic as no ELF file, the rest left to a trial open.
        const ElfScreen screen = screenElfFile(path);
        // The inspection and the screen part ways for cuts inside the header or its table: the
        // inspection reports them as damage, while the screen calls the file plausible and gives
        // no reason.
        if (expected.rfind("truncated:", 0) == 0) {
            EXPECT_EQ(screen.verdict, ElfScreen::Verdict::Unmappable);
            EXPECT_EQ(screen.reason, expected);
        } else if (expected.rfind("not an ELF file", 0) == 0) {
            EXPECT_EQ(screen.verdict, ElfScreen::Verdict::NotElf);
            EXPECT_EQ(screen.reason, "not an ELF file");
        } else {
            EXPECT_EQ(screen.verdict, ElfScreen::Verdict::Plausible);
            EXPECT_EQ(screen.reason, "");
        }
        // The inspection carries a screen result of its own, which must agree with the one made
        // separately.
        EXPECT_EQ(inspectElfFile(path).screen.verdict, screen.verdict);
    }
}

// Damaged headers and notes.

TEST(ElfReaderDamage, ChangedBytesOfARealPluginAreNamedWithTheirNumbers) {
    const std::string original = TestSupport::readFile(fixture("libMetadata.so"));
    const Layout layout = layoutOf(original);
    const std::string size = std::to_string(original.size());
    // Segment numbers and offsets are looked up because the linker decides them; the expected
    // messages are then built from the numbers found.
    const std::size_t load = firstSegment(layout, PT_LOAD);
    const std::size_t code = firstSegment(layout, PT_LOAD, PF_X);
    const std::size_t note = firstMetadataNote(original);
    const std::size_t noteSegment = noteSegmentAt(layout, note);
    const std::string where =
        "at byte " + std::to_string(note) + " (segment " + std::to_string(noteSegment) + ")";
    // The second word of the note header, the length of the record without padding.
    const std::string recordSize = std::to_string(get32(original, note + 4));
    // The record follows 12 bytes of header and 16 of padded owner name. Inside it the version is
    // at byte 0, the unit at 4, the position at 8, the key's length at 12, the key "meta" at 16 to
    // 19, its NUL at 20 and the name's length at 21. The note cases below count from here.
    const std::size_t record = note + 28;
    std::size_t loadable = 0;
    for (const Phdr& s : layout.segments)
        loadable += s.p_type == PT_LOAD;
    using Field = decltype(Phdr{}.p_offset);
    // Eight below the point where the field wraps, so adding 8 or more overflows it. `hugeSum` is
    // the same value written in decimal for each field width.
    const Field huge = ~Field{0} - 7;
    const std::string hugeSum = sizeof(Field) == 8 ? "18446744073709551608" : "4294967288";
    auto hugePlus = [&](std::uint64_t n) {
        // The exact sum of huge and n, as the reader must print it past 64 bits.
        if (sizeof(Field) == 4)
            return std::to_string(std::uint64_t{huge} + n);
        // Adds in decimal on the digits, because the sum does not fit in 64 bits. Adding 504 to a
        // number ending in 1608: 8 + 504 = 512 writes 2 and carries 51, 0 + 51 writes 1 and
        // carries 5, 6 + 5 writes 1 and carries 1, 1 + 1 writes 2, so it ends in 2112.
        std::string digits = hugeSum;
        std::uint64_t carry = n;
        // The index is compared before it is decreased, so the loop ends after digit 0 without the
        // unsigned index wrapping into the body. A carry left over then goes in front of the
        // number.
        for (std::size_t i = digits.size(); i-- > 0 && carry;) {
            const std::uint64_t d = std::uint64_t(digits[i] - '0') + carry;
            digits[i] = static_cast<char>('0' + d % 10);
            carry = d / 10;
        }
        return carry ? std::to_string(carry) + digits : digits;
    };

    struct Case {
        std::string label;
        std::function<void(std::string&)> change;
        std::string damage;
    };
    // Bytes 16 and 18 are the type and machine fields, at the same place in both classes. The
    // record lengths are chosen to the byte: 12 + 4 + 4 = 20 ends just before the key's NUL at
    // byte 20, and 12 + 4 + 4 + 1 + 2 = 23 leaves two of the four bytes of the name's length at
    // byte 21.
    const std::vector<Case> cases = {
        {"empty", [](std::string& f) { f.clear(); }, "not an ELF file: the file has 0 bytes"},
        {"shell script", [](std::string& f) { f = "#!/bin/sh\nexit 0\n"; },
         "not an ELF file: it begins with the bytes 23 21 2f 62, not 7f 45 4c 46"},
        {"magic", [](std::string& f) { f[3] = 'G'; },
         "not an ELF file: it begins with the bytes 7f 45 4c 47, not 7f 45 4c 46"},
        {"class", [](std::string& f) { f[EI_CLASS] = static_cast<char>(OtherPlatform.elfClass); },
         std::string("wrong ELF class: ") + OtherClass + ", this platform needs " + NativeClass},
        {"unknown class", [](std::string& f) { f[EI_CLASS] = 7; },
         std::string("wrong ELF class: 7, this platform needs ") + NativeClass},
        {"big-endian", [](std::string& f) { f[EI_DATA] = ELFDATA2MSB; },
         "wrong data encoding: 2, this platform needs 1 (ELFDATA2LSB, little-endian)"},
        {"version", [](std::string& f) { f[EI_VERSION] = 0; }, "wrong ELF version: 0, expected 1"},
        {"machine", [](std::string& f) { put<std::uint16_t>(f, 18, EM_AARCH64); },
         std::string("wrong machine: 183 (EM_AARCH64), this platform needs ") + NativeMachine},
        {"unknown machine", [](std::string& f) { put<std::uint16_t>(f, 18, 4242); },
         std::string("wrong machine: 4242, this platform needs ") + NativeMachine},
        {"executable", [](std::string& f) { put<std::uint16_t>(f, 16, ET_EXEC); },
         "not a shared object: its type is 2 (ET_EXEC), a plugin library needs 3 (ET_DYN)"},
        {"relocatable", [](std::string& f) { put<std::uint16_t>(f, 16, ET_REL); },
         "not a shared object: its type is 1 (ET_REL), a plugin library needs 3 (ET_DYN)"},
        {"entry size",
         [](std::string& f) { put<std::uint16_t>(f, offsetof(Ehdr, e_phentsize), 1); },
         "wrong program header entry size: 1 bytes, expected " + std::to_string(sizeof(Phdr))},
        {"table near the end",
         [&](std::string& f) { put<Field>(f, offsetof(Ehdr, e_phoff), Field(f.size() - 8)); },
         "program header table outside the file: " + std::to_string(layout.header.e_phnum) +
             " entries at byte " + std::to_string(original.size() - 8) + " end at byte " +
             std::to_string(original.size() - 8 + layout.header.e_phnum * sizeof(Phdr)) +
             ", the file has " + size + " bytes"},
        {"table offset overflows",
         [&](std::string& f) { put<Field>(f, offsetof(Ehdr, e_phoff), huge); },
         "program header table outside the file: " + std::to_string(layout.header.e_phnum) +
             " entries at byte " + hugeSum + " end at byte " +
             hugePlus(layout.header.e_phnum * sizeof(Phdr)) + ", the file has " + size + " bytes"},
        {"65535 entries",
         [&](std::string& f) { put<std::uint16_t>(f, offsetof(Ehdr, e_phnum), 0xffff); },
         "program header table outside the file: 65535 entries at byte " +
             std::to_string(layout.header.e_phoff) + " end at byte " +
             std::to_string(layout.header.e_phoff + 0xffff * sizeof(Phdr)) + ", the file has " +
             size + " bytes"},
        {"segment past the end",
         [&](std::string& f) {
             // Offset plus this length is the file size plus one, the smallest overrun there is.
             put<Field>(f, phdrOffset(layout, code) + offsetof(Phdr, p_filesz),
                        Field(f.size() - layout.segments[code].p_offset + 1));
         },
         "truncated: segment " + std::to_string(code) + " ends at byte " +
             std::to_string(original.size() + 1) + ", the file has " + size + " bytes"},
        {"segment offset overflows",
         [&](std::string& f) {
             // The length stays as it was, so the end passes the width of the field. A sum that
             // wrapped would be small and look as if it lay inside the file.
             put<Field>(f, phdrOffset(layout, load) + offsetof(Phdr, p_offset), huge);
         },
         "truncated: segment " + std::to_string(load) + " ends at byte " +
             hugePlus(layout.segments[load].p_filesz) + ", the file has " + size + " bytes"},
        {"no executable segment",
         [&](std::string& f) {
             // The flags change and the types do not, so the message still counts the same
             // loadable segments but none as executable.
             for (std::size_t i = 0; i < layout.segments.size(); ++i)
                 put<std::uint32_t>(f, phdrOffset(layout, i) + offsetof(Phdr, p_flags), PF_R);
         },
         "no executable loadable segment with data: " + std::to_string(loadable) +
             " loadable segments, 0 executable, none with bytes in the file"},
        {"code without bytes",
         [&](std::string& f) {
             // The segment keeps its execute flag, so it is still counted as executable; what it
             // lacks is bytes in the file.
             put<Field>(f, phdrOffset(layout, code) + offsetof(Phdr, p_filesz), 0);
         },
         "no executable loadable segment with data: " + std::to_string(loadable) +
             " loadable segments, 1 executable, none with bytes in the file"},
        {"no program headers",
         [&](std::string& f) { put<std::uint16_t>(f, offsetof(Ehdr, e_phnum), 0); },
         "no executable loadable segment with data: 0 loadable segments, 0 executable, none "
         "with bytes in the file"},
        {"note segment past the end",
         [&](std::string& f) {
             // The segment now begins four bytes before the end of the file and runs past it. As
             // it is a note and not a loadable segment, the message has no "truncated:" in front.
             put<Field>(f, phdrOffset(layout, noteSegment) + offsetof(Phdr, p_offset),
                        Field(f.size() - 4));
         },
         "note segment " + std::to_string(noteSegment) + " ends at byte " +
             std::to_string(original.size() - 4 + layout.segments[noteSegment].p_filesz) +
             ", the file has " + size + " bytes"},
        {"note name runs out", [&](std::string& f) { put<std::uint32_t>(f, note, 0xfffffff0u); },
         "malformed note " + where + ": its name (4294967280 bytes) and description (" +
             recordSize + " bytes) run past the end of the segment at byte " +
             std::to_string(layout.segments[noteSegment].p_offset +
                            layout.segments[noteSegment].p_filesz)},
        {"record version", [&](std::string& f) { put<std::uint32_t>(f, record, 3); },
         "malformed metadata note " + where + ": unknown record version 3, expected 1 or 2"},
        {"record too short", [&](std::string& f) { put<std::uint32_t>(f, note + 4, 3); },
         "malformed metadata note " + where +
             ": the record has 3 bytes, too few for its "
             "version"},
        {"record too short for its place",
         [&](std::string& f) { put<std::uint32_t>(f, note + 4, 11); },
         "malformed metadata note " + where +
             ": the record has 11 bytes, too few for its version, unit and position"},
        {"key length runs past the record",
         [&](std::string& f) { put<std::uint32_t>(f, record + 12, 1000); },
         "malformed metadata note " + where +
             ": the key (1000 bytes and a NUL at byte 16) runs "
             "past the end of the record at byte " +
             recordSize},
        {"record ends before the key's NUL",
         [&](std::string& f) { put<std::uint32_t>(f, note + 4, 12 + 4 + 4); },
         "malformed metadata note " + where +
             ": the key (4 bytes and a NUL at byte 16) runs past the end of the record at byte "
             "20"},
        {"key without its NUL", [&](std::string& f) { f[record + 16 + 4] = 'x'; },
         "malformed metadata note " + where +
             ": the key is not followed by a NUL at byte 20 "
             "of the record"},
        {"NUL inside the key", [&](std::string& f) { f[record + 16 + 1] = '\0'; },
         "malformed metadata note " + where + ": the key holds a NUL at byte 17 of the record"},
        {"record cut before a length",
         [&](std::string& f) { put<std::uint32_t>(f, note + 4, 12 + 4 + 4 + 1 + 2); },
         "malformed metadata note " + where +
             ": the record ends at byte 23 before the length "
             "of the name at byte 21"},
    };
    // The first metadata note's key is "meta": its record begins with version 2, the unit and
    // the position, then the key's length 4.
    ASSERT_EQ(original.compare(record, 4, std::string("\2\0\0\0", 4)), 0);
    // The note cases write at fixed places in this record. If the fixture's first registration
    // changes, the test stops here instead of failing with confusing messages further down.
    ASSERT_EQ(original.compare(record + 12, 9, std::string("\4\0\0\0meta\0", 9)), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from a new copy, so the changes do not add up.
        std::string changed = original;
        c.change(changed);
        const ElfInspection inspection = inspect(changed);
        EXPECT_EQ(inspection.damage, c.damage);
        EXPECT_THAT(inspection.plugins, IsEmpty());
        // Damage leaves no partial result: even when just one note is broken, neither the plugins
        // nor the flag may suggest that metadata was read.
        EXPECT_FALSE(inspection.hasMetadata);
    }
}

TEST(ElfReaderDamage, ADebugSymbolsFileHasNoCodeToRun) {
#if HAVE_OBJCOPY
    const std::string image = TestSupport::readFile(elfFixture("libMetadata.debug"));
    const Layout layout = layoutOf(image);
    std::size_t loadable = 0, executable = 0;
    for (const Phdr& s : layout.segments) {
        loadable += s.p_type == PT_LOAD;
        executable += s.p_type == PT_LOAD && (s.p_flags & PF_X);
    }
    // The headers must still describe executable code, or the message would come from a file that
    // has no such segment and not from one whose segment has lost its bytes.
    ASSERT_GT(executable, 0u);
    EXPECT_EQ(inspectElfFile(elfFixture("libMetadata.debug")).damage,
              "no executable loadable segment with data: " + std::to_string(loadable) +
                  " loadable segments, " + std::to_string(executable) +
                  " executable, none with bytes in the file");
    // The inspection calls this file damaged, yet the screen does not refuse it.
    EXPECT_EQ(screenElfFile(elfFixture("libMetadata.debug")).verdict,
              ElfScreen::Verdict::Plausible);
#else
    GTEST_SKIP() << "no objcopy";
#endif
}

TEST(ElfReaderDamage, FilesThatCannotBeReadAsLibraries) {
    TestSupport::TempDir dir("elf");
    const std::string fifo = dir / "pipe.so";
    // Opening a pipe for reading normally waits until someone opens it for writing. Nobody does so
    // here, so the reader has to come back with its message without waiting.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    dir.mkdir("sub.so");
    struct Case {
        std::string path;
        std::string damage;
    };
    const Case cases[] = {
        {dir / "missing.so", "cannot open: No such file or directory"},
        {dir / "sub.so", "not a regular file: a directory"},
        {fifo, "not a regular file"},
        {dir.write("text.so", "hello\n"),
         "not an ELF file: it begins with the bytes 68 65 6c 6c, not 7f 45 4c 46"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(inspectElfFile(c.path).damage, c.damage);
        // Of these files only the text file counts as no ELF file. "not a regular file" does not
        // begin with "not an ELF", so the directory and the pipe, like the missing file, are
        // expected to be plausible.
        EXPECT_EQ(screenElfFile(c.path).verdict, c.damage.rfind("not an ELF", 0) == 0
                                                     ? ElfScreen::Verdict::NotElf
                                                     : ElfScreen::Verdict::Plausible);
    }
    EXPECT_EQ(screenElfFile(fixture("libAlpha.so")).verdict, ElfScreen::Verdict::Plausible);
}

// The dynamic symbols that the section headers show.

TEST(DynamicSymbols, ASoundPluginsWeakReferencesNeededLibrariesAndRunPath) {
    const DynamicSymbols user = readDynamicSymbols(fixture("libWeakUser.so"));
    ASSERT_TRUE(user.read);
    // The same symbol seen from both sides: the user refers to it weakly and must not list it as
    // defined, while the other library does define it.
    EXPECT_THAT(user.weakReferences, ::testing::Contains("pluginLoaderWeakTarget"));
    EXPECT_EQ(user.defined.count("pluginLoaderWeakTarget"), 0u);
    EXPECT_EQ(
        readDynamicSymbols(fixture("libWeakAlpha.so")).defined.count("pluginLoaderWeakTarget"), 1u);
    const DynamicSymbols needing = readDynamicSymbols(fixture("libWeakNeeding.so"));
    ASSERT_TRUE(needing.read);
    EXPECT_THAT(needing.needed, ::testing::Contains("libWeakDefiner.so"));
    // Depending on its settings the linker stores the search path as a run path or as an rpath, so
    // the test accepts either of them.
    EXPECT_NE(needing.runpath + needing.rpath, "");
    EXPECT_FALSE(readDynamicSymbols(fixture("")).read);
}

TEST(DynamicSymbols, CutOrChangedSectionHeadersAreReadInsideTheFileOnly) {
    TestSupport::TempDir dir("dynamic-symbols");
    const std::string image = TestSupport::readFile(fixture("libWeakUser.so"));
    const Layout layout = layoutOf(image);
    const std::uint64_t tableEnd =
        layout.header.e_shoff + std::uint64_t{layout.header.e_shnum} * sizeof(Shdr);
    // The cuts below are meant to fall into or before the section header table, which therefore
    // has to lie inside the uncut file.
    ASSERT_LE(tableEnd, image.size());
    const DynamicSymbols whole = readDynamicSymbols(fixture("libWeakUser.so"));
    // A cut into the section header table leaves nothing to read.
    for (std::size_t size = 0; size < tableEnd; size += size + 61 < tableEnd ? 61 : 1) {
        // The step is 61 bytes until another one would reach the table's end, then single bytes.
        // With the end at 14000 the long steps stop at 13969 and the sizes up to 13999 follow one
        // by one, so the cut that loses a single byte of the table is among them.
        SCOPED_TRACE("size " + std::to_string(size));
        EXPECT_FALSE(readDynamicSymbols(dir.write("cut.so", image.substr(0, size))).read);
    }
    // Each section's offset, size and link set far outside the file, one at a time: what is
    // left may be less, never a read past the end (the sanitizer builds watch).
    const std::uint64_t far = std::uint64_t{1} << (8 * sizeof(Shdr::sh_size) - 1);
    for (std::size_t i = 0; i < layout.header.e_shnum; ++i)
        for (const std::size_t field :
             {offsetof(Shdr, sh_offset), offsetof(Shdr, sh_size), offsetof(Shdr, sh_link)}) {
            SCOPED_TRACE("section " + std::to_string(i) + ", field at " + std::to_string(field));
            // Starts again from the sound image, so exactly one field of one section is wrong at a
            // time.
            std::string changed = image;
            const std::size_t at =
                static_cast<std::size_t>(layout.header.e_shoff) + i * sizeof(Shdr) + field;
            // The link field has 32 bits in both classes, and a wider value would also overwrite
            // the field after it. Offset and size share the width of sh_size. They get the largest
            // value whose top bit is clear, 2^63 - 1 in a 64-bit file.
            if (field == offsetof(Shdr, sh_link))
                put(changed, at, std::uint32_t{0xffffffffu});
            else
                put(changed, at, static_cast<decltype(Shdr::sh_size)>(far - 1));
            const DynamicSymbols symbols = readDynamicSymbols(dir.write("changed.so", changed));
            // How much can still be read depends on which section was changed, so only the upper
            // bound is fixed: a wrong header must not make symbols or libraries appear that the
            // sound file does not have.
            EXPECT_LE(symbols.weakReferences.size(), whole.weakReferences.size());
            EXPECT_LE(symbols.needed.size(), whole.needed.size());
        }
}
