/*
 * velkor_net.h - network transport of the scanner driver.
 *
 * Reaches scanners over IPv4: UDP discovery and status on port 53550, one TCP
 * data connection per scanner to port 53550. A scanner is named by its IPv4
 * address as an unsigned 32-bit value in network byte order (DeviceDesc.dwID,
 * the "ip" argument below). Every function runs on the caller's thread and
 * blocks it as noted; only CancelDevice may be called from another thread
 * while Read waits. Failures are logged through debugtool.h. Compiles as C99
 * (and later) and as C++.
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

/* Host callback of TryConnetToip: gets the reply bytes, returns 1 for a
 * reply from a supported scanner. */
typedef int (*Match_Fun)(const char *);

/* Appends every scanner of a supported model that answers the status
 * broadcast on each IPv4 interface but "lo" to pDevices (from nDeviceCount
 * on, at most 256 entries). Blocks at least 0.9 s per interface. */
int Find_available_devices(Devices *pDevices);

/* The IPv4 discovery of Find_available_devices, same arguments and blocking. */
int SearchIPv4Address(Devices *pDevices);

/* Connects to port 53550 of ip and registers the connection (port is not
 * used). OPEN_SUCCESS, OPEN_REOPEN when ip is open already (nothing
 * changes), OPEN_FAIL. Blocks up to about 5 s of connect wait. */
int Open_device(unsigned int ip, unsigned int port);

/* Drains (see clear_unread_data), closes and forgets the connection of ip
 * (port is not used). CLOSE_SUCCESS, or CLOSE_NOTOPEN when ip is not open.
 * Blocks until the drain ends. */
int Close_device(unsigned int ip, unsigned int port);

/* Receives nRequestSize bytes from ip into pBuffer. Waits in 2 s slices;
 * with bUDP asks the scanner's status in idle slices and fails on its error
 * bit (HighErrorCode & 0x04) or after 20 s without a status answer. Returns
 * nRequestSize, the bytes so far after a CancelDevice (0 possible), or -1
 * (not open, error, or ulTimeout ms without data; bytes received stay in
 * pBuffer). Blocks until one of these. Once the scanner has closed its side,
 * at most one receive is tried per 2 s slice until the time-out. */
int Read(unsigned int ip, unsigned char *pBuffer, unsigned int nRequestSize, bool bUDP, unsigned long ulTimeout);

/* Sends nSize bytes from pBuffer to ip. Returns nSize, the bytes sent before
 * a failed send, the result of a failed first send, or -1 (not open, or not
 * writable within the 5 s budget of the call). Blocks up to about 5 s of
 * summed waits. A reset peer never raises SIGPIPE. */
int Write(unsigned int ip, const unsigned char *pBuffer, unsigned int nSize);

/* Accepted for interface compatibility with the USB transport; no effect. */
void set_endpoint(SET_ENDPOINT_FLAG flg, int value);

/* Asks ip for its status record over UDP (binds port 53550 on every local
 * address for the call). 0 with *pDeviceInfo filled (first 80 bytes of the
 * reply); -1 when no reply came, *pDeviceInfo untouched. Blocks up to about
 * 3 s. pDeviceInfo must not be null. */
int GetStatusFromSpecialPort(unsigned int ip, ResponseDeviceInfo *pDeviceInfo);

/* Makes a waiting Read return at its next check (see g_bCancel). Safe from
 * any thread; returns at once. */
void CancelDevice(void);

/* Reads and discards what ip still sends until 5 s of silence or the end of
 * the stream; logs the count. Nothing happens when ip is not open. */
void clear_unread_data(unsigned int ip);

/* Probes one address with the short request; match_fun judges the reply.
 * Blocks up to about 5 s. */
int TryConnetToip(unsigned int ip, Match_Fun match_fun);

/* Connects the stream socket sd to scanner_addr within timeout seconds
 * (values below 1 or above 5 mean 5). 0 connected (sd blocking again),
 * -1 not connected (sd may be left non-blocking; the caller closes it). */
int Nonb_Connect(int sd, struct sockaddr *scanner_addr, int addrlen, int timeout);

/* Classifies an address text as IPV4 or IPV6. Does not block. */
int getIpType(const char *aIp);

/* Cancel flag: false at load, set by CancelDevice, reset by the Read that
 * acts on it. One byte, lock-free, with C linkage in every language. */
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
static_assert(std::atomic<bool>::is_always_lock_free, "g_bCancel must be lock-free");
#endif

#endif /* VK_NET_VELKOR_NET_H */
