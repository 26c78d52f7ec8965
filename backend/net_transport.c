/*
 * net_transport.c - vkref over the network library: discovery, one TCP
 * connection per job, status queries over UDP while a Read waits.
 */
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

#include "net/velkor_net.h"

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
    __typeof__(&g_bCancel) cancel_flag;
} lib;

static int net_find(Devices *list)
{
    return lib.find(list);
}

static int net_open(unsigned int id)
{
    return lib.open(id, 0);
}

static void net_close(unsigned int id)
{
    lib.close(id, 0);
}

static int net_write(unsigned int id, const unsigned char *data, unsigned int size)
{
    return lib.write(id, data, size);
}

static int net_read(unsigned int id, unsigned char *data, unsigned int size, unsigned long timeout_ms)
{
    return lib.read(id, data, size, true, timeout_ms);
}

static int net_status(unsigned int id, ResponseDeviceInfo *info)
{
    return lib.status(id, info);
}

static void net_cancel(void)
{
    lib.cancel();
}

static void net_clear_cancel(void)
{
    atomic_store(lib.cancel_flag, false);
}

static void net_log_to(FILE *err, FILE *warn, FILE *info)
{
    lib.log_to(err, warn, info);
}

bool vkref_net_load(vkref_transport *t)
{
    static const char soname[] = "libvelkor_net.so.1";
    char why[2048];
    memset(t, 0, sizeof *t);
    memset(&lib, 0, sizeof lib);
    void *library = vkref_open_library(soname, why, sizeof why);
    if (library == NULL) {
        vkref_dbg(VKREF_DBG_ERR, "network transport left out: %s", why);
        return false;
    }
#define BIND(field, name)                                                                                              \
    if (!vkref_bind(library, #name, &lib.field, sizeof lib.field)) {                                                   \
        vkref_dbg(VKREF_DBG_ERR, "network transport left out: %s lacks %s", soname, #name);                            \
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
#undef BIND
    t->kind = "net";
    t->library = library;
    t->connection_per_job = true;
    t->find = net_find;
    t->open = net_open;
    t->close = net_close;
    t->write = net_write;
    t->read = net_read;
    t->status = net_status;
    t->cancel = net_cancel;
    t->clear_cancel = net_clear_cancel;
    t->log_to = net_log_to;
    return true;
}
