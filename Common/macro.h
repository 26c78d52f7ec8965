/*
 * macro.h - constants shared by the scanner transport libraries and the host.
 *
 * Device kinds, endpoint selectors and the results of Open_device and
 * Close_device. All are plain int-sized constants; this header compiles as
 * C99 (and later) and as C++11 (and later).
 */
#ifndef VK_COMMON_MACRO_H
#define VK_COMMON_MACRO_H

/* Device kind, stored in DeviceDesc.nDeviceType. The network library stores
 * IPV4, the USB library USB. IPV6 is never stored; CONNECT_COUT counts the
 * kinds before it. */
enum {
    USB = 0,
    IPV4 = 1,
    IPV6 = 2,
    CONNECT_COUT = 3
};

/* First argument of set_endpoint: which bulk endpoint the value sets. */
typedef enum {
    OUT = 0,
    IN = 1
} SET_ENDPOINT_FLAG;

/* Results of Open_device. OPEN_NOTUSE is never returned. */
enum {
    OPEN_FAIL = -1,
    OPEN_SUCCESS = 0,
    OPEN_REOPEN = 1,
    OPEN_NOTUSE = 2
};

/* Results of Close_device. CLOSE_FAIL is never returned. */
enum {
    CLOSE_FAIL = -1,
    CLOSE_SUCCESS = 0,
    CLOSE_NOTOPEN = 1
};

/* Marks the declarations of the public interface as exported while one of
 * the transport libraries is being built; a host sees no effect. */
#if defined(VK_BUILDING_TRANSPORT) && defined(__GNUC__)
#define VK_VISIBILITY_PUSH _Pragma("GCC visibility push(default)")
#define VK_VISIBILITY_POP _Pragma("GCC visibility pop")
#else
#define VK_VISIBILITY_PUSH
#define VK_VISIBILITY_POP
#endif

#endif /* VK_COMMON_MACRO_H */
