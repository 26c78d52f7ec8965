/*
 * transport.h - one transport library as vkref sees it: the calls of the
 * scan job, the same for both libraries. net_transport.c and usb_transport.c
 * say what differs and check the calls' types against their library's
 * public header (a translation unit includes one of the two); the calls
 * themselves are bound and made by transport_calls.c.
 */
#ifndef VKREF_TRANSPORT_H
#define VKREF_TRANSPORT_H

#include <stdbool.h>
#include <stdio.h>

#include "Common/macro.h"
#include "Common/structure.h"

/* The calls of a transport library. Both libraries export these names with
 * these signatures; net_transport.c and usb_transport.c check that against
 * their library's header. */
typedef struct vkref_library_calls {
    int (*find)(Devices *list);
    int (*open)(unsigned int id, unsigned int interface_number);
    int (*close)(unsigned int id, unsigned int interface_number);
    int (*read)(unsigned int id, unsigned char *data, unsigned int size, bool with_status, unsigned long timeout_ms);
    int (*write)(unsigned int id, const unsigned char *data, unsigned int size);
    int (*status)(unsigned int id, ResponseDeviceInfo *info);
    void (*cancel)(void);
    void (*set_endpoint)(SET_ENDPOINT_FLAG flag, int value);
    void (*log_to)(FILE *err, FILE *warn, FILE *info);
#ifdef __cplusplus
    void *cancel_flag; /* for C++ tests of the parts that include this */
#else
    _Atomic bool *cancel_flag;
#endif
} vkref_library_calls;

typedef struct vkref_transport {
    const char *kind;   /* "net" or "usb": the first part of a device name */
    void *library;      /* the dlopen handle; null while not loaded */
    /* A connection serves one job and ends with STOP, after which the
     * network scanner ends its sending side (so the close's drain is quick);
     * otherwise the device stays open from sane_open to sane_close. */
    bool connection_per_job;
    /* Open_device's and Close_device's second argument. */
    unsigned int interface_number;
    /* Bulk endpoints set before each enumeration (which asks the IN
     * endpoint's packet size); 0: none set. */
    int endpoint_in, endpoint_out;
    vkref_library_calls calls;
} vkref_transport;

/* The calls of the scan job on one transport. */

/* Appends the scanners found to list; returns how many. */
int vkref_transport_find(const vkref_transport *t, Devices *list);
/* Open result of the library (OPEN_SUCCESS, OPEN_REOPEN, OPEN_FAIL). */
int vkref_transport_open(const vkref_transport *t, unsigned int id);
void vkref_transport_close(const vkref_transport *t, unsigned int id);
int vkref_transport_write(const vkref_transport *t, unsigned int id, const unsigned char *data, unsigned int size);
/* Waits with status queries in its idle slices. */
int vkref_transport_read(const vkref_transport *t, unsigned int id, unsigned char *data, unsigned int size,
                         unsigned long timeout_ms);
/* 0 when the scanner's status record was had (info then holds it). */
int vkref_transport_status(const vkref_transport *t, unsigned int id, ResponseDeviceInfo *info);
/* Async-signal-safe: only stores to the library's cancel flag. */
void vkref_transport_cancel(const vkref_transport *t);
/* Drops a cancel that no Read acted on (a stale flag would end the next
 * job's first Read). */
void vkref_transport_clear_cancel(const vkref_transport *t);
void vkref_transport_log_to(const vkref_transport *t, FILE *err, FILE *warn, FILE *info);

/* Load the library and fill t; false, with one debug line, when it does not
 * load or lacks a name. */
bool vkref_net_load(vkref_transport *t);
bool vkref_usb_load(vkref_transport *t);
/* What both do: dlopens soname and binds the calls; what names the
 * transport in the debug line ("network", "USB"). */
bool vkref_transport_load(vkref_transport *t, const char *soname, const char *what);

/* dlcloses the library; t is empty again. */
void vkref_transport_unload(vkref_transport *t);

/* dlopens soname with RTLD_NOW | RTLD_LOCAL: first from the library folder
 * of the installed tree this back-end lies in (the folder above its own
 * "sane" folder), then by the loader's search. Null, with the reasons in
 * why, when neither loads. */
void *vkref_open_library(const char *soname, char *why, size_t why_size);

/* dlcloses a library that vkref_open_library gave. */
void vkref_close_library(void *library);

/* dlsym into *fn (a function pointer of any type); false when missing. */
bool vkref_bind(void *library, const char *name, void *fn, size_t fn_size);

#endif /* VKREF_TRANSPORT_H */
