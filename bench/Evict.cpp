// evict: drops files from the page cache without privileges, as after a reboot: for each file
// named (a directory: each regular file in it), fsync, then posix_fadvise(POSIX_FADV_DONTNEED).
// Prints how many of their pages are still resident afterwards (mincore).
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Count {
    long files = 0;
    long pages = 0;
    long resident = 0;
    long failed = 0;
};

void residency(int fd, off_t size, Count& count) {
    if (size == 0)
        return;
    void* map = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return;
    const long page = ::sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> vector(static_cast<std::size_t>((size + page - 1) / page));
    if (::mincore(map, static_cast<std::size_t>(size), vector.data()) == 0)
        for (unsigned char in : vector) {
            ++count.pages;
            count.resident += in & 1;
        }
    ::munmap(map, static_cast<std::size_t>(size));
}

void evict(const std::string& path, Count& count) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat status;
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ++count.failed;
        if (fd >= 0)
            ::close(fd);
        return;
    }
    // Dirty pages are not dropped: write them first.
    if (::fsync(fd) != 0 || ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0)
        ++count.failed;
    ++count.files;
    residency(fd, status.st_size, count);
    ::close(fd);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: evict FILE_OR_DIRECTORY...\n", stderr);
        return 2;
    }
    Count count;
    for (int i = 1; i < argc; ++i) {
        const std::string path = argv[i];
        struct stat status;
        if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            DIR* dir = ::opendir(path.c_str());
            while (const dirent* entry = dir ? ::readdir(dir) : nullptr)
                if (entry->d_name[0] != '.')
                    evict(path + "/" + entry->d_name, count);
            if (dir)
                ::closedir(dir);
        } else {
            evict(path, count);
        }
    }
    std::printf("evicted %ld files: %ld of %ld pages still resident\n", count.files, count.resident,
                count.pages);
    return count.failed ? 1 : 0;
}
