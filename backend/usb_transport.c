/*
 * usb_transport.c - vkref over the USB library: enumeration, the device
 * open from sane_open to sane_close on interface 0 with bulk endpoints
 * 0x81 (IN) and 0x02 (OUT), status over control requests while a Read waits.
 */
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

#include "usb/tevi_usb.h"

#include "backend/debug.h"
#include "backend/transport.h"

/* The library's functions; __typeof__ keeps each pointer's type that of the
 * header's declaration without referring to the symbol. */
static struct {
    __typeof__(&Find_available_devices) find;
    __typeof__(&Open_device) open;
    __typeof__(&Close_device) close;
    __typeof__(&Read) read;
    __typeof__(&Write) write;
    __typeof__(&GetStatusFromSpecialPort) status;
    __typeof__(&CancelDevice) cancel;
    __typeof__(&vk_dbg_start) log_to;
    __typeof__(&set_endpoint) set_endpoint;
    __typeof__(&g_bCancel) cancel_flag;
} lib;

enum { kInterface = 0, kEndpointIn = 0x81, kEndpointOut = 0x02 };

static int usb_find(Devices *list)
{
    /* Enumeration asks the packet size of the IN endpoint. */
    lib.set_endpoint(IN, kEndpointIn);
    lib.set_endpoint(OUT, kEndpointOut);
    return lib.find(list);
}

static int usb_open(unsigned int id)
{
    return lib.open(id, kInterface);
}

static void usb_close(unsigned int id)
{
    lib.close(id, kInterface);
}

static int usb_write(unsigned int id, const unsigned char *data, unsigned int size)
{
    return lib.write(id, data, size);
}

static int usb_read(unsigned int id, unsigned char *data, unsigned int size, unsigned long timeout_ms)
{
    return lib.read(id, data, size, true, timeout_ms);
}

static int usb_status(unsigned int id, ResponseDeviceInfo *info)
{
    return lib.status(id, info);
}

static void usb_cancel(void)
{
    lib.cancel();
}

static void usb_clear_cancel(void)
{
    atomic_store(lib.cancel_flag, false);
}

static void usb_log_to(FILE *err, FILE *warn, FILE *info)
{
    lib.log_to(err, warn, info);
}

bool vkref_usb_load(vkref_transport *t)
{
    static const char soname[] = "libtevi_usb.so.1";
    char why[2048];
    memset(t, 0, sizeof *t);
    memset(&lib, 0, sizeof lib);
    void *library = vkref_open_library(soname, why, sizeof why);
    if (library == NULL) {
        vkref_dbg(VKREF_DBG_ERR, "USB transport left out: %s", why);
        return false;
    }
#define BIND(field, name)                                                                                              \
    if (!vkref_bind(library, #name, &lib.field, sizeof lib.field)) {                                                   \
        vkref_dbg(VKREF_DBG_ERR, "USB transport left out: %s lacks %s", soname, #name);                            \
        vkref_close_library(library);                                                                                    \
        return false;                                                                                                  \
    }
    BIND(find, Find_available_devices)
    BIND(open, Open_device)
    BIND(close, Close_device)
    BIND(read, Read)
    BIND(write, Write)
    BIND(status, GetStatusFromSpecialPort)
    BIND(cancel, CancelDevice)
    BIND(log_to, vk_dbg_start)
    BIND(cancel_flag, g_bCancel)
    BIND(set_endpoint, set_endpoint)
#undef BIND
    t->kind = "usb";
    t->library = library;
    t->connection_per_job = false;
    t->find = usb_find;
    t->open = usb_open;
    t->close = usb_close;
    t->write = usb_write;
    t->read = usb_read;
    t->status = usb_status;
    t->cancel = usb_cancel;
    t->clear_cancel = usb_clear_cancel;
    t->log_to = usb_log_to;
    return true;
}
