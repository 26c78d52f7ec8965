/*
 * velkor_net.h - network transport of the scanner driver.
 *
 * Reaches scanners over IPv4: UDP discovery and status on port 53550, one TCP
 * data connection per scanner to port 53550. A scanner is named by its IPv4
 * address as an unsigned 32-bit value in network byte order (DeviceDesc.dwID,
 * the "ip" argument below). Every function runs on the caller's thread and
 * blocks it as noted; only CancelDevice may be called from another thread
 * while Read waits. Failures are logged through debugtool.h. Compiles as C99
 * (and later) and as C++11 (and later).
 *
 * A translation unit includes this header or usb/tevi_usb.h, never both:
 * the two declare the common functions with their own argument types
 * (clear_unread_data differs). A host that uses both libraries loads them
 * with dlopen, or calls each from a source file of its own.
 */
#ifndef VK_NET_VELKOR_NET_H
#define VK_NET_VELKOR_NET_H

#include "../Common/macro.h"
#include "../Common/structure.h"
#include "../Common/debugtool.h"
#include "../Common/CommonFunc.h"

#ifdef __cplusplus
#include <atomic>
#else
#include <stdbool.h>
#endif

struct sockaddr;

#ifdef __cplusplus
extern "C" {
#endif

VK_VISIBILITY_PUSH

/* Host callback of TryConnetToip: gets the reply bytes; 1 means a supported scanner. */
typedef int (*Match_Fun)(const char *);

/* Appends the supported scanners answering the broadcast on each IPv4 interface
 * but "lo" to pDevices (at most 256 entries). Blocks at least 0.9 s per interface. */
int Find_available_devices(Devices *pDevices);

/* The IPv4 discovery of Find_available_devices: same arguments, result and blocking. */
int SearchIPv4Address(Devices *pDevices);

/* Connects to TCP port 53550 of ip (port is unused) and registers the connection:
 * OPEN_SUCCESS, OPEN_REOPEN (already open, nothing changes) or OPEN_FAIL. Blocks <= ~5 s. */
int Open_device(unsigned int ip, unsigned int port);

/* Drains (clear_unread_data), closes and forgets ip's connection (port is unused):
 * CLOSE_SUCCESS, or CLOSE_NOTOPEN. Blocks until the drain ends. */
int Close_device(unsigned int ip, unsigned int port);

/* Receives nRequestSize bytes into pBuffer: nRequestSize, the count so far after a cancel
 * (maybe 0), or -1 (not open, error, ulTimeout ms without data, with bUDP the scanner's
 * error bit or 20 s without status). Waits in 2 s slices; after the scanner closed its
 * side at most one receive per slice. Blocks until one of these. */
int Read(unsigned int ip, unsigned char *pBuffer, unsigned int nRequestSize, bool bUDP, unsigned long ulTimeout);

/* Sends nSize bytes: nSize, the bytes sent before a failed send, a failed first send's
 * result, or -1 (not open, not writable within 5 s of summed waits). Never raises SIGPIPE. */
int Write(unsigned int ip, const unsigned char *pBuffer, unsigned int nSize);

/* Accepted for compatibility with the USB transport; no effect. Does not block. */
void set_endpoint(SET_ENDPOINT_FLAG flg, int value);

/* Asks ip for its status over UDP (binds port 53550 for the call): 0 with the reply's
 * first 80 bytes in *pDeviceInfo (not null), else -1 and untouched. Blocks <= ~3 s. */
int GetStatusFromSpecialPort(unsigned int ip, ResponseDeviceInfo *pDeviceInfo);

/* Sets g_bCancel so that a waiting Read returns at its next check. Any thread; no wait. */
void CancelDevice(void);

/* Reads and discards what ip still sends, until 5 s of silence or the end of the stream,
 * and logs the count; nothing when ip is not open. Blocks until then. */
void clear_unread_data(unsigned int ip);

/* Probes ip with the short request (three datagrams to UDP port 53550); match_fun (not
 * null) gets the first 8 bytes of the first answer from ip itself (answers from other
 * senders are dropped): 1 when it returned 1, 0 when it did not or nothing came within
 * 5 s, -1 when the socket could not be set up or a send failed. Blocks <= ~5 s. */
int TryConnetToip(unsigned int ip, Match_Fun match_fun);

/* Connects stream socket sd within timeout s (below 1 or above 5: 5): 0 connected and sd
 * blocking again; -1 not (sd may stay non-blocking; the caller closes it). */
int Nonb_Connect(int sd, struct sockaddr *scanner_addr, int addrlen, int timeout);

/* Address family of a numeric address text: AF_INET (2) for IPv4, AF_INET6 (10)
 * for IPv6, 0 for anything else (a host name, empty text, null). These are the
 * system's family numbers, not the device kinds IPV4/IPV6. No name service is
 * asked; does not block. */
int getIpType(const char *aIp);

/* Cancel flag: false at load, set by CancelDevice, reset by the Read that acts on it.
 * One lock-free byte with C linkage in every language. */
#ifdef __cplusplus
extern std::atomic<bool> g_bCancel;
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L && !defined(__STDC_NO_ATOMICS__)
extern _Atomic bool g_bCancel;
#else
extern volatile bool g_bCancel;
#endif

VK_VISIBILITY_POP

#ifdef __cplusplus
} /* extern "C" */
static_assert(sizeof(std::atomic<bool>) == 1, "g_bCancel must be one byte");
#if __cplusplus >= 201703L
static_assert(std::atomic<bool>::is_always_lock_free, "g_bCancel must be lock-free");
#else
static_assert(ATOMIC_BOOL_LOCK_FREE == 2, "g_bCancel must be lock-free");
#endif
#endif

#endif /* VK_NET_VELKOR_NET_H */
