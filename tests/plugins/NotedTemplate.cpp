// A plugin whose registration reads its five texts from its own metadata note, so that a copy
// whose note holds other texts is another plugin, its note still matching its registration
// (bench/LazyPluginSet.h writes such copies: a note of the plugin's texts where the template's
// placeholders lie, and a note of another type that fills the rest). Variants, for the lazy
// load generator: NOTED_IN_RODATA keeps the record as plain data, so the copy has no note;
// NOTED_UNDEFINED uses a symbol nobody defines, NOTED_NEEDS_GONE one of a library that is not
// found at run time, NOTED_TLS a static TLS block larger than any reserve, so the copy does
// not open; NOTED_COMPUTED also registers a plugin through
// PluginRegistration, whose texts lie in plain placeholders of their own (and so carries the
// mark).
#include <Orto/PluginLoader/PluginRegistration.h>

#include <cstddef>
#include <cstdint>

#define NOTED_KEY "lazy"
#define NOTED_NAME "@NOTED-NAME-16@@"
#define NOTED_GROUP "@GROUP8@"
#define NOTED_PROVIDES "@NOTED-PROVIDES-64@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@"
#define NOTED_REQUIRES                                                                             \
    "@NOTED-REQUIRES-160@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@"             \
    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@"

namespace {

static_assert(sizeof NOTED_NAME == 17 && sizeof NOTED_GROUP == 9 && sizeof NOTED_PROVIDES == 65 &&
                  sizeof NOTED_REQUIRES == 161,
              "the placeholders' widths are the generator's");

#if defined(NOTED_IN_RODATA)
__attribute__((used, aligned(4))) constexpr auto note =
#else
__attribute__((used, section(".note.pluginloader"), aligned(4)))
PLUGINLOADER_NOTE_NO_SANITIZE constexpr auto note =
#endif
    Plugin::Impl::makeMetadataNote<Plugin::Impl::metadataRecordSize(
        NOTED_KEY, NOTED_NAME, NOTED_GROUP, NOTED_PROVIDES, NOTED_REQUIRES)>(
        1, 0, NOTED_KEY, NOTED_NAME, NOTED_GROUP, NOTED_PROVIDES, NOTED_REQUIRES);

class NoOp : public Plugin::LoaderInitCaller {
public:
    void callInit() override {}
};

NoOp init;

#if defined(NOTED_UNDEFINED) || defined(NOTED_NEEDS_GONE)
extern "C" void notedTemplateMissing();
#endif

#if defined(NOTED_TLS)
__attribute__((tls_model("initial-exec"))) __thread char notedTls[1 << 20];
#endif

#if defined(NOTED_COMPUTED)
// Name, group and provides of the computed registration, each NUL-padded by the copy.
__attribute__((used)) const char computedTexts[3][33] = {"@COMPUTED-NAME@@@@@@@@@@@@@@@@@@",
                                                         "@COMPUTED-GROUP@@@@@@@@@@@@@@@@@",
                                                         "@COMPUTED-PROVIDES@@@@@@@@@@@@@@"};
void computedInit() {}
#endif

struct Registrar {
    Registrar() {
        const unsigned char* record = note.record;
        // The texts must be read from the file's bytes, not folded from the placeholders.
        asm volatile("" : "+r"(record));
        const char* texts[5];
        std::size_t at = 12; // after the version, the unit and the position
        for (const char*& text : texts) {
            const std::uint32_t length = record[at] | record[at + 1] << 8 | record[at + 2] << 16 |
                                         static_cast<std::uint32_t>(record[at + 3]) << 24;
            text = reinterpret_cast<const char*>(record + at + 4);
            at += 4 + length + 1;
        }
        Plugin::Impl::LoaderImpl::registerPlugin(texts[0], texts[1], texts[2], texts[3], texts[4],
                                                 &init);
#if defined(NOTED_UNDEFINED) || defined(NOTED_NEEDS_GONE)
        void (*missing)() = notedTemplateMissing;
        asm volatile("" : "+r"(missing));
#endif
#if defined(NOTED_TLS)
        char* tls = notedTls;
        asm volatile("" : "+r"(tls));
#endif
#if defined(NOTED_COMPUTED)
        const char(*computed)[33] = computedTexts;
        asm volatile("" : "+r"(computed));
        static Plugin::PluginRegistration<void (*)()> registration(
            texts[0], computed[0], computed[1], computed[2], "", computedInit);
#endif
    }
} registrar;

} // namespace
