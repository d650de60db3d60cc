// One-line static registration of a plugin, for plugin authors.
#pragma once

#include <Orto/PluginLoader/PluginLoader.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace Plugin {

namespace Impl {
/// Chooses PluginRegistration's constructor for PLUGINLOADER_PLUGIN, whose texts are noted.
struct NotedRegistration {};
} // namespace Impl

// The mark note (owner "PluginLoader", type 3, a 4-byte version 1): the library registers at
// least one plugin whose texts no metadata note holds. Written by the assembler where the
// constructor is compiled, into the allocated note section the metadata notes use, once per
// unit; a template's static object would land in a section of its own instead.
#define PLUGINLOADER_REGISTRATION_MARK()                                                           \
    __asm__ volatile(".ifndef .Lpluginloader_registration_mark\n\t"                                \
                     ".set .Lpluginloader_registration_mark, 1\n\t"                                \
                     ".pushsection .note.pluginloader,\"a\"\n\t"                                   \
                     ".balign 4\n\t"                                                               \
                     ".long 13, 4, 3\n\t"                                                          \
                     ".asciz \"PluginLoader\"\n\t"                                                 \
                     ".balign 4\n\t"                                                               \
                     ".long 1\n\t"                                                                 \
                     ".popsection\n\t"                                                             \
                     ".endif")

/// Registers one plugin when the object is constructed, normally as a static object of the
/// plugin library, so that opening the library registers it:
///
///     static void startNet() { /* ... */ }
///     static Plugin::PluginRegistration net("demo", "net", "core", "ip tcp", "", startNet);
///
/// or, with the macro, `PLUGINLOADER_PLUGIN("demo", "net", "core", "ip tcp", "", startNet);`.
///
/// `init` is any callable taking no arguments (a function, a lambda); the loader calls it in
/// dependency order. To call a member, pass an object and a member function pointer.
/// The registration owns its init object, which lives as long as the registration (for a
/// static object, the library's whole life). The constructor never throws: it runs inside
/// dlopen, and a failed registration is already reported by the loader as an event.
template <typename Init> class PluginRegistration {
public:
    /// Used outside PLUGINLOADER_PLUGIN, places a mark note in the library (docs/metadata.md):
    /// its texts may be computed, so a tool that reads the notes must open the library to
    /// learn what it registers.
    PluginRegistration(const char* loaderKey, const char* name, const char* pluginGroup,
                       const char* provides, const char* requires_, Init init) noexcept
        : caller_(std::move(init)) {
        PLUGINLOADER_REGISTRATION_MARK();
        doRegister(loaderKey, name, pluginGroup, provides, requires_);
    }

    /// PLUGINLOADER_PLUGIN's registration, whose texts its metadata note holds: no mark.
    PluginRegistration(Impl::NotedRegistration, const char* loaderKey, const char* name,
                       const char* pluginGroup, const char* provides, const char* requires_,
                       Init init) noexcept
        : caller_(std::move(init)) {
        doRegister(loaderKey, name, pluginGroup, provides, requires_);
    }

    PluginRegistration(const PluginRegistration&) = delete;
    PluginRegistration& operator=(const PluginRegistration&) = delete;

private:
    void doRegister(const char* loaderKey, const char* name, const char* pluginGroup,
                    const char* provides, const char* requires_) noexcept {
        try {
            Impl::LoaderImpl::registerPlugin(loaderKey, name, pluginGroup, provides, requires_,
                                             &caller_);
        } catch (...) {
            // Only building the argument strings can fail here; the plugin stays unregistered
            // and the sort reports whatever depended on it.
        }
    }

    class Caller final : public LoaderInitCaller {
    public:
        explicit Caller(Init init) : init_(std::move(init)) {}
        void callInit() override { init_(); }

    private:
        Init init_;
    };

    Caller caller_;
};

/// Calls `(object.*member)()`: the init object for a plugin whose initialisation is a member.
template <typename T> class MemberInit {
public:
    MemberInit(T& object, void (T::*member)()) : object_(&object), member_(member) {}
    void operator()() const { (object_->*member_)(); }

private:
    T* object_;
    void (T::*member_)();
};

template <typename T> MemberInit(T&, void (T::*)()) -> MemberInit<T>;

