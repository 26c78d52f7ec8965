// Writes a session to its file while the program runs: the recording
// threads hand over exchanges (a copy of their bytes) and header lines, a
// writer thread of its own turns them into text, compresses it when asked
// and writes it out, at least every 100 ms and whenever 1 MB of text is
// waiting. What waits for the writer is bounded: a recording thread that
// finds 2 MB of payload queued waits until there is room, so the memory
// stays the same whatever the scan size.
//
// When compressing, text that comes slowly (a USB scan, the talk before and
// after an image) goes into one continuous zstd stream flushed at every
// write (stream_packer.h), which keeps its window from one write to the
// next; text that comes faster than one thread compresses it (a fast network
// scan: a flush because 1 MB is waiting) goes out as independent frames
// compressed on three threads (frame_packer.h) until the rate has stayed low
// for a while. Either way a killed program leaves a file that decompresses
// up to its last flush: the stream's frame may be open there, at a block
// boundary, which the reader takes as a session cut there. The stream's
// frame is ended every StreamPacker::kFrameText of text, once the program
// goes quiet and at exit, so a file written to the end, or by a program
// killed while quiet, is whole frames only.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "record/recorder/frame_packer.h"
#include "record/recorder/stream_packer.h"
#include "record/session/session.h"

namespace vk::recorder {

class SessionWriter {
public:
    SessionWriter(int fd, std::string path, bool compress);
    ~SessionWriter();
    SessionWriter(const SessionWriter &) = delete;
    SessionWriter &operator=(const SessionWriter &) = delete;

    // Starts the writer thread; false with *error when it cannot.
    bool start(std::string *error);

    // Text already formatted (header lines, each with its line end).
    void add_text(std::string text);
    void add_exchange(vk::session::Exchange e);

    // Writes everything handed over, then last (the `end` line), and stops
    // the writer thread.
    void finish(const std::string &last);

    // From a signal handler (async-signal-safe): asks the writer thread to
    // write what it was handed and then to write nothing more, and waits up
    // to about two seconds for it. Then write_last() adds the final bytes
    // (a died line) from the handler itself.
    void crash_drain();
    void write_last(const unsigned char *data, std::size_t len);
    bool compressing() const { return compress_; }
    // The file ends inside the stream's open frame, at a block boundary: a
    // last line goes there as the frame's last raw block.
    bool ends_inside_frame() const { return open_frame_; }

private:
    struct Item {
        std::string text;           // preformatted, when is_text
        vk::session::Exchange exchange;
        bool is_text = false;
    };

    void run();
    // Formats one item into text_ (writer thread only).
    void take(Item &item);
    // Writes text_ out (writer thread only); by_size: because kFlushText
    // of it is waiting, not because it has waited long enough.
    void flush(bool by_size);
    // Compressed: whether the next flush goes out as parallel frames.
    bool choose_frames(bool by_size);
    // Ends the stream's open frame, if any (writer thread only).
    void end_stream_frame();
    void write_all(const void *data, std::size_t len);

    const int fd_;
    const std::string path_;
    const bool compress_;

    std::mutex mu_;
    std::condition_variable wake_, room_;
    std::deque<Item> queue_;
    std::size_t queued_ = 0; // payload and text bytes in queue_ and in take()
    bool stopping_ = false;
    std::string last_;

    std::thread thread_;
    std::string text_;                          // formatted, not yet written
    std::chrono::steady_clock::time_point since_; // when text_ got its first unwritten byte
    std::chrono::steady_clock::time_point flushed_at_; // the last flush
    std::unique_ptr<FramePacker> packer_;       // when compressing
    std::unique_ptr<StreamPacker> stream_;      // when compressing
    bool use_frames_ = false;                   // the packer takes the flushes, not the stream
    int slow_flushes_ = 0;                      // flushes by age in a row, while using frames
    std::atomic<bool> open_frame_{false};       // the file ends inside the stream's open frame
    std::atomic<bool> failed_{false};

    std::atomic<bool> crashed_{false};
    std::atomic<bool> parked_{false};   // the writer thread writes nothing more
    std::atomic<bool> writing_{false};  // inside write()
    std::atomic<pid_t> writer_tid_{0};
};

} // namespace vk::recorder
