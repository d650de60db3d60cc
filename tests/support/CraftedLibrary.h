// Shared libraries written byte by byte, in the shapes no compiler makes: thousands of needed
// names and run path entries, tokens that expand past PATH_MAX, a GNU hash table whose buckets
// share one chain. Each is a real library of this machine's class, which the dynamic linker
// opens; it holds no code. Used by the tests, the model's fuzzer and its benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct CraftedLibrary {
    std::vector<std::string> needed; ///< DT_NEEDED, in order
    bool haveRunpath = false;
    std::string runpath; ///< DT_RUNPATH when haveRunpath
    bool haveRpath = false;
    std::string rpath;     ///< DT_RPATH when haveRpath
    std::string soname;    ///< DT_SONAME, when not empty
    bool nodeflib = false; ///< DF_1_NODEFLIB: no default directories for its dependencies
    /// Defined functions named s0, s1, ..., in a GNU hash table of `buckets` buckets.
    std::size_t symbols = 0;
    std::uint32_t buckets = 1;
    /// Every bucket at the first hashed symbol, and one chain through all of them.
    bool sharedChain = false;

    std::vector<unsigned char> bytes() const;
    /// Writes the library to `path`; false when it cannot be written.
    bool write(const std::string& path) const;
};

/// A run path of `entries` directories, each `dir` followed by a number, the last one `last`.
std::string runPathOf(std::size_t entries, const std::string& dir, const std::string& last);
