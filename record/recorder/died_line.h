// The last line of a session whose program died of a signal, built for the
// recorder's signal handler: no allocation, no library call, so it is safe
// to run there.
#pragma once

#include <cstddef>

namespace vk::recorder {

// The name of the fatal signals the recorder catches ("SIGSEGV"), null for
// any other.
const char *crash_signal_name(int sig);

// Writes "died SIGNAME\n" into out (as one zstd frame of a raw block when
// zstd_frame) and returns its length; 0 when it does not fit in cap or sig
// is not one of crash_signal_name's.
std::size_t died_record(int sig, bool zstd_frame, unsigned char *out, std::size_t cap);

// The same line as the raw last block of a zstd frame the file leaves open
// at a block boundary (stream_packer.h): it ends that frame.
std::size_t died_last_block(int sig, unsigned char *out, std::size_t cap);

} // namespace vk::recorder
