/*
 * structure.h - records shared by the scanner transport libraries and the host.
 *
 * Plain fixed-size records with natural alignment and no gaps; their sizes
 * and offsets are part of the interface and are checked when this header is
 * compiled. Multi-byte integers are little-endian on the wire. Compiles as
 * C99 (and later) and as C++11 (and later).
 */
#ifndef VK_COMMON_STRUCTURE_H
#define VK_COMMON_STRUCTURE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One device found by Find_available_devices (200 bytes). */
typedef struct tagDeviceDes {
    int32_t nDeviceType;    /* USB or IPV4 (macro.h) */
    char szDeviceName[64];  /* name shown to the user */
    char szModelName[64];   /* supported model text, blanks kept */
    char szIPAddress[64];   /* network: dotted address; USB: not written */
    uint32_t dwID;          /* network: IPv4 address in network byte order;
                               USB: device address on its bus */
} DeviceDesc, *PDeviceDesc;

/* The device list the host owns and enumeration appends to (51204 bytes).
 * Only the first nDeviceCount entries are valid; at most 256. */
typedef struct tagDevices {
    DeviceDesc arrDevice[256];
    int32_t nDeviceCount;
} Devices;

/* Status request, 12 bytes on the wire: "NETC", 0x10, three zero bytes and
 * the low 32 bits of GetTickCount(). */
typedef struct tagRequestDeviceInfo {
    uint32_t dwNetworkID;   /* the characters "NETC" in this order */
    uint8_t RequestFlag;    /* 0x10 */
    uint8_t Reserved1;
    uint8_t Reserved2;
    uint8_t Reserved3;
    uint32_t dwTimestamp;   /* low 32 bits of GetTickCount() */
} RequestDeviceInfo;

/* Status reply, 80 bytes on the wire. */
typedef struct tagResponseDeviceInfo {
    uint32_t NetworkID;
    uint8_t ResponseFlag;   /* 0x20 marks a reply */
    uint8_t ScannerStatus;
    uint8_t Reserved1;
    uint8_t Reserved2;
    uint32_t dwTimestamp;   /* USB: equals the request's when accepted */
    uint8_t DeviceType;
    uint8_t HighErrorCode;  /* bit 0x04: scanner error, ends a waiting Read */
    uint8_t LowErrorCode;
    uint8_t ModelNameLen;   /* not used: the text is zero-terminated */
    char szModelName[64];
} ResponseDeviceInfo;

#ifdef __cplusplus
} /* extern "C" */
#endif

/* Compile-time layout checks. */
#if defined(__cplusplus)
#define VK_LAYOUT_CHECK(cond, name) static_assert(cond, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define VK_LAYOUT_CHECK(cond, name) _Static_assert(cond, #name)
#else
#define VK_LAYOUT_CHECK(cond, name) typedef char vk_layout_##name[(cond) ? 1 : -1]
#endif

VK_LAYOUT_CHECK(sizeof(DeviceDesc) == 200, DeviceDesc_size);
VK_LAYOUT_CHECK(offsetof(DeviceDesc, nDeviceType) == 0, DeviceDesc_nDeviceType);
VK_LAYOUT_CHECK(offsetof(DeviceDesc, szDeviceName) == 4, DeviceDesc_szDeviceName);
VK_LAYOUT_CHECK(offsetof(DeviceDesc, szModelName) == 68, DeviceDesc_szModelName);
VK_LAYOUT_CHECK(offsetof(DeviceDesc, szIPAddress) == 132, DeviceDesc_szIPAddress);
VK_LAYOUT_CHECK(offsetof(DeviceDesc, dwID) == 196, DeviceDesc_dwID);
VK_LAYOUT_CHECK(sizeof(Devices) == 51204, Devices_size);
VK_LAYOUT_CHECK(offsetof(Devices, arrDevice) == 0, Devices_arrDevice);
VK_LAYOUT_CHECK(offsetof(Devices, nDeviceCount) == 51200, Devices_nDeviceCount);
VK_LAYOUT_CHECK(sizeof(RequestDeviceInfo) == 12, RequestDeviceInfo_size);
VK_LAYOUT_CHECK(offsetof(RequestDeviceInfo, dwNetworkID) == 0, Request_dwNetworkID);
VK_LAYOUT_CHECK(offsetof(RequestDeviceInfo, RequestFlag) == 4, Request_RequestFlag);
VK_LAYOUT_CHECK(offsetof(RequestDeviceInfo, Reserved1) == 5, Request_Reserved1);
VK_LAYOUT_CHECK(offsetof(RequestDeviceInfo, Reserved2) == 6, Request_Reserved2);
VK_LAYOUT_CHECK(offsetof(RequestDeviceInfo, Reserved3) == 7, Request_Reserved3);
VK_LAYOUT_CHECK(offsetof(RequestDeviceInfo, dwTimestamp) == 8, Request_dwTimestamp);
VK_LAYOUT_CHECK(sizeof(ResponseDeviceInfo) == 80, ResponseDeviceInfo_size);
VK_LAYOUT_CHECK(offsetof(ResponseDeviceInfo, NetworkID) == 0, Response_NetworkID);
VK_LAYOUT_CHECK(offsetof(ResponseDeviceInfo, ResponseFlag) == 4, Response_ResponseFlag);
VK_LAYOUT_CHECK(offsetof(ResponseDeviceInfo, ScannerStatus) == 5, Response_ScannerStatus);
VK_LAYOUT_CHECK(offsetof(ResponseDeviceInfo, Reserved1) == 6, Response_Reserved1);
VK_LAYOUT_CHECK(offsetof(ResponseDeviceInfo, Reserved2) == 7, Response_Reserved2);
VK_LAYOUT_CHECK(offsetof(ResponseDeviceInfo, dwTimestamp) == 8, Response_dwTimestamp);
VK_LAYOUT_CHECK(offsetof(ResponseDeviceInfo, DeviceType) == 12, Response_DeviceType);
VK_LAYOUT_CHECK(offsetof(ResponseDeviceInfo, HighErrorCode) == 13, Response_HighErrorCode);
VK_LAYOUT_CHECK(offsetof(ResponseDeviceInfo, LowErrorCode) == 14, Response_LowErrorCode);
VK_LAYOUT_CHECK(offsetof(ResponseDeviceInfo, ModelNameLen) == 15, Response_ModelNameLen);
VK_LAYOUT_CHECK(offsetof(ResponseDeviceInfo, szModelName) == 16, Response_szModelName);

#undef VK_LAYOUT_CHECK

#endif /* VK_COMMON_STRUCTURE_H */
