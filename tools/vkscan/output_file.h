// An output file of a scan, opened before the scan starts and written
// through a file of no name (or, where the file system has none, a hidden
// temporary name) in the same folder; it appears under its name only at
// commit(), in one rename. A scan that fails or is cancelled leaves neither
// a partial file nor a half-written one; an existing file of that name
// stays as it was.
#pragma once

#include <cstdio>
#include <string>

namespace vkscan {

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    ~OutputFile();

    // Checks the folder and makes the file to write; false with *error
    // (the system's reason, e.g. "No such file or directory").
    bool open(const std::string &path, std::string *error);

    // The stream to write into; null when not open.
    FILE *stream() const { return stream_; }

    // Flushes, syncs and puts the file under its name; false with *error.
    bool commit(std::string *error);

private:
    void discard();

    std::string path_;
    std::string temp_path_; // empty while the file has no name
    FILE *stream_ = nullptr;
};

} // namespace vkscan
