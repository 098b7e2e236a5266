/*
 * Reads the leading bytes of a regular file into memory and hands each failure back as one line of
 * text in the result, closing the descriptor it opened on success and failure alike.
 */
#include "boot_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrune::tools {
namespace {

FileBytes fail(int fd, std::string error) {
    if (fd >= 0) {
        ::close(fd);
    }
    return {{}, std::move(error)};
}

}  // namespace

FileBytes read_regular_file(const char* path, u64 limit) {
    // Without O_NONBLOCK, opening a pipe that has no writer would hang here, before the file type
    // could be checked.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return fail(-1, std::string("cannot read ") + path + ": " + std::strerror(errno));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return fail(fd, std::string("cannot read ") + path + ": " + std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return fail(fd, std::string(path) + " is not a regular file");
    }
    const u64 size = static_cast<u64>(info.st_size);
    std::vector<u8> bytes(static_cast<usize>(size < limit ? size : limit));
    usize got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail(fd, std::string("cannot read ") + path + ": " + std::strerror(errno));
        }
        if (n == 0) {
            break;  // the file shrank while it was read
        }
        got += static_cast<usize>(n);
    }
    ::close(fd);
    // Drops the zeroed tail after an early end of file: 100 bytes expected and 60 read leaves 60.
    bytes.resize(got);
    return {std::move(bytes), {}};
}

}  // namespace kestrune::tools
