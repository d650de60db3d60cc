// Fuzzes the prediction of an open on a file of arbitrary bytes, in a model without a host:
// it never reads outside the file (the sanitizers watch), every failure has a category of the
// one list and the linker's text about a named object, and a failed open leaves the model as
// it was, so that opening the same file again gives the same verdict.
//
// Seeds (fuzz/corpus/LinkerModelFuzzer/): those of the ELF reader's fuzzer, the stripped
// libraries tiny64.so and tiny32.so and the fixture plugin libAlpha.so.
#include "FuzzSupport.h"

#include "elf/LinkerModel.h"
#include "elf/OpenFailure.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

/// The file each input is written to, in a directory of its own.
const std::string& inputPath() {
    static const std::string path = [] {
        char dir[] = "/tmp/linker-model-fuzz-XXXXXX";
        if (!mkdtemp(dir))
            std::abort();
        return std::string(dir) + "/libinput.so";
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = inputPath();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size)
        std::abort();
    std::fclose(file);

    Plugin::Impl::LinkerModel model((Plugin::Impl::LinkerModel::Options()));
    const Plugin::Impl::OpenFailure first = model.open(path);
    Plugin::Impl::OpenFailureKind kind;
    FUZZ_CHECK(Plugin::Impl::openFailureFromName(Plugin::Impl::openFailureName(first.kind), kind));
    FUZZ_CHECK(kind == first.kind);
    if (first.failed()) {
        FUZZ_CHECK(first.linkerText.find(": ") != std::string::npos);
        FUZZ_CHECK(!first.library.empty());
        // Nothing of a failed open stays: the same file fails the same way again.
        const Plugin::Impl::OpenFailure again = model.open(path);
        FUZZ_CHECK(again.kind == first.kind);
        FUZZ_CHECK(again.linkerText == first.linkerText);
    } else {
        // An opened file is loaded: opening it again maps and binds nothing new.
        FUZZ_CHECK(!model.open(path).failed());
    }
    return 0;
}
