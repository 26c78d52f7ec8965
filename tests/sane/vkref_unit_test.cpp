// What the back-end vkref judges and computes on its own: option values,
// the scan window, the scanner's replies, vkref.conf, device names.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include "backend/config.h"
#include "backend/debug.h"
#include "backend/devices.h"
#include "backend/load_reason.h"
#include "backend/options.h"
#include "backend/scan_protocol.h"
}

#include "tests/support/own_sane_config.h"

namespace {

// SANE_CONFIG_DIR names a folder of this program's own whose dll.conf lists
// only vkref: nothing it loads or runs reads the machine's SANE folders or
// starts their back-ends.
const testing::Environment *const kOwnSaneConfig = testing::AddGlobalTestEnvironment(new vk::test::OwnSaneConfig);

// Builds the capabilities the option and window tests start from. Only the feeder flag varies, so
// a case with a feeder and one without differ in nothing else.
vkref_caps glass_caps(bool feeder)
{
    vkref_caps c;
    vkref_default_caps(&c); // 215.9 x 297 mm, 75-600 dpi
    c.has_feeder = feeder;
    return c;
}

// One value handed to vkref_options_set on freshly initialised options, and what has to come back.
// Because the other corner still has its initial value, the expected number may depend on it: br-x
// is held off tl-x at 0, and tl-x off br-x at 215.9.
struct SetCase {
    const char *what;
    int option;
    double value;    // mm for geometry, dpi for the resolution
    double kept;     // the value written back
    bool inexact;
};

// Covers the two ways a number is corrected. A resolution goes to the nearest listed one: 200 is
// 50 from 150 but 100 from 300, so 150 is kept. A corner is held to the glass and then kept at
// least one pixel from its opposite corner. One pixel at 75 dpi is 25.4 / 75 = 0.339 mm, so tl-y
// of 300 is first held to 297 and ends at 297 - 0.339 = 296.661.
TEST(VkrefOptions, NumbersAreClampedOrRoundedToWhatTheScannerHas)
{
    const SetCase cases[] = {
        {"a listed resolution", VKREF_OPT_RESOLUTION, 300, 300, false},
        {"between two: the nearer", VKREF_OPT_RESOLUTION, 200, 150, true},
        {"halfway: the lower", VKREF_OPT_RESOLUTION, 450, 300, true},
        {"above the highest", VKREF_OPT_RESOLUTION, 1200, 600, true},
        {"below the lowest", VKREF_OPT_RESOLUTION, 1, 75, true},
        {"inside the glass", VKREF_OPT_BR_X, 100, 100, false},
        {"past the glass's width", VKREF_OPT_BR_X, 500, 215.9, true},
        // 297 is br-y's value: an empty window, so one pixel (75 dpi) above it.
        {"past the glass's height", VKREF_OPT_TL_Y, 300, 296.661, true},
        {"negative", VKREF_OPT_TL_X, -5, 0, true},
        // A front-end's -x 0 -y 0 sets br-x and br-y to tl-x and tl-y (0).
        {"no width: one pixel wide", VKREF_OPT_BR_X, 0, 0.339, true},
        {"no height: one pixel high", VKREF_OPT_BR_Y, 0, 0.339, true},
        {"inside tl-x's pixel: one pixel wide", VKREF_OPT_BR_X, 0.1, 0.339, true},
        {"tl-x on br-x: one pixel before it", VKREF_OPT_TL_X, 215.9, 215.561, true},
        {"one pixel is enough", VKREF_OPT_BR_X, 0.34, 0.34, false},
    };
    for (const SetCase &c : cases) {
        // Fresh options for each case: a corner moved by an earlier case would otherwise change
        // where the next one is clamped.
        vkref_options o;
        const vkref_caps caps = glass_caps(false);
        vkref_options_init(&o, &caps);
        // Geometry travels as SANE's 16.16 fixed point and the resolution as a plain integer, so
        // the same SANE_Word has to be packed and unpacked differently for the two.
        const bool fixed = c.option != VKREF_OPT_RESOLUTION;
        SANE_Word v = fixed ? SANE_FIX(c.value) : static_cast<SANE_Word>(c.value);
        // Starts with all bits set, so that a setter which left info unwritten would show up as
        // inexact in the cases that expect an exact value.
        SANE_Int info = -1;
        ASSERT_EQ(SANE_STATUS_GOOD, vkref_options_set(&o, c.option, &v, &info)) << c.what;
        const double kept = fixed ? SANE_UNFIX(v) : v;
        // The tolerance absorbs the fixed-point step of 1/65536 mm and the three decimals in the
        // table; it is far smaller than a pixel, so a missing one-pixel correction still fails.
        EXPECT_NEAR(c.kept, kept, 0.001) << c.what;
        EXPECT_EQ(c.inexact, (info & SANE_INFO_INEXACT) != 0) << c.what;
        // The raw words are compared here without tolerance: the value written back to the caller
        // and the value stored must be the same bits.
        SANE_Word got = 0;
        ASSERT_EQ(SANE_STATUS_GOOD, vkref_options_get(&o, c.option, &got));
        EXPECT_EQ(v, got) << c.what << ": the value kept is the value read";
    }
}

// A string is matched without regard to case, but one that isn't in the list is refused instead of
// being replaced by a near one, unlike the numbers. The second half starts over without a feeder,
// where the source can no longer be set.
TEST(VkrefOptions, StringsMustBeListed)
{
    vkref_options o;
    const vkref_caps with_feeder = glass_caps(true);
    vkref_options_init(&o, &with_feeder);
    // A writable array with room to spare, because the setter writes the listed spelling back into
    // the caller's buffer.
    char text[32] = "gray";
    SANE_Int info = 0;
    ASSERT_EQ(SANE_STATUS_GOOD, vkref_options_set(&o, VKREF_OPT_MODE, text, &info));
    EXPECT_STREQ("Gray", text) << "the listed spelling is written back";
    EXPECT_TRUE(info & SANE_INFO_INEXACT);
    // The mode decides the bytes per line, so a front-end has to be told to read the scan
    // parameters again.
    EXPECT_TRUE(info & SANE_INFO_RELOAD_PARAMS);
    std::strcpy(text, "Lineart");
    EXPECT_EQ(SANE_STATUS_INVAL, vkref_options_set(&o, VKREF_OPT_MODE, text, &info));
    std::strcpy(text, "ADF");
    EXPECT_EQ(SANE_STATUS_GOOD, vkref_options_set(&o, VKREF_OPT_SOURCE, text, &info));

    const vkref_caps flatbed_only = glass_caps(false);
    // Initialising the same object again has to replace the state left by the feeder half,
    // including the source option's active flag.
    vkref_options_init(&o, &flatbed_only);
    EXPECT_FALSE(SANE_OPTION_IS_ACTIVE(o.desc[VKREF_OPT_SOURCE].cap)) << "no feeder, no source";
    // The text still names the feeder, which was accepted a few lines above; now the option is
    // inactive and the set is refused.
    EXPECT_EQ(SANE_STATUS_INVAL, vkref_options_set(&o, VKREF_OPT_SOURCE, text, &info));
    // A group heading and the option count hold nothing a front-end may set, so both are refused
    // whatever the text says.
    EXPECT_EQ(SANE_STATUS_INVAL, vkref_options_set(&o, VKREF_OPT_GEOMETRY_GROUP, text, &info));
    EXPECT_EQ(SANE_STATUS_INVAL, vkref_options_set(&o, VKREF_OPT_COUNT, text, &info));
}

// Two corners in mm with a resolution, and the pixel window they must give. The corners may be
// equal or swapped.
struct WindowCase {
    const char *what;
    double tl_x, tl_y, br_x, br_y; // mm
    int dpi;
    std::uint32_t x, y, w, h;      // pixels
};

// Converts mm to pixels as mm / 25.4 * dpi. The glass is 637.5 by 876.97 pixels at 75 dpi and
// counts as 638 by 877. An empty window at the far corner would start at 638, 877, just outside,
// so it is moved back to 637, 876 to leave its one pixel on the glass.
TEST(VkrefOptions, WindowInPixelsStaysOnTheGlass)
{
    const WindowCase cases[] = {
        {"one inch square at 75 dpi", 25.4, 50.8, 50.8, 76.2, 75, 75, 150, 75, 75},
        {"the same at 600 dpi", 25.4, 50.8, 50.8, 76.2, 600, 600, 1200, 600, 600},
        {"the whole glass at 75 dpi", 0, 0, 215.9, 297, 75, 0, 0, 638, 877},
        {"the whole glass at 600 dpi", 0, 0, 215.9, 297, 600, 0, 0, 5100, 7016},
        {"corners given the other way round", 50.8, 76.2, 25.4, 50.8, 75, 75, 150, 75, 75},
        {"an empty window is one pixel", 10, 10, 10, 10, 75, 30, 30, 1, 1},
        {"an empty window at the far edge stays inside", 215.9, 297, 215.9, 297, 75, 637, 876, 1, 1},
    };
    const vkref_caps caps = glass_caps(false);
    for (const WindowCase &c : cases) {
        vkref_options o;
        vkref_options_init(&o, &caps);
        // The values are stored directly because vkref_options_set would move a corner that left
        // the window empty. This way vkref_options_window itself has to cope with empty and
        // swapped corners.
        o.value[VKREF_OPT_TL_X] = SANE_FIX(c.tl_x);
        o.value[VKREF_OPT_TL_Y] = SANE_FIX(c.tl_y);
        o.value[VKREF_OPT_BR_X] = SANE_FIX(c.br_x);
        o.value[VKREF_OPT_BR_Y] = SANE_FIX(c.br_y);
        o.value[VKREF_OPT_RESOLUTION] = c.dpi;
        vkref_scan_request req;
        vkref_options_window(&o, &caps, &req);
        EXPECT_EQ(c.x, req.x_offset) << c.what;
        EXPECT_EQ(c.y, req.y_offset) << c.what;
        EXPECT_EQ(c.w, req.width) << c.what;
        EXPECT_EQ(c.h, req.height) << c.what;
        SANE_Parameters p;
        vkref_window_parameters(&req, &p);
        // The mode set by vkref_options_init takes three bytes per pixel, so 638 pixels make a
        // line of 1914 bytes.
        EXPECT_EQ(static_cast<SANE_Int>(c.w) * 3, p.bytes_per_line) << c.what;
        EXPECT_EQ(static_cast<SANE_Int>(c.h), p.lines) << c.what;
    }
}

// The layout of the blocks and records on the wire, byte by byte
// (values of several bytes, so that an offset or a byte order shows); the
// simulated scanner reads the same blocks in vkref_simulator_test.cpp.
TEST(VkrefProtocol, CommandBlocks)
{
    vkref_scan_request req{};
    req.width = 0x0102;
    req.height = 0x0304;
    req.x_offset = 5;
    req.y_offset = 0x10000;
    req.dpi = 600;
    req.mode = VKREF_MODE_GRAY;
    req.source = VKREF_SOURCE_FEEDER;
    // Left unset on purpose of the comparison below: the encoder has to write the whole block,
    // zero bytes included, and not just the fields.
    std::uint8_t b[VKREF_SCNX_SIZE];
    vkref_encode_scan(&req, b);
    // After the four-letter tag come little-endian fields: width at byte 4, height at 8, x at 16,
    // y at 20 and the resolution at 24 in two bytes, where 600 is 0x0258 and so reads 0x58, 2.
    // Gray mode and the feeder source fill bytes 26 and 27.
    const std::uint8_t want[VKREF_SCNX_SIZE] = {'S', 'C', 'N', 'X', 2, 1, 0, 0, 4, 3, 0, 0, 0, 0, 0, 0,
                                                5,   0,   0,   0,   0, 0, 1, 0, 0x58, 2, 1, 1, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(want, b, sizeof b));
    std::uint8_t stop[VKREF_STOP_SIZE];
    vkref_encode_stop(stop);
    // Compared with memcmp over the block's size, since a string comparison would stop at the
    // first zero and leave the rest of the block unchecked.
    EXPECT_EQ(0, std::memcmp("STOP\0\0\0\0\0\0\0\0\0\0\0\0", stop, sizeof stop));
}

// A reply is decoded only if its length, tag and contents hold up. The bad replies are made from a
// good one by changing one thing at a time, so a refusal points to that change.
TEST(VkrefProtocol, RepliesAreJudged)
{
    std::uint8_t caps[VKREF_CAPS_SIZE] = {'C', 'A', 'P', 'S', 3, 0, 0, 0};
    // Copied to byte 8 onwards: glass width and height in micrometres, pages left, then the
    // highest resolution at byte 20 and the lowest at byte 24. The value 3 in byte 4 sets both the
    // feeder and the gray flag.
    const std::uint32_t words[] = {215900, 297000, 7, 600, 75, 0};
    std::memcpy(caps + 8, words, sizeof words); // little-endian host
    vkref_caps c{};
    ASSERT_TRUE(vkref_decode_caps(caps, sizeof caps, &c));
    EXPECT_TRUE(c.has_feeder);
    EXPECT_TRUE(c.has_gray);
    EXPECT_EQ(7u, c.pages_left);
    EXPECT_EQ(215900u, c.glass_width_um);
    EXPECT_FALSE(vkref_decode_caps(caps, sizeof caps - 1, &c)) << "short";
    std::uint8_t bad[VKREF_CAPS_SIZE];
    std::memcpy(bad, caps, sizeof bad);
    // Clears the four bytes of the glass width only; the height stays at 297000, so one zero side
    // is enough for a refusal.
    std::memset(bad + 8, 0, 4);
    EXPECT_FALSE(vkref_decode_caps(bad, sizeof bad, &c)) << "no glass";
    std::memcpy(bad, caps, sizeof bad);
    // Writes 600 over the lowest resolution, which makes it equal to the highest: a scanner with a
    // single resolution is accepted.
    std::memcpy(bad + 24, &words[3], 4); // lowest above highest? equal is fine
    EXPECT_TRUE(vkref_decode_caps(bad, sizeof bad, &c));
    // Now the two are swapped, with 75 as the highest and 600 as the lowest, a range that holds no
    // resolution.
    std::memcpy(bad + 20, &words[4], 4);
    std::memcpy(bad + 24, &words[3], 4);
    EXPECT_FALSE(vkref_decode_caps(bad, sizeof bad, &c)) << "lowest resolution above the highest";

    const std::uint8_t imag[VKREF_IMAG_SIZE] = {'I', 'M', 'A', 'G', 3, 0, 0, 0, 10, 0, 0, 0, 20, 0, 0, 0};
    vkref_image_header h{};
    ASSERT_TRUE(vkref_decode_image_header(imag, sizeof imag, &h));
    EXPECT_EQ(3u, h.status);
    EXPECT_EQ(10u, h.width);
    EXPECT_EQ(20u, h.height);
    // The length is right here, so the refusal comes from the tag: CAPS where IMAG is expected.
    EXPECT_FALSE(vkref_decode_image_header(caps, VKREF_IMAG_SIZE, &h));
    // One byte less than the 16 of a whole header.
    EXPECT_FALSE(vkref_decode_image_header(imag, 15, &h));
}

// Feeds single lines to a configuration holding the defaults, with both transports on and no
// address. A refused line must change nothing: "transports net serial" begins with a valid word,
// yet USB stays on, and a net line with two addresses adds neither.
TEST(VkrefConfig, Lines)
{
    struct Case {
        const char *line;
        bool ok, net, usb;
        int addresses;
    };
    const Case cases[] = {
        {"", true, true, true, 0},
        {"   # a comment", true, true, true, 0},
        {"net 192.0.2.20", true, true, true, 1},
        {"net 192.0.2.20  # the office scanner\n", true, true, true, 1},
        {"net 192.0.2", false, true, true, 0},
        {"net 192.0.2.20 192.0.2.21", false, true, true, 0},
        {"net", false, true, true, 0},
        {"transports usb", true, false, true, 0},
        {"transports net usb", true, true, true, 0},
        {"transports", false, true, true, 0},
        {"transports net serial", false, true, true, 0},
        {"scanner 1", false, true, true, 0},
    };
    for (const Case &c : cases) {
        vkref_config config;
        vkref_config_defaults(&config);
        // Not initialised, so the check that it is empty for a good line also proves that
        // vkref_config_line clears it.
        char why[128];
        EXPECT_EQ(c.ok, vkref_config_line(&config, c.line, why, sizeof why)) << c.line;
        EXPECT_EQ(c.ok, why[0] == '\0') << c.line << ": " << why;
        EXPECT_EQ(c.net, config.use_net) << c.line;
        EXPECT_EQ(c.usb, config.use_usb) << c.line;
        EXPECT_EQ(c.addresses, config.address_count) << c.line;
    }
}

// Builds three folders, with the file in b and in default but not in a, and checks which one is
// found. Folders are tried in order and the first that has the file wins. The default folder is
// used when the variable is unset or its list ends in a colon; a list naming only a finds nothing.
TEST(VkrefConfig, FileIsTakenFromSanesFolders)
{
    char tmpl[] = "/tmp/vkref_conf.XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the template is an array and not a
    // pointer to a literal.
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string dir = tmpl;
    std::filesystem::create_directory(dir + "/a");
    std::filesystem::create_directory(dir + "/b");
    std::filesystem::create_directory(dir + "/default");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // search starts.
    std::ofstream(dir + "/b/vkref.conf") << "net 192.0.2.1\n";
    std::ofstream(dir + "/default/vkref.conf") << "\n";
    const std::string def = dir + "/default";
    struct Case {
        std::string sane_config_dir; // "-" for unset
        std::string found;           // "" for none
    };
    const Case cases[] = {
        {"-", def + "/vkref.conf"},
        {dir + "/a", ""},
        {dir + "/a:" + dir + "/b", dir + "/b/vkref.conf"},
        {dir + "/a:", def + "/vkref.conf"},
        {dir + "/b:", dir + "/b/vkref.conf"},
        {"", ""},
    };
    for (const Case &c : cases) {
        char path[4096] = "";
        // A null pointer stands for an unset variable, as getenv would return it; the "-" in the
        // table is only this test's mark for that.
        const bool found =
            vkref_config_path(c.sane_config_dir == "-" ? nullptr : c.sane_config_dir.c_str(), def.c_str(), path,
                              sizeof path);
        EXPECT_EQ(!c.found.empty(), found) << c.sane_config_dir;
        if (found) {
            EXPECT_EQ(c.found, path) << c.sane_config_dir;
        }
    }
    std::filesystem::remove_all(dir);
}

// A device name is a transport prefix and an address that must parse to its end. The transport's
// name is returned and the id is filled in; a bad name gives a null pointer.
TEST(VkrefDevices, NamesAndModels)
{
    unsigned int id = 0;
    EXPECT_STREQ("net", vkref_parse_device_name("net:10.77.0.2", &id));
    // The bytes 10, 77, 0, 2 are 0a 4d 00 02 in memory, which a little-endian host reads as
    // 0x02004d0a.
    EXPECT_EQ(0x02004d0au, id) << "network byte order";
    EXPECT_STREQ("usb", vkref_parse_device_name("usb:2", &id));
    EXPECT_EQ(2u, id);
    EXPECT_STREQ("usb", vkref_parse_device_name("usb:255", &id));
    // The list sits on the borders: 256 is one above the highest accepted number, "2a" starts with
    // a valid one, "0002" is refused although its value would be 2, and the bare address lacks its
    // prefix.
    for (const char *bad : {"usb:256", "usb:", "usb:2a", "usb:0002", "net:10.77.0", "net:", "10.77.0.2", ""})
        EXPECT_EQ(nullptr, vkref_parse_device_name(bad, &id)) << bad;

    char vendor[32], model[64];
    // The first word becomes the vendor and the rest the model.
    vkref_split_model("QM F410TKJv", vendor, sizeof vendor, model, sizeof model);
    EXPECT_STREQ("QM", vendor);
    EXPECT_STREQ("F410TKJv", model);
    vkref_split_model("", vendor, sizeof vendor, model, sizeof model);
    EXPECT_STREQ("Unknown", vendor);
    EXPECT_STREQ("scanner", model);
}

// The whole text has to be a number: "3x" gives 0 and not 3. A negative number gives 0 as well, so
// a malformed setting leaves debugging at level 0.
TEST(VkrefDebug, Level)
{
    EXPECT_EQ(0, vkref_debug_level_of(nullptr));
    EXPECT_EQ(0, vkref_debug_level_of(""));
    EXPECT_EQ(0, vkref_debug_level_of("x"));
    EXPECT_EQ(0, vkref_debug_level_of("3x"));
    EXPECT_EQ(0, vkref_debug_level_of("-1"));
    EXPECT_EQ(4, vkref_debug_level_of("4"));
    EXPECT_EQ(255, vkref_debug_level_of("255"));
}

} // namespace

