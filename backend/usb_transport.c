/*
 * usb_transport.c - vkref over the USB library: enumeration, the device
 * open from sane_open to sane_close on interface 0 with bulk endpoints
 * 0x81 (IN) and 0x02 (OUT), status over control requests while a Read waits.
 */
#include <string.h>

#include "usb/tevi_usb.h"

#include "backend/library_calls_check.h"
#include "backend/transport.h"

bool vkref_usb_load(vkref_transport *t)
{
    memset(t, 0, sizeof *t);
    if (!vkref_transport_load(t, "libtevi_usb.so.1", "USB"))
        return false;
    t->kind = "usb";
    t->connection_per_job = false;
    t->interface_number = 0;
    t->endpoint_in = 0x81;
    t->endpoint_out = 0x02;
    return true;
}
