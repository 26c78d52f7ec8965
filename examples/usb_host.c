/*
 * usb_host.c - a small host of the USB transport: sets the bulk endpoints,
 * lists the scanners on the USB buses, then asks the first one for its
 * status (the library opens it for the length of the call).
 *
 *   cc usb_host.c $(pkg-config --cflags --libs tevi_usb) -o usb_host
 *
 * A real host (a scanner back-end) goes on with Open_device, Write and
 * Read of its own protocol, and Close_device.
 */
#include <stdio.h>
#include <string.h>

#include "usb/tevi_usb.h"

int main(void)
{
    static Devices devices; /* 51204 bytes: not on the stack */
    ResponseDeviceInfo info;
    int i;

    vk_dbg_start(stderr, stderr, NULL); /* errors and warnings; no information */
    set_endpoint(IN, 0x81);             /* first: enumeration asks the IN packet size */
    set_endpoint(OUT, 0x02);
    memset(&devices, 0, sizeof devices);
    Find_available_devices(&devices);
    printf("%d scanner%s found\n", devices.nDeviceCount, devices.nDeviceCount == 1 ? "" : "s");
    for (i = 0; i < devices.nDeviceCount; ++i)
        printf("  %.64s  %.64s  usb:%u\n", devices.arrDevice[i].szDeviceName, devices.arrDevice[i].szModelName,
               devices.arrDevice[i].dwID);
    if (devices.nDeviceCount == 0)
        return 1;

    memset(&info, 0, sizeof info);
    if (GetStatusFromSpecialPort(devices.arrDevice[0].dwID, &info) != 0 || info.ResponseFlag != 0x20) {
        fprintf(stderr, "no status reply from usb:%u\n", devices.arrDevice[0].dwID);
        return 1;
    }
    printf("status of usb:%u: model \"%.64s\", high error 0x%02x%s\n", devices.arrDevice[0].dwID,
           info.szModelName, info.HighErrorCode, (info.HighErrorCode & 0x04) ? " (scanner error)" : "");
    return 0;
}
