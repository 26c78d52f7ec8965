// A small host of the simulators' extended command set, for the end-to-end
// tests: runs the steps given on its command line over one transport and
// prints one line per step.
//
//   info                          -> "caps flags=F pages=P"
//   scan:W:H:X:Y:DPI:MODE:SOURCE[:FILE]
//                                 -> "scan status=S read=N" (image bytes read;
//                                    written to FILE when given)
//   cut:N:W:H:X:Y:DPI:MODE:SOURCE -> "cut status=S read=N": the scan's first N
//                                    image bytes, then STOP; the device is
//                                    closed and opened again before the next
//                                    step (the drain takes the rest)
// At the end the device is closed: "closed". Over the network each step
// has a connection of its own (the scanner ends it after one exchange): the
// device is closed and opened again between steps. The exit status is 3
// when a close took 2 s or more (its drain did not end at once).
#pragma once

#include <string>
#include <vector>

namespace cmdhost {

struct Transport {
    int (*read)(unsigned int id, unsigned char *buf, unsigned int len, bool status, unsigned long timeout_ms);
    int (*write)(unsigned int id, const unsigned char *buf, unsigned int len);
    int (*open)(unsigned int id, unsigned int port);
    int (*close)(unsigned int id, unsigned int port);
    unsigned int id;
    unsigned int port;
    bool connection_per_step;
};

// Runs the steps on an open device; returns the exit status.
int run_steps(const Transport &t, const std::vector<std::string> &steps);

} // namespace cmdhost
