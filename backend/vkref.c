/*
 * vkref.c - the SANE entry points of the back-end vkref, as SANE's dll
 * back-end looks them up (sane_vkref_*). Each one is a short sequence of
 * steps over the transports (transport.h), the device list (devices.h)
 * and the opened scanners (scanner.h); README.md walks through them.
 */
#include <sane/sane.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "backend/config.h"
#include "backend/debug.h"
#include "backend/devices.h"
#include "backend/options.h"
#include "backend/scanner.h"
#include "backend/transport.h"

#define VKREF_EXPORT __attribute__((visibility("default")))

#define VKREF_BUILD 1

/* Everything between sane_init and sane_exit. */
static struct {
    bool initialized;
    vkref_config config;
    vkref_transport net, usb;
    vkref_device_list devices;
    vkref_scanner *open_scanners;
} backend;

static const vkref_transport *loaded(const vkref_transport *t)
{
    return t->library != NULL ? t : NULL;
}

/* The transports' own streams follow SANE_DEBUG_VKREF: errors from 1,
 * warnings from 2, information from 4. */
static void route_transport_logs(const vkref_transport *t)
{
    const int level = vkref_debug_level();
    vkref_transport_log_to(t, level >= 1 ? stderr : NULL, level >= 2 ? stderr : NULL, level >= 4 ? stderr : NULL);
}

VKREF_EXPORT SANE_Status sane_vkref_init(SANE_Int *version_code, SANE_Auth_Callback authorize)
{
    (void)authorize; /* no scanner of ours asks for a password */
    vkref_debug_init();
    vkref_dbg(VKREF_DBG_INFO, "sane_init: vkref %d.%d.%d", SANE_CURRENT_MAJOR, SANE_CURRENT_MINOR, VKREF_BUILD);
    if (version_code != NULL)
        *version_code = SANE_VERSION_CODE(SANE_CURRENT_MAJOR, SANE_CURRENT_MINOR, VKREF_BUILD);
    if (backend.initialized)
        return SANE_STATUS_GOOD;
    memset(&backend, 0, sizeof backend);
    vkref_config_read(&backend.config);
    if (backend.config.use_net && vkref_net_load(&backend.net))
        route_transport_logs(&backend.net);
    if (backend.config.use_usb && vkref_usb_load(&backend.usb))
        route_transport_logs(&backend.usb);
    backend.initialized = true;
    return SANE_STATUS_GOOD;
}

VKREF_EXPORT void sane_vkref_exit(void)
{
    vkref_dbg(VKREF_DBG_INFO, "sane_exit");
    while (backend.open_scanners != NULL) {
        vkref_scanner *s = backend.open_scanners;
        backend.open_scanners = s->next;
        vkref_scanner_close(s);
    }
    vkref_devices_free(&backend.devices);
    vkref_transport_unload(&backend.net);
    vkref_transport_unload(&backend.usb);
    backend.initialized = false;
}

VKREF_EXPORT SANE_Status sane_vkref_get_devices(const SANE_Device ***device_list, SANE_Bool local_only)
{
    /* Network scanners are listed with local_only too: for this back-end
     * they are the scanners of the machine's own network. */
    (void)local_only;
    if (!backend.initialized || device_list == NULL)
        return SANE_STATUS_INVAL;
    const SANE_Status status =
        vkref_devices_find(&backend.devices, loaded(&backend.net), loaded(&backend.usb), &backend.config);
    if (status != SANE_STATUS_GOOD)
        return status;
    vkref_dbg(VKREF_DBG_INFO, "sane_get_devices: %d found", backend.devices.count);
    *device_list = backend.devices.sane_list;
    return SANE_STATUS_GOOD;
}

/* The transport and identifier of a device name, or of the first device
 * found for "". */
