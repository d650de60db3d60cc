// Fuzzes the prediction of an open on a file of arbitrary bytes, in a model without a host:
// it never reads outside the file (the sanitizers watch), every failure has a category of the
// one list and the linker's text about a named object, and a failed open leaves the model as
// it was, so that opening the same file again gives the same verdict.
//
// An input that starts with the byte 0xCA instead names a shape and its sizes, and the fuzzer
// builds that library (tests/support/CraftedLibrary.h): byte 1 picks the shape (hundreds of
// needed names over run path directories that are missing; $ORIGIN repeated past PATH_MAX in
// a deep directory; a GNU hash table whose buckets share one chain, under a library that fails
// to open), bytes 2-5 two sizes up to 500 and byte 6 a variant. The inputs of CI's
// -max_len=4096 are too small for these shapes.
//
// Either way the model's counted work stays in proportion to the bytes of the files built
// here: candidates, directory checks and chain steps each within twice those bytes, bytes
// expanded within 600 times (a 7-byte $ORIGIN stands for up to PATH_MAX bytes), plus 64 K for
// a shape, which reads nothing else, and plus 4 M for other bytes, which may name any library
// of the machine.
//
// Seeds (fuzz/corpus/LinkerModelFuzzer/): those of the ELF reader's fuzzer, the stripped
// libraries tiny64.so and tiny32.so, the fixture plugin libAlpha.so and one input per shape.
#include "FuzzSupport.h"

#include "support/CraftedLibrary.h"

#include "elf/LinkerModel.h"
#include "elf/OpenFailure.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr unsigned char ShapeMark = 0xCA;
constexpr std::size_t MostNames = 500;

/// The directory of this process's inputs: the input, a directory of links to one leaf
/// library for the needed names, and a directory about 2,000 bytes deep.
struct FuzzDir {
    std::string root, libs, deep;

    FuzzDir() {
        char dir[] = "/tmp/linker-model-fuzz-XXXXXX";
        if (!mkdtemp(dir))
            std::abort();
        root = dir;
        libs = root + "/libs";
        if (::mkdir(libs.c_str(), 0755) != 0 || !CraftedLibrary().write(libs + "/libleaf.so"))
            std::abort();
        for (std::size_t i = 0; i < MostNames; ++i)
            if (::symlink("libleaf.so", (libs + "/libn" + std::to_string(i) + ".so").c_str()))
                std::abort();
        deep = root;
        while (deep.size() < 2000) {
            deep += "/" + std::string(200, 'd');
            if (::mkdir(deep.c_str(), 0755) != 0)
                std::abort();
        }
    }
    // A run that ends by its time limit leaves nothing behind; one that crashes keeps the
    // directory beside its artifact.
    ~FuzzDir() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};

const FuzzDir& fuzzDir() {
    static const FuzzDir dir;
    return dir;
}

std::size_t sizeAt(const std::uint8_t* data, std::size_t at) {
    return 1 + (data[at] | std::size_t{data[at + 1]} << 8) % MostNames;
}

/// Writes the shape the input names; the path to open, and the bytes written, in `bytes`.
std::string buildShape(const std::uint8_t* data, std::size_t size, std::size_t& bytes) {
    const FuzzDir& dir = fuzzDir();
    std::uint8_t head[7] = {};
    for (std::size_t i = 0; i < sizeof head && i < size; ++i)
        head[i] = data[i];
    const std::size_t first = sizeAt(head, 2), second = sizeAt(head, 4);
    const bool variant = head[6] & 1;
    CraftedLibrary plugin;
    std::string path = dir.root + "/libplugin.so";
    switch (head[1] % 3) {
    case 0: // needed names over run path directories, all but the last missing
        for (std::size_t i = 0; i < first; ++i)
            plugin.needed.push_back("libn" + std::to_string(i) + ".so");
        if (variant)
            plugin.needed.push_back("libmissing.so");
        plugin.haveRunpath = true;
        plugin.runpath = runPathOf(second, dir.root + "/missing/d", dir.libs);
        break;
    case 1: // $ORIGIN repeated in a deep directory, a needed name nowhere
        plugin.needed = {"libmissing.so"};
        plugin.haveRunpath = true;
        plugin.nodeflib = variant;
        for (std::size_t i = 0; i < second % 64 + 1; ++i) {
            plugin.runpath += i ? ":" : "";
            for (std::size_t t = 0; t < first; ++t)
                plugin.runpath += "$ORIGIN";
            plugin.runpath += "/d" + std::to_string(i);
        }
        path = dir.deep + "/libplugin.so";
        break;
    default: { // buckets sharing one chain, under a library that fails to open
        CraftedLibrary chain;
        chain.symbols = first * 10;
        chain.buckets = static_cast<std::uint32_t>(second);
        chain.sharedChain = !variant;
        const std::vector<unsigned char> chainBytes = chain.bytes();
        bytes += chainBytes.size();
        if (!chain.write(dir.root + "/libchain.so"))
            std::abort();
        plugin.needed = {"libchain.so", "libmissing.so"};
        plugin.haveRunpath = true;
        plugin.runpath = "$ORIGIN";
    }
    }
    bytes += plugin.bytes().size();
    if (!plugin.write(path))
        std::abort();
    return path;
}

void checkWork(const Plugin::Impl::LinkerModel& model, std::size_t bytes, bool shape) {
    const Plugin::Impl::LinkerModel::Work work = model.work();
    const std::uint64_t constant = shape ? std::uint64_t{64} << 10 : std::uint64_t{4} << 20;
    FUZZ_CHECK(work.candidates <= 2 * bytes + constant);
    FUZZ_CHECK(work.directoryChecks <= 2 * bytes + constant);
    FUZZ_CHECK(work.chainSteps <= 2 * bytes + constant);
    FUZZ_CHECK(work.bytesExpanded <= 600 * bytes + constant);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string path;
    std::size_t bytes = 0;
    const bool shape = size > 0 && data[0] == ShapeMark;
    if (shape) {
        path = buildShape(data, size, bytes);
    } else {
        path = fuzzDir().root + "/libinput.so";
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (!file)
            std::abort();
        if (size > 0 && std::fwrite(data, 1, size, file) != size)
            std::abort();
        std::fclose(file);
        bytes = size;
    }

    Plugin::Impl::LinkerModel model((Plugin::Impl::LinkerModel::Options()));
    const Plugin::Impl::OpenFailure first = model.open(path);
    Plugin::Impl::OpenFailureKind kind;
    FUZZ_CHECK(Plugin::Impl::openFailureFromName(Plugin::Impl::openFailureName(first.kind), kind));
    FUZZ_CHECK(kind == first.kind);
    if (first.failed()) {
        FUZZ_CHECK(first.linkerText.find(": ") != std::string::npos);
        FUZZ_CHECK(!first.library.empty());
        FUZZ_CHECK(first.directoriesTried.size() <= 64);
        FUZZ_CHECK(first.directoriesTried.size() <= first.directoriesTriedCount);
        // Nothing of a failed open stays: the same file fails the same way again.
        const Plugin::Impl::OpenFailure again = model.open(path);
        FUZZ_CHECK(again.kind == first.kind);
        FUZZ_CHECK(again.linkerText == first.linkerText);
    } else {
        // An opened file is loaded: opening it again maps and binds nothing new.
        FUZZ_CHECK(!model.open(path).failed());
    }
    checkWork(model, bytes, shape);
    return 0;
}
