// The static TLS block: the layout of the start's blocks (_dl_determine_tlsoffset, the thread
// control block above them) and the allocation for libraries opened later.
#include "elf/StaticTls.h"

#include <algorithm>
#include <set>
#include <string>

namespace Plugin {
namespace Impl {
namespace Rtld {

// Models how much of the static TLS block is taken and whether later libraries still fit. layOut
// must run first: it places the start's TLS segments, filling alignment gaps where it can, and
// fixes the size, reserve and alignment. Each allocate then charges an open's libraries against
// the remainder and commits only when they all fit, so a refused open changes neither the block
// nor the objects.
void StaticTls::layOut(const std::vector<const LoadedObject*>& modules, std::size_t namespaces,
                       std::size_t optional) {
    constexpr std::size_t IeTlsPerNamespace = 288;
    reserve_ = namespaces * IeTlsPerNamespace + optional;
    std::uint64_t maxAlign = 64; // the thread control block's alignment
    std::uint64_t freeTop = 0, freeBottom = 0, offset = 0;
    const auto roundUp = [](std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; };
    for (const LoadedObject* map : modules) {
        const std::uint64_t align = map->tlsAlign;
        // The mask works only for an alignment that is a power of two.
        const std::uint64_t firstByte = (-map->tlsFirstByte) & (align - 1);
        const std::uint64_t size = map->tlsSize;
        maxAlign = std::max(maxAlign, align);
        // Try the remembered gap first; a module that fits there leaves `offset` alone.
        if (freeBottom - freeTop >= size) {
            const std::uint64_t off = roundUp(freeTop + size - firstByte, align) + firstByte;
            if (off <= freeBottom) {
                freeTop = off;
                continue;
            }
        }
        const std::uint64_t off = roundUp(offset + size - firstByte, align) + firstByte;
        // Only one gap is kept, and a larger one replaces it. A first module of 10 bytes aligned
        // to 16 ends at offset 16 and leaves the gap 0 to 6; a second of 4 bytes aligned to 4 then
        // goes into it at offset 4.
        if (off > offset + size + (freeBottom - freeTop)) {
            freeTop = offset;
            freeBottom = off - size;
        }
        offset = off;
    }
    used_ = offset;
    align_ = maxAlign;
    // Rounded up to whole alignments: offset 16, reserve 1,664 and alignment 64 give 1,728.
    size_ = (offset + reserve_ + maxAlign - 1) / maxAlign * maxAlign;
}

bool StaticTls::allocate(const std::vector<const LoadedObject*>& users, const LoadedObject& root,
                         OpenFailure& failure) {
    // Work on a copy, so that a refusal halfway leaves `used_` as it was.
    std::uint64_t used = used_;
    std::set<const LoadedObject*> given;
    for (const LoadedObject* user : users) {
        // `users` may name an object repeatedly; the set charges it once.
        if (!user->hasTls || user->staticTlsGiven || !given.insert(user).second)
            continue;
        const std::uint64_t freeBytes = size_ > used ? size_ - used : 0;
        const std::uint64_t block = user->tlsSize + user->tlsFirstByte;
        // The linker refuses an alignment past the block's before it looks at the room left.
        const bool overAligned = user->tlsAlign > align_;
        if (overAligned || freeBytes < block) {
            failure.kind = OpenFailureKind::StaticTls;
            failure.library = user->name;
            failure.neededBy = root.name;
            failure.linkerText = user->name + ": cannot allocate memory in static TLS block";
            failure.detail =
                overAligned
                    ? user->name + "'s TLS block is aligned to " + std::to_string(user->tlsAlign) +
                          " bytes, past the " + std::to_string(align_) +
                          " of the static TLS block (the largest alignment of the TLS of the "
                          "host's start)"
                    : user->name + " needs " + std::to_string(block) + " bytes of static TLS, " +
                          std::to_string(freeBytes) + " are left of the " +
                          std::to_string(reserve_) +
                          " the dynamic linker keeps for libraries opened later";
            return false;
        }
        // Takes the block and the padding its alignment costs. With 1,712 bytes free, a block of
        // 100, alignment 16 and first byte 0, n is 100 and 112 bytes are used.
        const std::uint64_t n = (freeBytes - block) / user->tlsAlign;
        used += freeBytes - n * user->tlsAlign - user->tlsFirstByte;
    }
    used_ = used;
    for (const LoadedObject* user : given)
        const_cast<LoadedObject*>(user)->staticTlsGiven = true;
    return true;
}

} // namespace Rtld
} // namespace Impl
} // namespace Plugin
