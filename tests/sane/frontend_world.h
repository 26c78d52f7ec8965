// The world of one SANE front-end test: a scratch folder holding a SANE
// config folder whose dll.conf names only vkref, and the command lines that
// run a front-end with SANE_CONFIG_DIR set to that folder, through
// run_frontend.sh (which refuses any other config folder), under vksim
// (which makes the private namespaces; the front-end never runs in the
// machine's own).
//
//   FrontendWorld w;                       // in a test: the folder is made
//   run(w.under({"net", "--pages", "2"}, {kScanimage, "-L"}));
//   run(w.under({"usb"}, {"net"}, {kScanimage, "-L"}));   // both at once
//
// The wrapper runs around vksim, and the front-end is the command vksim
// starts: `vksim usb` (and the recorder and the USB replayer) preload a
// scanner that starts its threads in every process of COMMAND, and a
// process that execs while they start can die of it (GLib's "creating
// thread 'gmain': Resource temporarily unavailable": the exec refuses the
// new thread, and GLib aborts). So no process between vksim and the
// front-end may exec: no env, no wrapper, no shell that execs its last
// command. An environment variable for the front-end goes into the
// environment of the whole command line (RunOptions::env), not through env.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sanetest {

inline const std::string kScanimage = SCANIMAGE_PATH;
inline const std::string kVksim = VKSIM_PATH;
inline const std::string kRunFrontend = RUN_FRONTEND_PATH;

// In a sanitized build a front-end (not built with the sanitizer) gets its
// runtime through LD_PRELOAD; under `vksim usb` such a process hangs in the
// simulated scanner's preload constructor before main() (umockdev's testbed
// waits on glibc's gettext lock; /bin/true hangs the same way). The USB
// front-end cases are skipped there; the network ones run.
#ifdef VKREF_SANITIZED_BUILD
inline constexpr bool kUsbFrontendsRun = false;
#else
inline constexpr bool kUsbFrontendsRun = true;
#endif

class FrontendWorld {
public:
    // Makes /tmp/vkref_test.XXXXXX with conf/dll.conf; ok() says whether it worked.
    FrontendWorld();
    ~FrontendWorld();
    FrontendWorld(const FrontendWorld &) = delete;
    FrontendWorld &operator=(const FrontendWorld &) = delete;

    bool ok() const { return !dir_.empty(); }
    const std::string &dir() const { return dir_; }
    std::string file(const std::string &name) const { return dir_ + "/" + name; }
    std::string config_dir() const { return dir_ + "/conf"; }

    // Writes conf/vkref.conf.
    void write_vkref_conf(const std::string &text) const;

    // env SANE_CONFIG_DIR=CONF run_frontend.sh VKSIM...: a vksim command
    // line whose COMMAND is a front-end, run with this world's config folder
    // and nothing else (under() gives such lines; so does vksim record or
    // vksim replay with the front-end as COMMAND).
    std::vector<std::string> around(const std::vector<std::string> &vksim) const;

    // around(vksim SIM... --quiet -- FRONTEND...); sim is the mode and its
    // options ({"net", "--pages", "3"}).
    std::vector<std::string> under(const std::vector<std::string> &sim,
                                   const std::vector<std::string> &frontend) const;
    // Two simulators nested: outer's COMMAND is vksim with inner, whose
    // COMMAND is the front-end.
    std::vector<std::string> under(const std::vector<std::string> &outer, const std::vector<std::string> &inner,
                                   const std::vector<std::string> &frontend) const;

private:
    std::string dir_;
};

// An image as scanimage's pnm writer (or netpbm's converters) give it:
// P6 (RGB) or P5 (gray), 8 bits.
struct Pnm {
    bool gray = false;
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels; // rows top to bottom, 3 or 1 bytes a pixel
};

// Judges the bytes of a P5/P6 file with maxval 255; false (why says how) otherwise.
bool parse_pnm(const std::string &bytes, Pnm *out, std::string *why);

// The image of a pnm, png or tiff file: a png or tiff goes through netpbm's
// pngtopnm or tifftopnm first.
bool read_image(const std::string &path, Pnm *out, std::string *why);

} // namespace sanetest
