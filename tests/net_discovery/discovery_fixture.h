// Shared set-up of the discovery and probe tests: the host's log streams
// captured in a temporary file, and a check before every library call that
// the process still sits in the private namespaces the harness made.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Common/CommonFunc.h"
#include "Common/debugtool.h"
#include "netsim/namespaces.h"

namespace vk::test {

class CapturedLog {
public:
    CapturedLog() : file_(std::tmpfile())
    {
        g_info_file = file_;
        g_warn_file = file_;
        g_err_file = file_;
    }
    ~CapturedLog()
    {
        g_info_file = g_warn_file = g_err_file = nullptr;
        if (file_)
            std::fclose(file_);
    }
    CapturedLog(const CapturedLog &) = delete;
    CapturedLog &operator=(const CapturedLog &) = delete;

    std::string text() const
    {
        std::string out;
        if (!file_)
            return out;
        std::fflush(file_);
        const long end = std::ftell(file_);
        std::rewind(file_);
        out.resize(end > 0 ? static_cast<std::size_t>(end) : 0);
        if (!out.empty() && std::fread(out.data(), 1, out.size(), file_) != out.size())
            out.clear();
        std::fseek(file_, 0, SEEK_END);
        return out;
    }
    // How often `needle` occurs in the log.
    int count(const std::string &needle) const
    {
        const std::string all = text();
        int n = 0;
        for (std::size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size()))
            ++n;
        return n;
    }

private:
    FILE *file_;
};

// Fails the test unless the calling thread is in the harness's private host
// namespace (only lo and the test's own links visible).
inline void expect_private_network()
{
    std::string why;
    ASSERT_TRUE(vk::netsim::verify_host_namespace(&why)) << why;
}

// Milliseconds since `start` (a GetTickCount reading).
inline unsigned long elapsed_ms(unsigned long start) { return GetTickCount() - start; }

} // namespace vk::test
