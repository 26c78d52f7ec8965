/*
 * usb_transport.c - vkref over the USB library: enumeration, the device
 * open from sane_open to sane_close on interface 0 with bulk endpoints
 * 0x81 (IN) and 0x02 (OUT), status over control requests while a Read waits.
 */
#include <string.h>

#include "usb/tevi_usb.h"

#include "backend/transport.h"

/* The calls vkref makes have the types this library's header declares. */
#define VKREF_SAME_TYPE(field, name)                                                                                   \
    _Static_assert(__builtin_types_compatible_p(__typeof__(((vkref_library_calls *)0)->field), __typeof__(&name)),   \
                   #name " has the type vkref calls it with")
VKREF_SAME_TYPE(find, Find_available_devices);
VKREF_SAME_TYPE(open, Open_device);
VKREF_SAME_TYPE(close, Close_device);
VKREF_SAME_TYPE(read, Read);
VKREF_SAME_TYPE(write, Write);
VKREF_SAME_TYPE(status, GetStatusFromSpecialPort);
VKREF_SAME_TYPE(cancel, CancelDevice);
VKREF_SAME_TYPE(set_endpoint, set_endpoint);
VKREF_SAME_TYPE(log_to, vk_dbg_start);
VKREF_SAME_TYPE(cancel_flag, g_bCancel);
#undef VKREF_SAME_TYPE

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
