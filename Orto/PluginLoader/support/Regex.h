// <regex>, for every unit that uses it: libstdc++ 12's own automaton code warns of a
// std::function it copies before setting, once inlined at -O1 and above, so that one warning
// is silenced for the header's code alone and stays on for everything else.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
