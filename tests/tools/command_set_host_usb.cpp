// command_set_host.h over the USB transport: STEPS... on the first scanner.
#include <cstdio>

#include "tests/tools/command_set_host.h"
#include "usb/tevi_usb.h"

int main(int argc, char **argv)
{
    static Devices devices;
    set_endpoint(IN, 0x81); // first: enumeration asks the IN packet size
    set_endpoint(OUT, 0x02);
    Find_available_devices(&devices);
    if (devices.nDeviceCount < 1 || Open_device(devices.arrDevice[0].dwID, 0) != OPEN_SUCCESS) {
        std::printf("open failed\n");
        return 1;
    }
    return cmdhost::run_steps({Read, Write, Open_device, Close_device, devices.arrDevice[0].dwID, 0, false}, {argv + 1, argv + argc});
}
