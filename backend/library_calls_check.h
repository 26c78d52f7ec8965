/*
 * library_calls_check.h - included by a translation unit that has included
 * one transport library's public header (net/velkor_net.h or
 * usb/tevi_usb.h): checks at compile time that the calls vkref makes
 * (vkref_library_calls, transport.h) have the types that header declares.
 */
#ifndef VKREF_LIBRARY_CALLS_CHECK_H
#define VKREF_LIBRARY_CALLS_CHECK_H

#include "backend/transport.h"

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

#endif /* VKREF_LIBRARY_CALLS_CHECK_H */
