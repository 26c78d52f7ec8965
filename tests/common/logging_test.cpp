// Logging: prefixes, null streams, the standard-stream fallback and
// vk_dbg_start's handling of null arguments.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "Common/debugtool.h"

namespace {

// A temporary stream whose whole content can be read back.
class CapturedStream {
public:
    CapturedStream() : file_(std::tmpfile()) {}
    ~CapturedStream() { std::fclose(file_); }
    FILE *get() const { return file_; }
    std::string text() const
    {
        std::string out;
        const long end = std::ftell(file_);
        std::rewind(file_);
        out.resize(static_cast<size_t>(end));
        if (end > 0 && std::fread(out.data(), 1, out.size(), file_) != out.size())
            out.clear();
        std::fseek(file_, 0, SEEK_END);
        return out;
    }

private:
    FILE *file_;
};

// Sends one of the standard descriptors to a temporary file while alive.
class RedirectedFd {
public:
    explicit RedirectedFd(int fd) : fd_(fd), saved_(::dup(fd)), capture_(std::tmpfile())
    {
        std::fflush(nullptr);
        ::dup2(::fileno(capture_), fd_);
    }
    ~RedirectedFd()
    {
        restore();
        std::fclose(capture_);
    }
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(nullptr);
        ::dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
    }
    std::string text()
    {
        restore();
        std::string out(4096, '\0');
        std::rewind(capture_);
        out.resize(std::fread(out.data(), 1, out.size(), capture_));
        return out;
    }

private:
    int fd_;
    int saved_;
    FILE *capture_;
};

class Logging : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset()
    {
        g_err_file = g_warn_file = g_info_file = nullptr;
        g_print2std = 0;
    }
};

using LogFn = void (*)(const char *, int, const char *, ...);

struct PrefixCase {
    LogFn log;
    int line;
    const char *expected;
};

TEST_F(Logging, PrefixesPadTheLineToFiveAndKeepLongerNumbers)
{
    const PrefixCase cases[] = {
        {__DBG_INFO, 7, "INFO: File[ a/b.cpp ], at Line[ 7     ] : hello 42\n"},
        {__DBG_WARN, 7, "WARN: File[ a/b.cpp ], at Line[ 7     ] : hello 42\n"},
        {__DBG_ERR, 7, "ERR : File[ a/b.cpp ], at Line[ 7     ] : hello 42\n"},
        {__DBG_ERR, 12345, "ERR : File[ a/b.cpp ], at Line[ 12345 ] : hello 42\n"},
        {__DBG_INFO, 123456, "INFO: File[ a/b.cpp ], at Line[ 123456 ] : hello 42\n"},
    };
    for (const PrefixCase &c : cases) {
        CapturedStream out;
        vk_dbg_start(out.get(), out.get(), out.get());
        c.log("a/b.cpp", c.line, "hello %d\n", 42);
        EXPECT_EQ(out.text(), c.expected);
    }
}

TEST_F(Logging, MessageWithoutLineEndRunsIntoTheNextPrefix)
{
    CapturedStream out;
    vk_dbg_start(out.get(), nullptr, nullptr);
    __DBG_ERR("f.cpp", 1, "IPv4 sendto failed");
    __DBG_ERR("f.cpp", 2, "Sendto fail\n");
    EXPECT_EQ(out.text(), "ERR : File[ f.cpp ], at Line[ 1     ] : IPv4 sendto failed"
                          "ERR : File[ f.cpp ], at Line[ 2     ] : Sendto fail\n");
}

TEST_F(Logging, EachMessageIsFlushedAtOnce)
{
    // A stream with a large buffer of its own: the text must reach the
    // file before the stream is closed.
    char path[] = "/tmp/vk-log-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE *stream = ::fdopen(fd, "w");
    static char buffer[65536];
    std::setvbuf(stream, buffer, _IOFBF, sizeof buffer);
    vk_dbg_start(stream, nullptr, nullptr);
    __DBG_ERR("f.cpp", 3, "Sendto fail\n");
    char got[256] = {};
    const int reader = ::open(path, O_RDONLY);
    const ssize_t n = ::read(reader, got, sizeof got - 1);
    ::close(reader);
    g_err_file = nullptr;
    std::fclose(stream);
    ::unlink(path);
    EXPECT_EQ(std::string(got, n > 0 ? static_cast<size_t>(n) : 0),
              "ERR : File[ f.cpp ], at Line[ 3     ] : Sendto fail\n");
}