namespace Impl {

// The metadata note that PLUGINLOADER_PLUGIN places in the plugin library, so that a tool can
// read what the library registers without opening it (docs/metadata.md). One ELF note per
// registration, in the allocated note section ".note.pluginloader" (SHT_NOTE, SHF_ALLOC,
// 4-byte aligned), so that it lies in a PT_NOTE segment and survives strip:
//
//   offset  size  field
//   0       4     namesz: 13
//   4       4     descsz: the length of the record below, padding excluded
//   8       4     type: 1 (MetadataNoteType)
//   12      16    owner name "PluginLoader", NUL-terminated, NUL-padded to 16
//   28      ...   the record, NUL-padded to a multiple of 4:
//                   4 bytes  version: 2
//                   4 bytes  unit: the translation unit's identity (metadataUnitOf)
//                   4 bytes  position: the macro use's rank in its unit (__COUNTER__)
//                   then key, name, group, provides, requires, each as
//                   4 bytes  its length L (the bytes before the text's first NUL)
//                   L bytes  the text
//                   1 byte   NUL
//
// Every number is a 32-bit little-endian unsigned integer. The compiler chooses the order of
// one unit's notes (GCC writes them last first); the unit and the position let the reader
// put them back in the order of the unit's static initialisation.

constexpr char MetadataNoteOwner[] = "PluginLoader";
constexpr std::uint32_t MetadataNoteType = 1;
/// The mark note's type (PLUGINLOADER_REGISTRATION_MARK).
constexpr std::uint32_t RegistrationMarkNoteType = 3;
constexpr std::uint32_t MetadataRecordVersion = 2;

/// The unit's identity: the 32-bit FNV-1a hash of the name of the unit's main source file.
/// Only neighbours in the section need to differ, and two units of one library have different
/// main files unless one file is compiled twice into it.
constexpr std::uint32_t metadataUnitOf(const char* mainFile) {
    std::uint32_t hash = 2166136261u;
    for (; *mainFile != '\0'; ++mainFile)
        hash = (hash ^ static_cast<unsigned char>(*mainFile)) * 16777619u;
    return hash;
}

/// The length of a text up to its first NUL, usable in a constant expression.
constexpr std::size_t metadataTextLength(const char* text) {
    std::size_t length = 0;
    while (text[length] != '\0')
        ++length;
    return length;
}

/// The length of the record (descsz) for the five texts.
constexpr std::size_t metadataRecordSize(const char* loaderKey, const char* name,
                                         const char* pluginGroup, const char* provides,
                                         const char* requires_) {
    return 3 * 4 + 5 * (4 + 1) + metadataTextLength(loaderKey) + metadataTextLength(name) +
           metadataTextLength(pluginGroup) + metadataTextLength(provides) +
           metadataTextLength(requires_);
}

/// One whole note, header included; RecordSize is its descsz.
template <std::size_t RecordSize> struct MetadataNote {
    std::uint32_t nameSize;
    std::uint32_t recordSize;
    std::uint32_t type;
    char owner[16];
    unsigned char record[(RecordSize + 3) / 4 * 4];
};

/// Builds the note at compile time from the macro's literal texts.
template <std::size_t RecordSize>
constexpr MetadataNote<RecordSize> makeMetadataNote(std::uint32_t unit, std::uint32_t position,
                                                    const char* loaderKey, const char* name,
                                                    const char* pluginGroup, const char* provides,
                                                    const char* requires_) {
    MetadataNote<RecordSize> note{};
    note.nameSize = sizeof MetadataNoteOwner;
    note.recordSize = static_cast<std::uint32_t>(RecordSize);
    note.type = MetadataNoteType;
    for (std::size_t i = 0; i < sizeof MetadataNoteOwner; ++i)
        note.owner[i] = MetadataNoteOwner[i];
    std::size_t at = 0;
    const auto putNumber = [&note, &at](std::size_t value) {
        for (int shift = 0; shift < 32; shift += 8)
            note.record[at++] = static_cast<unsigned char>((value >> shift) & 0xff);
    };
    putNumber(MetadataRecordVersion);
    putNumber(unit);
    putNumber(position);
    const char* const texts[] = {loaderKey, name, pluginGroup, provides, requires_};
    for (const char* text : texts) {
        const std::size_t length = metadataTextLength(text);
        putNumber(length);
        for (std::size_t i = 0; i < length; ++i)
            note.record[at++] = static_cast<unsigned char>(text[i]);
        note.record[at++] = 0;
    }
    return note;
}

} // namespace Impl

} // namespace Plugin

