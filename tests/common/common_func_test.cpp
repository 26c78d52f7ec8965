// Tick clock, file dump, rounding and the model lookups.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <unistd.h>

#include "Common/CommonFunc.h"

namespace {

struct RoundCase {
    double value;
    int significance;
    bool round;
    double expected;
};

TEST(DoubleRound, Table)
{
    const RoundCase cases[] = {
        {1.125, 2, true, 1.12}, // 1.125 + 0.005 lies just below 1.13
        {-1.125, 2, true, -1.12},
        {2.5, 0, true, 3.0},
        {-2.5, 0, true, -3.0},
        {12.3456, 3, true, 12.346},
        {12.3456, 3, false, 12.345},
        {1.999, 2, false, 1.99},
        {-1.999, 2, false, -1.99},
        {7.6, -3, true, 8.0},
        {7.6, -3, false, 7.0},
        {7.6, 0, false, 7.0},
        {123.0, 1, true, 123.0},
    };
    for (const RoundCase &c : cases) {
        EXPECT_EQ(DoubleRound(c.value, c.significance, c.round), c.expected)
            << c.value << " to " << c.significance << (c.round ? " rounded" : " truncated");
    }
}

TEST(DoubleRound, ZeroResultsArePositiveZero)
{
    const RoundCase cases[] = {
        {-0.004, 2, true, 0.0}, {0.0, 3, true, 0.0}, {-0.0, 1, false, 0.0}, {-0.4, 0, false, 0.0}};
    for (const RoundCase &c : cases) {
        const double r = DoubleRound(c.value, c.significance, c.round);
        EXPECT_EQ(r, 0.0);
        EXPECT_FALSE(std::signbit(r)) << c.value;
    }
}

TEST(DoubleRound, OutsideTheRangeTheInputComesBackUnchanged)
{
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(DoubleRound(inf, 2, true), inf);
    EXPECT_EQ(DoubleRound(-inf, 2, false), -inf);
    EXPECT_TRUE(std::isnan(DoubleRound(std::nan(""), 2, true)));
    EXPECT_EQ(DoubleRound(3e9, 0, true), 3e9);
    EXPECT_EQ(DoubleRound(-2147483648.0, 0, false), -2147483648.0);
    EXPECT_EQ(DoubleRound(3e7, 2, false), 3e7); // scaled: 3e9
    // A huge count of places must neither take long nor overflow.
    EXPECT_EQ(DoubleRound(1.5, std::numeric_limits<int>::max(), true), 1.5);
    EXPECT_EQ(DoubleRound(0.0, 400, true), 0.0);
}

TEST(ModelLookup, TableOrderAndTexts)
{
    EXPECT_STREQ(ModelName[0], "QM F410TKJv");
    EXPECT_STREQ(ModelName[1], "QM F412TKJv");
    EXPECT_STREQ(ModelName[2], "QM F410TKB");
    EXPECT_STREQ(ModelName[3], "QM F411TK");
}

struct LookupCase {
    const char *text;
    bool found;
    const char *model; // expected copy with nSize 64
};

TEST(ModelLookup, GetModelNameAndFilterModelName)
{
    const LookupCase cases[] = {
        {"QM F411TK then QM F410TKJv", true, "QM F410TKJv"}, // table order wins over text order
        {"QM F411TKXYZ", true, "QM F411TK"},                 // inside a longer text
        {"MFP QM F410TKB (net)", true, "QM F410TKB"},
        {"QM F412TKJv", true, "QM F412TKJv"},
        {"qm f410tkjv", false, nullptr}, // case matters
        {"QM F410TK", false, nullptr},   // a row's prefix is not a row
        {"", false, nullptr},
    };
    for (const LookupCase &c : cases) {
        char model[64];
        std::memset(model, 'x', sizeof model);
        std::string text = c.text;
        EXPECT_EQ(GetModelName(text.data(), model, 64), c.found) << c.text;
        EXPECT_EQ(FilterModelName(text.data()), c.found) << c.text;
        if (c.found) {
            EXPECT_STREQ(model, c.model);
            for (size_t i = std::strlen(c.model); i < sizeof model; ++i)
                ASSERT_EQ(model[i], '\0') << "padding at " << i;
        } else {
            for (char ch : model)
                ASSERT_EQ(ch, 'x') << "untouched when nothing is found";
        }
        EXPECT_EQ(text, c.text) << "the text is not changed";
    }
}

TEST(ModelLookup, CopyIsBoundedBySize)
{
    char text[] = "scanner QM F410TKJv";
    char model[16];

    std::memset(model, 'x', sizeof model);
    EXPECT_TRUE(GetModelName(text, model, 5));
    EXPECT_EQ(std::string(model, 6), "QM F4x");

    std::memset(model, 'x', sizeof model);
    EXPECT_TRUE(GetModelName(text, model, 0));
    EXPECT_EQ(std::string(model, sizeof model), std::string(sizeof model, 'x'));

    std::memset(model, 'x', sizeof model);
    EXPECT_TRUE(GetModelName(text, model, -3));
    EXPECT_EQ(std::string(model, sizeof model), std::string(sizeof model, 'x'));

    std::memset(model, 'x', sizeof model);
    EXPECT_TRUE(GetModelName(text, model, 11)); // exactly the row's length: no terminator
    EXPECT_EQ(std::string(model, 12), "QM F410TKJvx");
}

TEST(ModelLookup, NullPointersAnswerFalse)
{
    char text[] = "QM F410TKJv";
    char model[64] = {};
    EXPECT_FALSE(GetModelName(nullptr, model, 64));
    EXPECT_FALSE(GetModelName(text, nullptr, 64));
    EXPECT_FALSE(FilterModelName(nullptr));
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SaveFile, AppendsOnlyForOneAndTruncatesOtherwise)
{
    char dir[] = "/tmp/vk-save-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/dump.bin";
    unsigned char first[] = {'a', 'b', 'c', 0, 'd'};
    unsigned char second[] = {'X', 'Y'};

    SaveFile(path.c_str(), first, sizeof first, 0); // created
    EXPECT_EQ(read_file(path), std::string("abc\0d", 5));
    SaveFile(path.c_str(), second, sizeof second, 1);
    EXPECT_EQ(read_file(path), std::string("abc\0dXY", 7));
    SaveFile(path.c_str(), second, sizeof second, 2);
    EXPECT_EQ(read_file(path), "XY");
    SaveFile(path.c_str(), first, 3, 0);
    EXPECT_EQ(read_file(path), "abc");
    SaveFile(path.c_str(), first, 0, 0);
    EXPECT_EQ(read_file(path), "");

    // A path that cannot be opened and a null name are ignored.
    SaveFile((std::string(dir) + "/missing/x").c_str(), first, 3, 0);
    SaveFile(nullptr, first, 3, 0);

    ::unlink(path.c_str());
    ::rmdir(dir);
}

unsigned long monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<unsigned long>(ts.tv_sec) * 1000UL + static_cast<unsigned long>(ts.tv_nsec) / 1000000UL;
}

TEST(TickCount, FollowsTheMonotonicClock)
{
    const unsigned long before = monotonic_ms();
    const unsigned long tick = GetTickCount();
    const unsigned long after = monotonic_ms();
    EXPECT_LE(before, tick);
    EXPECT_LE(tick, after);

    const unsigned long start = GetTickCount();
    ::usleep(120 * 1000);
    const unsigned long elapsed = GetTickCount() - start;
    EXPECT_GE(elapsed, 119UL);
    EXPECT_LT(elapsed, 5000UL); // generous: a loaded machine may oversleep
}

} // namespace