// Collects why a library couldn't be loaded from the places tried. The place is put in front of
// dlerror's text unless that text already begins with the place and a colon; a shared beginning
// isn't enough, as "lib" and "libx.so: missing" show. Further places are added after "; ".
TEST(VkrefLoadReason, EachPlaceTriedIsNamedOnce)
{
    struct Case {
        const char *what;
        std::vector<std::pair<const char *, const char *>> tried; // place, dlerror's text
        const char *text;
    };
    const Case cases[] = {
        {"dlerror names the file",
         {{"/p/lib/libtevi_usb.so.1", "/p/lib/libtevi_usb.so.1: cannot open shared object file: No such file"}},
         "/p/lib/libtevi_usb.so.1: cannot open shared object file: No such file"},
        {"dlerror without the file", {{"libtevi_usb.so.1", "undefined symbol: libusb_init"}},
         "libtevi_usb.so.1: undefined symbol: libusb_init"},
        {"no text", {{"libtevi_usb.so.1", nullptr}}, "libtevi_usb.so.1: not loaded"},
        {"a name that only starts the same", {{"lib", "libx.so: missing"}}, "lib: libx.so: missing"},
        {"two places",
         {{"/p/lib/libtevi_usb.so.1", "/p/lib/libtevi_usb.so.1: cannot open shared object file"},
          {"libtevi_usb.so.1", "libtevi_usb.so.1: cannot open shared object file"}},
         "/p/lib/libtevi_usb.so.1: cannot open shared object file; libtevi_usb.so.1: cannot open shared object file"},
    };
    for (const Case &c : cases) {
        // Has to start as an empty string, because vkref_add_load_reason appends to what the
        // buffer already holds.
        char why[256] = "";
        for (const auto &[place, reason] : c.tried)
            vkref_add_load_reason(why, sizeof why, place, reason);
        EXPECT_STREQ(c.text, why) << c.what;
    }
    // Room for 11 characters and the terminator, and "libtevi_usb" is exactly 11 long.
    char small[12] = "";
    vkref_add_load_reason(small, sizeof small, "libtevi_usb.so.1", "gone");
    EXPECT_STREQ("libtevi_usb", small); // cut to fit, still terminated
}
