/*
 * Checks and writes the outputs of a run, ending the program through refuse() when one cannot be
 * used. open_run_outputs passes each given path to open_output, which compares it with the inputs,
 * stdout and the other output before opening it; finish_output later writes and closes that file.
 * require_stdout has to run before these opens, because a new file takes the lowest free
 * descriptor and could become stdout.
 */
#include "checked_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kestrune::tools {

void require_stdout(const Program& program) {
    if (::fcntl(STDOUT_FILENO, F_GETFL) < 0) {
        refuse(program, std::string("stdout is closed: the console bytes have nowhere to go"));
    }
}

void write_all(const Program& program, std::FILE* stream, std::string_view bytes,
               const char* what) {
    // Cleared so that a failure which sets no errno is reported as "write failed", not with the
    // reason of some earlier call.
    errno = 0;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
    // fwrite may only fill the stream's buffer, so a full disk can first show up in the flush.
    if (!written || std::fflush(stream) != 0) {
        const int error = errno;
        refuse(program, std::string("cannot write ") + what + ": " +
                            (error != 0 ? std::strerror(error) : "write failed"));
    }
}

namespace {

// An inode number is unique only within its device, hence both are compared. Hard links to one
// file match.
bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `path` names the file open on `fd`.
bool is_open_file(const std::string& path, int fd) {
    struct stat named {};
    struct stat open {};
    return ::stat(path.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 && same_inode(named, open);
}

// Compares the device number, not the inode, so another node for the same device counts too.
bool is_null_device(const std::string& path) {
    struct stat named {};
    struct stat null {};
    return ::stat(path.c_str(), &named) == 0 && ::stat("/dev/null", &null) == 0 &&
           S_ISCHR(named.st_mode) && named.st_rdev == null.st_rdev;
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
    if (a == b) {
        return true;
    }
    struct stat first {};
    struct stat second {};
    if (::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0) {
        return same_inode(first, second);
    }
    // One is still to be made: the same path, however it is spelt.
    namespace fs = std::filesystem;
    // weakly_canonical resolves the part of the path that exists and normalizes the rest, so
    // "new.bin" and "./new.bin" compare equal before the file is made.
    std::error_code error;
    const fs::path left = fs::weakly_canonical(fs::absolute(a, error), error);
    if (error) {
        return false;
    }
    const fs::path right = fs::weakly_canonical(fs::absolute(b, error), error);
    return !error && left == right;
}

std::FILE* open_output(const Program& program, const std::string& option, const std::string& path,
                       const std::string& what, std::initializer_list<Input> inputs,
                       const Outputs& outputs) {
    for (const Input& input : inputs) {
        if (same_file(path, input.path)) {
            refuse(program, option + " " + path + " is the run's " + input.name +
                                ", which it reads: it would be overwritten");
        }
    }
    // Nothing written to the null device is kept, so outputs sharing it cannot overwrite each
    // other.
    const bool discards = is_null_device(path);
    if (!discards && is_open_file(path, STDOUT_FILENO)) {
        refuse(program, option + " " + path + " is stdout's file, where " + outputs.on_stdout +
                            ": give it a file of its own");
    }
    for (const Input& other : outputs.others) {
        // An empty path means the other output was not asked for.
        if (!discards && !other.path.empty() && same_file(path, other.path)) {
            refuse(program, option + " " + path + " is also " + other.name +
                                "'s file: give each output a file of its own");
        }
    }
    // Mode "wb" empties an existing file at once, so the checks above must come first.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        refuse(program, "cannot write " + what + " to " + path + ": " + std::strerror(errno));
    }
    return file;
}

RunOutputs open_run_outputs(const Program& program, bool json, const std::string& serial_out,
                            const std::string& screen_path, std::initializer_list<Input> inputs) {
    const char* on_stdout = json ? "the run's JSON goes" : "the console bytes go";
    RunOutputs files;
    if (!serial_out.empty()) {
        files.com1 = open_output(program, "--serial-out", serial_out, "COM1's bytes", inputs,
                                 {on_stdout, {{"--screen", screen_path}}});
    }
    if (!screen_path.empty()) {
        files.screen = open_output(program, "--screen", screen_path, "the screen", inputs,
                                   {on_stdout, {{"--serial-out", serial_out}}});
    }
    return files;
}

void finish_output(const Program& program, std::FILE* file, const std::string& path,
                   const std::string& what, std::string_view bytes) {
    errno = 0;
    const bool written =
        std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() && std::fflush(file) == 0;
    // Saved before fclose, which runs even after a failed write and may change errno. The stream
    // is gone afterwards, so the caller must not use it again.
    const int error = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        refuse(program, "cannot write " + what + " to " + path + ": " +
                            std::strerror(!written && error != 0 ? error : errno));
    }
}

}  // namespace kestrune::tools