#define PLUGINLOADER_CONCAT_INNER(a, b) a##b
#define PLUGINLOADER_CONCAT(a, b) PLUGINLOADER_CONCAT_INNER(a, b)

// The unit's main file, not the header a macro use may sit in: one unit, one identity.
#if defined(__BASE_FILE__)
#define PLUGINLOADER_UNIT_FILE __BASE_FILE__
#else
#define PLUGINLOADER_UNIT_FILE __FILE__
#endif

// clang's AddressSanitizer would pad the note with a red zone and align it to 32 bytes, which
// breaks the note section's layout; GCC leaves objects with a section of their own alone.
#if defined(__clang__)
#define PLUGINLOADER_NOTE_NO_SANITIZE __attribute__((no_sanitize("address")))
#else
#define PLUGINLOADER_NOTE_NO_SANITIZE
#endif

// The C runtime's start files leave every library three weak references that nothing defines
// unless the library is built for profiling (-pg) or transactional memory (-fgnu-tm). Under
// RTLD_GLOBAL the dynamic linker looks each of them up in every library already loaded, at
// every open. Declared hidden and referenced from the plugin's own object, they resolve to
// null when the plugin is linked and leave no dynamic relocation.
#if !defined(PLUGINLOADER_KEEP_RUNTIME_HOOKS)
extern "C" {
__attribute__((weak, visibility("hidden"))) void __gmon_start__();
__attribute__((weak, visibility("hidden"))) void _ITM_registerTMCloneTable();
__attribute__((weak, visibility("hidden"))) void _ITM_deregisterTMCloneTable();
}
/// Resolves the C runtime's three weak references within the plugin, so that opening it looks
/// none of them up. PLUGINLOADER_PLUGIN does this; a plugin that registers otherwise writes
/// `PLUGINLOADER_HIDE_RUNTIME_HOOKS();` once at namespace scope. A plugin built with -pg or
/// -fgnu-tm, which needs them, defines PLUGINLOADER_KEEP_RUNTIME_HOOKS (pluginloader_add_plugin's
/// KEEP_RUNTIME_HOOKS), and this does nothing.
#define PLUGINLOADER_HIDE_RUNTIME_HOOKS()                                                          \
    __attribute__((used)) static void (*const PLUGINLOADER_CONCAT(                                 \
        pluginLoaderRuntimeHooks_, __LINE__)[])() = {__gmon_start__, _ITM_registerTMCloneTable,    \
                                                     _ITM_deregisterTMCloneTable}
#else
#define PLUGINLOADER_HIDE_RUNTIME_HOOKS() static_assert(true, "")
#endif

/// Registers a plugin from a static object of the library: key, name, group, provided
/// features, required features (blank-separated texts) and the init callable. The five texts
/// must be string literals (or other constant expressions): they are also written, at compile
/// time, into a metadata note of the library that tools read without opening it. The macro
/// also hides the C runtime's three weak references (PLUGINLOADER_HIDE_RUNTIME_HOOKS).
#define PLUGINLOADER_PLUGIN(loaderKey, name, pluginGroup, provides, requires_, init)               \
    PLUGINLOADER_HIDE_RUNTIME_HOOKS();                                                             \
    __attribute__((used, section(".note.pluginloader"), aligned(4)))                               \
    PLUGINLOADER_NOTE_NO_SANITIZE static constexpr auto PLUGINLOADER_CONCAT(pluginLoaderMetadata_, \
                                                                            __LINE__) =            \
        ::Plugin::Impl::makeMetadataNote<::Plugin::Impl::metadataRecordSize(                       \
            loaderKey, name, pluginGroup, provides, requires_)>(                                   \
            ::Plugin::Impl::metadataUnitOf(PLUGINLOADER_UNIT_FILE), __COUNTER__, loaderKey, name,  \
            pluginGroup, provides, requires_);                                                     \
    static ::Plugin::PluginRegistration PLUGINLOADER_CONCAT(pluginLoaderRegistration_, __LINE__)(  \
        ::Plugin::Impl::NotedRegistration{}, loaderKey, name, pluginGroup, provides, requires_,    \
        init)
