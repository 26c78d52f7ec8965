// An output file of a scan, opened before the scan starts and filled only
// once the scan succeeded. Where it goes follows output_target.h:
//  - a regular file (or a new one) is written through a file of no name
//    (or, where the file system has none, a hidden temporary name) in the
//    folder of its final target, and appears under that name only at
//    commit(), in one rename: a scan that fails or is cancelled leaves
//    neither a partial file nor a half-written one, an existing file stays
//    as it was, and a symbolic link to it stays and points at the new one;
//  - a character device, FIFO or socket is opened and written in place;
//  - "-" (or the file standard output is) is written to standard output.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace vk::vkscan {

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    ~OutputFile();

    // Checks the target and opens what is to be written; false with
    // *error (the system's reason, e.g. "No such file or directory").
    // A FIFO without a reader is waited for until stopped() holds.
    bool open(const std::string &path, const std::function<bool()> &stopped, std::string *error);

    // The stream to write into; null when not open.
    FILE *stream() const { return stream_; }
    // Also after commit().
    bool to_stdout() const { return mode_ == Mode::Stdout; }

    // Flushes and finishes the output (a regular file: synced and put
    // under its name); false with *error.
    bool commit(std::string *error);

private:
    enum class Mode { Closed, Stdout, InPlace, Replace };

    bool open_in_place(const std::string &path, bool truncate, const std::function<bool()> &stopped,
                       std::string *error);
    bool open_replacement(const std::string &target, std::string *error);
    bool finish_replacement(std::string *error);
    void discard();

    Mode mode_ = Mode::Closed;
    std::string target_;    // Replace: the name renamed over at commit()
    std::string temp_path_; // Replace: empty while the file has no name
    FILE *stream_ = nullptr;
};

} // namespace vk::vkscan
