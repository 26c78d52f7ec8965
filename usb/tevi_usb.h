/*
 * tevi_usb.h - the USB scanner transport (libtevi_usb.so).
 *
 * Lists the scanners on the USB buses (fixed vendor and product identifier,
 * IEEE 1284 device ID for the model), opens one by its device address,
 * carries command and image data over two bulk endpoints with a staging
 * buffer for reads, and asks the scanner for its status with two vendor
 * control requests. Every function runs on the caller's thread; only
 * CancelDevice may be called while another call (a waiting Read) runs.
 * Compiles as C99 (and later) and as C++11 (and later).
 *
 * A translation unit includes this header or net/velkor_net.h, never both:
 * the two declare the common functions with their own argument types
 * (clear_unread_data differs). A host that uses both libraries loads them
 * with dlopen, or calls each from a source file of its own.
 *
 * Call order: set_endpoint(IN, ...) and set_endpoint(OUT, ...);
 * Find_available_devices; Open_device(dwID, interface); Write/Read;
 * Close_device(dwID, interface).
 *
 * Device numbers are USB device addresses (0 to 255). A number above 255 is
 * never open: Open_device fails, Close_device reports it not open, Read
 * and Write fail, and the status query finds no device with that address.
 */
#ifndef VK_USB_TEVI_USB_H
#define VK_USB_TEVI_USB_H

#include <stdbool.h>
#include <stdint.h>

#include <libusb-1.0/libusb.h>

#include "../Common/macro.h"
#include "../Common/structure.h"
#include "../Common/debugtool.h"
#include "../Common/CommonFunc.h"

#ifdef __cplusplus
#include <atomic>
extern "C" {
#endif

/* Bulk endpoint addresses as libusb takes them (the low 8 bits are used;
 * an IN address has bit 7 set). Both -1 until set_endpoint sets them. */
typedef struct tagEND_POINT {
    int32_t in;
    int32_t out;
} END_POINT;

/* State of the read staging buffer. */
typedef struct tagUSBBuffer {
    int32_t nUsbMaxPacketSize; /* length of every bulk read; set by enumeration */
    int32_t nBufferSize;       /* staging capacity, 1530000 at load; grows, never shrinks */
    int32_t nReadSize;         /* bytes received and not yet handed to the host */
    unsigned char *pImageBuffer; /* the buffer: made by the first Read, freed by Close_device */
} USBBuffer;

VK_VISIBILITY_PUSH

/* Serial-number string (at most 15 characters and a zero byte) of the
 * scanner that had address n at the latest enumeration, in row n. */
extern unsigned char gSerialNumWithDevIndex[256][16];

/* Handle opened by the latest Open_device; none after a failed open. */
extern libusb_device_handle *dev_handle;

/* The staging buffer's state (see USBBuffer). */
extern USBBuffer g_UsbBuffer;

/* Cancel flag: set by CancelDevice, tested and cleared by Read. A
 * lock-free one-byte atomic. */
#ifdef __cplusplus
extern std::atomic<bool> g_bCancel;
static_assert(sizeof(std::atomic<bool>) == 1, "g_bCancel is one byte");
#if __cplusplus >= 201703L
static_assert(std::atomic<bool>::is_always_lock_free, "g_bCancel is lock-free");
#else
static_assert(ATOMIC_BOOL_LOCK_FREE == 2, "g_bCancel is lock-free");
#endif
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L && !defined(__STDC_NO_ATOMICS__)
extern _Atomic bool g_bCancel;
#else
extern volatile bool g_bCancel;
#endif

/* Appends one entry per attached scanner to pDevice at nDeviceCount (at
 * most 256 entries in all) and returns how many this call appended. Stores
 * each scanner's serial string and the IN endpoint's packet size. Blocks
 * up to 3 s per scanner for its device-ID reply. */
int Find_available_devices(Devices *pDevice);

/* Opens the first attached scanner, checks its serial string against the
 * one enumeration stored for dev_number and claims interface_number.
 * Returns OPEN_SUCCESS, OPEN_REOPEN (already open, nothing changed) or
 * OPEN_FAIL. Creates an empty "/tmp/saneraw". Does not wait on the device
 * beyond its descriptor reads. */
int Open_device(unsigned int dev_number, unsigned int interface_number);

/* Drains the IN endpoint (see clear_unread_data), releases the interface,
 * closes the device and frees the staging buffer. Returns CLOSE_SUCCESS or
 * CLOSE_NOTOPEN. Blocks until the drain ends (2 s of silence at least). */
int Close_device(unsigned int dev_number, unsigned int interface_number);

/* Reads and discards what the open device still sends, until a 512-byte
 * bulk read fails, brings nothing or waits 2 s in vain; logs the count. */
void clear_unread_data(unsigned char dev_number);

/* Hands exactly nRequestSize bytes to pBuffer from the staging buffer,
 * filled one packet at a time (2 s per bulk read). Fails with -1 after more
 * than ulTimeout ms without progress, on a transfer error, on a cancel seen
 * after a timed-out read, when the device is not open and data is needed,
 * or (bIOCtrl) when the status query fails or reports the error bit 0x04.
 * After a cancel seen after a completed read it returns the staged bytes,
 * possibly fewer than asked. Staged bytes survive a failed Read. */
int Read(unsigned int nDeviceNo, unsigned char *pBuffer, unsigned int nRequestSize, bool bIOCtrl,
         unsigned long ulTimeout);

/* Sends nSize bytes of buf to the OUT endpoint (no time-out: blocks until
 * the device takes them). Returns the bytes sent (short after a transfer
 * error), or -1 when the device is not open. */
int Write(unsigned int dev_number, const unsigned char *buf, unsigned int nSize);

/* Sets the OUT (flg OUT) or IN (flg IN) endpoint address. */
void set_endpoint(SET_ENDPOINT_FLAG flg, int value);

/* Logs the data size the host announces; stores nothing. */
void USB_SetDataTotalSize(long totalsize);

/* Makes the running Read (or the next one that makes a bulk read) stop.
 * Safe to call from any thread; never blocks. */
void CancelDevice(void);

/* Asks the scanner dev_number for its status record into pResDeviceInfo;
 * a scanner that is not open is opened by its bus address for the call.
 * Returns 0 when it could be asked (the record is written only when a
 * reply was accepted), 1 when no record was given, -1 when it could not be
 * reached. Blocks up to about 55 s (ten fetches of up to 5 s each). */
int GetStatusFromSpecialPort(unsigned int dev_number, ResponseDeviceInfo *pResDeviceInfo);

/* The status exchange on an open handle: sends the time-stamped request
 * (vendor request 0x70), then fetches (0x71) up to ten times, 500 ms apart,
 * until a reply carries the same time stamp; copies it to pDeviceInfo when
 * given. Returns 1 when the last transfer succeeded with data, else 0. */
int GetScannerStatusFromIOCtl(libusb_device_handle *pDevHandle, ResponseDeviceInfo *pDeviceInfo);

/* Copies the first size bytes (at most 256) of "/etc/issue" to SystemInfo,
 * zero-padded when the file is shorter; leaves it untouched when the file
 * cannot be opened, or when SystemInfo is null or size <= 0. */
void GetOSinformation(char *SystemInfo, int size);

VK_VISIBILITY_POP

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VK_USB_TEVI_USB_H */
