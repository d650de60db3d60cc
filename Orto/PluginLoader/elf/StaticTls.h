// The static TLS block as the dynamic linker lays it out at a program's start and gives it to
// libraries opened later (glibc's dl-tls.c and _dl_try_allocate_static_tls).
#pragma once

#include "elf/LoadedObject.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Plugin {
namespace Impl {
namespace Rtld {

class StaticTls {
    std::uint64_t used_ = 0; // what the start and the opens so far have taken
    std::uint64_t size_ = 0; // the block, with the reserve for libraries opened later
    std::size_t reserve_ = 0;
    std::uint64_t align_ = 64; // the block's: the start's largest TLS alignment, at least 64

public:
    /// Lays out the start's TLS blocks, `modules` in module order, the program first, with a
    /// reserve of 288 bytes of initial-exec TLS for each of `namespaces` and `optional` bytes
    /// (glibc.rtld.nns and glibc.rtld.optional_static_tls; measured on glibc 2.36: 1,664
    /// bytes with their defaults).
    void layOut(const std::vector<const LoadedObject*>& modules, std::size_t namespaces,
                std::size_t optional);

    /// Gives each of `users` that has TLS and none yet a part of what is left of the block,
    /// as an open of `root` makes the linker do; false with `failure` set, and nothing given,
    /// when one does not fit or asks for an alignment past the block's.
    bool allocate(const std::vector<const LoadedObject*>& users, const LoadedObject& root,
                  OpenFailure& failure);
};

} // namespace Rtld
} // namespace Impl
} // namespace Plugin