static SANE_Status resolve(const char *name, const vkref_transport **t, unsigned int *id, char *full, size_t size)
{
    if (name[0] == '\0') {
        /* A list of its own: the front-end may still hold the one sane_get_devices gave. */
        vkref_device_list found = {0};
        SANE_Status status = vkref_devices_find(&found, loaded(&backend.net), loaded(&backend.usb), &backend.config);
        if (status == SANE_STATUS_GOOD && found.count == 0) {
            vkref_dbg(VKREF_DBG_ERR, "sane_open(\"\"): no scanner found");
            status = SANE_STATUS_INVAL;
        }
        if (status == SANE_STATUS_GOOD) {
            *t = found.devices[0].transport;
            *id = found.devices[0].id;
            snprintf(full, size, "%s", found.devices[0].name);
        }
        vkref_devices_free(&found);
        return status;
    }
    const char *kind = vkref_parse_device_name(name, id);
    *t = kind == NULL ? NULL : strcmp(kind, "net") == 0 ? loaded(&backend.net) : loaded(&backend.usb);
    if (*t == NULL) {
        vkref_dbg(VKREF_DBG_ERR, "sane_open(\"%s\"): %s", name,
                  kind == NULL ? "not a device name (net:A.B.C.D or usb:N)" : "that transport is not loaded");
        return SANE_STATUS_INVAL;
    }
    snprintf(full, size, "%s", name);
    if ((*t)->connection_per_job)
        return SANE_STATUS_GOOD; /* a network scanner may be beyond discovery */
    /* USB: opening needs the serial string that this enumeration stores. */
    Devices *found = calloc(1, sizeof *found);
    if (found == NULL)
        return SANE_STATUS_NO_MEM;
    vkref_transport_find(*t, found);
    bool present = false;
    for (int i = 0; i < found->nDeviceCount; ++i)
        present = present || found->arrDevice[i].dwID == *id;
    free(found);
    if (!present) {
        vkref_dbg(VKREF_DBG_ERR, "sane_open(\"%s\"): no such USB scanner", name);
        return SANE_STATUS_INVAL;
    }
    return SANE_STATUS_GOOD;
}

VKREF_EXPORT SANE_Status sane_vkref_open(SANE_String_Const devicename, SANE_Handle *handle)
{
    if (!backend.initialized || devicename == NULL || handle == NULL)
        return SANE_STATUS_INVAL;
    vkref_dbg(VKREF_DBG_INFO, "sane_open(\"%s\")", devicename);
    const vkref_transport *t = NULL;
    unsigned int id = 0;
    char name[32];
    SANE_Status status = resolve(devicename, &t, &id, name, sizeof name);
    if (status != SANE_STATUS_GOOD)
        return status;
    vkref_scanner *s = NULL;
    status = vkref_scanner_open(t, id, name, &s);
    if (status != SANE_STATUS_GOOD)
        return status;
    s->next = backend.open_scanners;
    backend.open_scanners = s;
    *handle = s;
    return SANE_STATUS_GOOD;
}

VKREF_EXPORT void sane_vkref_close(SANE_Handle handle)
{
    for (vkref_scanner **p = &backend.open_scanners; *p != NULL; p = &(*p)->next) {
        if (*p == handle) {
            vkref_scanner *s = *p;
            *p = s->next;
            vkref_dbg(VKREF_DBG_INFO, "sane_close(%s)", s->name);
            vkref_scanner_close(s);
            return;
        }
    }
}

VKREF_EXPORT const SANE_Option_Descriptor *sane_vkref_get_option_descriptor(SANE_Handle handle, SANE_Int option)
{
    vkref_scanner *s = handle;
    if (s == NULL || option < 0 || option >= VKREF_OPT_COUNT)
        return NULL;
    return &s->options.desc[option];
}

