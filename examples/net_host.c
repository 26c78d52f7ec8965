/*
 * net_host.c - a small host of the network transport: lists the scanners
 * that answer discovery, then asks the first one for its status.
 *
 *   cc net_host.c $(pkg-config --cflags --libs velkor_net) -o net_host
 *
 * A real host (a scanner back-end) goes on with Open_device, Write and
 * Read of its own protocol, and Close_device.
 */
#include <stdio.h>
#include <string.h>

#include "net/velkor_net.h"

int main(void)
{
    static Devices devices; /* 51204 bytes: not on the stack */
    ResponseDeviceInfo info;
    int i;

    vk_dbg_start(stderr, stderr, NULL); /* errors and warnings; no information */
    memset(&devices, 0, sizeof devices);
    Find_available_devices(&devices);
    printf("%d scanner%s found\n", devices.nDeviceCount, devices.nDeviceCount == 1 ? "" : "s");
    for (i = 0; i < devices.nDeviceCount; ++i)
        printf("  %.64s  %.64s  %.64s\n", devices.arrDevice[i].szDeviceName, devices.arrDevice[i].szModelName,
               devices.arrDevice[i].szIPAddress);
    if (devices.nDeviceCount == 0)
        return 1;

    memset(&info, 0, sizeof info);
    if (GetStatusFromSpecialPort(devices.arrDevice[0].dwID, &info) != 0) {
        fprintf(stderr, "no status reply from %.64s\n", devices.arrDevice[0].szIPAddress);
        return 1;
    }
    printf("status of %.64s: model \"%.64s\", high error 0x%02x%s\n", devices.arrDevice[0].szIPAddress,
           info.szModelName, info.HighErrorCode, (info.HighErrorCode & 0x04) ? " (scanner error)" : "");
    return 0;
}