TEST_F(Logging, NullStreamsWriteNothingAnywhere)
{
    RedirectedFd out(STDOUT_FILENO);
    RedirectedFd err(STDERR_FILENO);
    __DBG_INFO("f.cpp", 1, "info\n");
    __DBG_WARN("f.cpp", 1, "warn\n");
    __DBG_ERR("f.cpp", 1, "err\n");
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(g_info_file, nullptr);
    EXPECT_EQ(g_warn_file, nullptr);
    EXPECT_EQ(g_err_file, nullptr);
}

TEST_F(Logging, FallbackInstallsTheStandardStreamAndWritesFromTheNextCall)
{
    g_print2std = 1;
    {
        RedirectedFd out(STDOUT_FILENO);
        __DBG_INFO("f.cpp", 1, "first\n");
        EXPECT_EQ(g_info_file, stdout);
        __DBG_INFO("f.cpp", 2, "second\n");
        EXPECT_EQ(out.text(), "INFO: File[ f.cpp ], at Line[ 2     ] : second\n");
    }
    {
        RedirectedFd err(STDERR_FILENO);
        __DBG_WARN("f.cpp", 3, "first\n");
        __DBG_ERR("f.cpp", 4, "first\n");
        EXPECT_EQ(g_warn_file, stderr);
        EXPECT_EQ(g_err_file, stderr);
        __DBG_WARN("f.cpp", 5, "w\n");
        __DBG_ERR("f.cpp", 6, "e\n");
        EXPECT_EQ(err.text(), "WARN: File[ f.cpp ], at Line[ 5     ] : w\n"
                              "ERR : File[ f.cpp ], at Line[ 6     ] : e\n");
    }
}

TEST_F(Logging, StartReplacesOnlyTheLevelsGivenAndLeavesTheFallbackSwitch)
{
    CapturedStream a, b, c, d;
    g_print2std = 5;
    vk_dbg_start(a.get(), nullptr, b.get());
    EXPECT_EQ(g_err_file, a.get());
    EXPECT_EQ(g_warn_file, nullptr);
    EXPECT_EQ(g_info_file, b.get());

    vk_dbg_start(nullptr, c.get(), nullptr);
    EXPECT_EQ(g_err_file, a.get());
    EXPECT_EQ(g_warn_file, c.get());
    EXPECT_EQ(g_info_file, b.get());

    vk_dbg_start(nullptr, nullptr, nullptr);
    EXPECT_EQ(g_err_file, a.get());
    EXPECT_EQ(g_warn_file, c.get());
    EXPECT_EQ(g_info_file, b.get());
    EXPECT_EQ(g_print2std, 5);

    // A stream set later takes over at once, also after a fallback.
    g_print2std = 1;
    g_info_file = nullptr;
    __DBG_INFO("f.cpp", 1, "installs stdout\n");
    vk_dbg_start(nullptr, nullptr, d.get());
    __DBG_INFO("f.cpp", 2, "to d\n");
    EXPECT_EQ(d.text(), "INFO: File[ f.cpp ], at Line[ 2     ] : to d\n");
}

TEST_F(Logging, CallSiteMacroNamesTheProjectRelativeSourceFile)
{
    CapturedStream out;
    vk_dbg_start(nullptr, nullptr, out.get());
    VK_INFO("here\n");
    const int line = __LINE__ - 1;
    char expected[128];
    std::snprintf(expected, sizeof expected, "INFO: File[ tests/common/logging_test.cpp ], at Line[ %-5d ] : here\n", line);
    EXPECT_EQ(out.text(), expected);
}

} // namespace
