/* Sizes and offsets of the shared records as a C compiler lays them out,
 * and the byte order of a request built in memory. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "Common/structure.h"

/* Compares the sizes and field offsets the compiler gives the shared records with fixed numbers,
   then the bytes of a filled request. A mismatch is printed and counted here instead of ending the
   run, so one run shows them together; main turns a nonzero count into exit status 1. */
static int failures;

static void expect(size_t got, size_t want, const char *what)
{
    if (got != want) {
        printf("%s: %zu, expected %zu\n", what, got, want);
        ++failures;
    }
}

int main(void)
{
    RequestDeviceInfo request;
    unsigned char bytes[12];
    static const unsigned char want[12] = {0x4E, 0x45, 0x54, 0x43, 0x10, 0, 0, 0, 0x02, 0x01, 0, 0};

    expect(sizeof(DeviceDesc), 200, "sizeof DeviceDesc");
    expect(offsetof(DeviceDesc, szDeviceName), 4, "szDeviceName");
    expect(offsetof(DeviceDesc, szModelName), 68, "szModelName");
    expect(offsetof(DeviceDesc, szIPAddress), 132, "szIPAddress");
    expect(offsetof(DeviceDesc, dwID), 196, "dwID");
    /* 256 records of 200 bytes make 51200, where the count begins; its 4 bytes bring the total to
       51204. */
    expect(sizeof(Devices), 51204, "sizeof Devices");
    expect(offsetof(Devices, nDeviceCount), 51200, "nDeviceCount");
    expect(sizeof(RequestDeviceInfo), 12, "sizeof RequestDeviceInfo");
    expect(offsetof(RequestDeviceInfo, RequestFlag), 4, "RequestFlag");
    expect(offsetof(RequestDeviceInfo, dwTimestamp), 8, "request dwTimestamp");
    expect(sizeof(ResponseDeviceInfo), 80, "sizeof ResponseDeviceInfo");
    expect(offsetof(ResponseDeviceInfo, ResponseFlag), 4, "ResponseFlag");
    expect(offsetof(ResponseDeviceInfo, dwTimestamp), 8, "reply dwTimestamp");
    expect(offsetof(ResponseDeviceInfo, HighErrorCode), 13, "HighErrorCode");
    expect(offsetof(ResponseDeviceInfo, szModelName), 16, "reply szModelName");

    /* Clears any padding too, since the memcmp below covers the 12 bytes whole. */
    memset(&request, 0, sizeof request);
    memcpy(&request.dwNetworkID, "NETC", 4);
    request.RequestFlag = 0x10;
    /* The cast keeps the low 32 bits: 2^32 + 258 becomes 258, or 0x0102, stored low byte first as
       02 01 00 00. */
    request.dwTimestamp = (uint32_t)(((unsigned long long)1 << 32) + 258u);
    memcpy(bytes, &request, sizeof bytes);
    if (memcmp(bytes, want, sizeof bytes) != 0) {
        puts("request bytes differ");
        ++failures;
    }
    if (failures == 0)
        puts("layout ok");
    return failures == 0 ? 0 : 1;
}