VKREF_EXPORT SANE_Status sane_vkref_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action,
                                                   void *value, SANE_Int *info)
{
    vkref_scanner *s = handle;
    if (info != NULL)
        *info = 0;
    if (s == NULL)
        return SANE_STATUS_INVAL;
    switch (action) {
    case SANE_ACTION_GET_VALUE:
        return vkref_options_get(&s->options, option, value);
    case SANE_ACTION_SET_VALUE: {
        if (atomic_load(&s->job_active))
            return SANE_STATUS_DEVICE_BUSY;
        const SANE_Status status = vkref_options_set(&s->options, option, value, info);
        if (status == SANE_STATUS_GOOD && info != NULL && (*info & SANE_INFO_INEXACT))
            vkref_dbg(VKREF_DBG_WARN, "%s: option %s rounded", s->name, s->options.desc[option].name);
        return status;
    }
    default:
        return SANE_STATUS_INVAL; /* no option of ours has an automatic value */
    }
}

VKREF_EXPORT SANE_Status sane_vkref_get_parameters(SANE_Handle handle, SANE_Parameters *params)
{
    if (handle == NULL || params == NULL)
        return SANE_STATUS_INVAL;
    return vkref_scanner_parameters(handle, params);
}

VKREF_EXPORT SANE_Status sane_vkref_start(SANE_Handle handle)
{
    if (handle == NULL)
        return SANE_STATUS_INVAL;
    return vkref_scanner_start(handle);
}

VKREF_EXPORT SANE_Status sane_vkref_read(SANE_Handle handle, SANE_Byte *data, SANE_Int max_length, SANE_Int *length)
{
    if (length != NULL)
        *length = 0;
    if (handle == NULL || data == NULL || length == NULL)
        return SANE_STATUS_INVAL;
    return vkref_scanner_read(handle, data, max_length, length);
}

VKREF_EXPORT void sane_vkref_cancel(SANE_Handle handle)
{
    /* May run in a front-end's signal handler while sane_read waits on this
     * thread: only atomic stores and CancelDevice. */
    if (handle != NULL)
        vkref_scanner_cancel(handle);
}

/* Both may be called only between sane_start and the end of its image:
 * outside a job there is no image acquisition pending (INVAL). Inside one,
 * I/O is blocking only, and there is no select descriptor. */
VKREF_EXPORT SANE_Status sane_vkref_set_io_mode(SANE_Handle handle, SANE_Bool non_blocking)
{
    if (handle == NULL || !vkref_scanner_job_pending(handle))
        return SANE_STATUS_INVAL;
    return non_blocking ? SANE_STATUS_UNSUPPORTED : SANE_STATUS_GOOD;
}

VKREF_EXPORT SANE_Status sane_vkref_get_select_fd(SANE_Handle handle, SANE_Int *fd)
{
    if (handle == NULL || fd == NULL || !vkref_scanner_job_pending(handle))
        return SANE_STATUS_INVAL;
    return SANE_STATUS_UNSUPPORTED;
}

/* Each entry point has the type of SANE's own declaration. */
#define VKREF_SAME_TYPE(ours, sanes) \
    _Static_assert(_Generic(&ours, __typeof__(&sanes): 1, default: 0), #ours " differs from " #sanes)
VKREF_SAME_TYPE(sane_vkref_init, sane_init);
VKREF_SAME_TYPE(sane_vkref_exit, sane_exit);
VKREF_SAME_TYPE(sane_vkref_get_devices, sane_get_devices);
VKREF_SAME_TYPE(sane_vkref_open, sane_open);
VKREF_SAME_TYPE(sane_vkref_close, sane_close);
VKREF_SAME_TYPE(sane_vkref_get_option_descriptor, sane_get_option_descriptor);
VKREF_SAME_TYPE(sane_vkref_control_option, sane_control_option);
VKREF_SAME_TYPE(sane_vkref_get_parameters, sane_get_parameters);
VKREF_SAME_TYPE(sane_vkref_start, sane_start);
VKREF_SAME_TYPE(sane_vkref_read, sane_read);
VKREF_SAME_TYPE(sane_vkref_cancel, sane_cancel);
VKREF_SAME_TYPE(sane_vkref_set_io_mode, sane_set_io_mode);
VKREF_SAME_TYPE(sane_vkref_get_select_fd, sane_get_select_fd);
