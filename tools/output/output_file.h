// An output file of a tool, opened before the work starts and put in
// place only once the whole output was written. Where it goes follows
// output_target.h:
//  - a regular file (or a new one) is written through a file of no name
//    (or, where the file system has none, a hidden temporary name) in the
//    folder of its final target, and appears under that name only at
//    commit(): linked there when no file has the name, else linked under a
//    hidden name and renamed over it. A tool that fails or is stopped
//    leaves neither a partial file nor a half-written one, an existing file
//    stays as it was, and a symbolic link to it stays and points at the
//    new one;
//  - a character device, FIFO or socket is opened and written in place;
//  - "-" (or the file standard output is) is written to standard output.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "Common/internal/unique_fd.h"
#include "tools/output/output_target.h"

namespace vk::output {

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    ~OutputFile();

    // Checks the target and opens what is to be written; false with
    // *error (the system's reason, e.g. "No such file or directory") and,
    // when given, *refusal (what kind of target was refused). A FIFO
    // without a reader is waited for until stopped() holds.
    bool open(const std::string &path, const std::function<bool()> &stopped, std::string *error,
              OutputTarget::Refusal *refusal = nullptr);

    // A descriptor of its own (close-on-exec) on the open output, for a
    // writer that owns what it writes through; invalid when not open.
    vk::UniqueFd descriptor() const;
    // A stream on the open output, made at the first call and flushed and
    // closed by commit(); null when not open.
    FILE *stream();
    // Also after commit().
    bool to_stdout() const { return stdout_; }
    // A regular file that is written where nobody reads it until commit():
    // what was written may be taken back (truncated) before then.
    bool replaces() const { return mode_ == Mode::Replace; }

    // Flushes and finishes the output (a regular file: synced and put
    // under its name); false with *error, the output given up.
    bool commit(std::string *error);

private:
    enum class Mode { Closed, Open, Replace };

    bool open_in_place(const std::string &path, bool truncate, const std::function<bool()> &stopped,
                       std::string *error);
    bool open_replacement(const std::string &target, std::string *error);
    // Closes the finished output; false with *error when the close fails.
    bool close_output(std::string *error);
    bool finish_replacement(std::string *error);
    bool close_stream(std::string *error);
    void discard();

    Mode mode_ = Mode::Closed;
    bool stdout_ = false;
    std::string target_;    // Replace: the name the file takes at commit()
    std::string temp_path_; // Replace: empty while the file has no name
    vk::UniqueFd fd_;
    FILE *stream_ = nullptr;
};

} // namespace vk::output
