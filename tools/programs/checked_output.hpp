// What tools/replay and tools/emulate write, checked: a byte lost on the
// way out (a full disk, a closed stdout) is a failure in one line, never
// a success, and an output file is checked before the run.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

#include "arguments.hpp"

namespace kestrune::tools {

// Refuses when stdout is closed: checked before anything is opened, so
// that no file the program opens takes its descriptor.
void require_stdout(const Program& program);

// All of `bytes` to `stream`, flushed; else "cannot write WHAT: reason".
void write_all(const Program& program, std::FILE* stream, std::string_view bytes, const char* what);

// Whether the two paths name one file: when both exist, the same device
// and inode; else the same path, however it is spelt.
bool same_file(const std::string& a, const std::string& b);

// Opens `path` for writing before the run, so that a path that cannot be
// written is refused with its reason before any output. `inputs` are the
// files the run reads, each by what names it on the command line, none of
// which it may be; nor may it be the file of another of the run's outputs:
// `outputs`, or stdout, of which `on_stdout` says what goes there ("the
// console bytes go").
// The null device may be every output at once.
struct Input {
    const char* name;  // "FILE", "--image"
    std::string path;
};
struct Outputs {
    const char* on_stdout;  // "the console bytes go", "the run's JSON goes"
    std::initializer_list<Input> others = {};
};
// Its refusals say "cannot write WHAT to PATH: reason".
std::FILE* open_output(const Program& program, const std::string& option, const std::string& path,
                       const std::string& what, std::initializer_list<Input> inputs,
                       const Outputs& outputs);

// The files a run writes beside stdout: COM1's bytes (--serial-out) and the
// screen (--screen), each opened by open_output when its path is given,
// checked against `inputs`, stdout (which carries the run's JSON with
// `json`, else the console bytes) and each other.
struct RunOutputs {
    std::FILE* com1 = nullptr;
    std::FILE* screen = nullptr;
};
RunOutputs open_run_outputs(const Program& program, bool json, const std::string& serial_out,
                            const std::string& screen_path, std::initializer_list<Input> inputs);

// Writes `bytes` to the file open_output gave and closes it; a failure is
// refused with its reason.
void finish_output(const Program& program, std::FILE* file, const std::string& path,
                   const std::string& what, std::string_view bytes);

}  // namespace kestrune::tools
