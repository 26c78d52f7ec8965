// A small host of the simulators' extended command set, for the end-to-end
// tests: runs the steps given on its command line over one transport and
// prints one line per step.
//
//   info                          -> "caps flags=F pages=P"
//   scan:W:H:X:Y:DPI:MODE:SOURCE[:FILE]
//                                 -> "scan status=S read=N" (image bytes read;
//                                    written to FILE when given)
//   stop                          -> "stop"
// At the end the device is closed: "closed" (the time it took goes to
// standard error, and the exit status is 3 when it took 2 s or more).
#pragma once

#include <string>
#include <vector>

namespace cmdhost {

struct Transport {
    int (*read)(unsigned int id, unsigned char *buf, unsigned int len, bool status, unsigned long timeout_ms);
    int (*write)(unsigned int id, const unsigned char *buf, unsigned int len);
    int (*close)(unsigned int id, unsigned int port);
    unsigned int id;
    unsigned int port;
};

// Runs the steps on an open device; returns the exit status.
int run_steps(const Transport &t, const std::vector<std::string> &steps);

} // namespace cmdhost
