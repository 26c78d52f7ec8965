/*
 * transport.h - one transport library as vkref sees it: the calls of the
 * scan job, the same for both libraries. net_transport.c and usb_transport.c
 * fill it from the library they load; each of them includes that library's
 * public header, which is why they are two translation units.
 */
#ifndef VKREF_TRANSPORT_H
#define VKREF_TRANSPORT_H

#include <stdbool.h>
#include <stdio.h>

#include "Common/structure.h"

typedef struct vkref_transport {
    const char *kind;   /* "net" or "usb": the first part of a device name */
    void *library;      /* the dlopen handle; null while not loaded */
    /* A connection serves one job and ends with STOP, after which the
     * network scanner ends its sending side (so the close's drain is quick);
     * otherwise the device stays open from sane_open to sane_close. */
    bool connection_per_job;

    /* Appends the scanners found to list; returns how many. */
    int (*find)(Devices *list);
    /* Open result of the library (OPEN_SUCCESS, OPEN_REOPEN, OPEN_FAIL). */
    int (*open)(unsigned int id);
    void (*close)(unsigned int id);
    int (*write)(unsigned int id, const unsigned char *data, unsigned int size);
    /* Waits with status queries in its idle slices. */
    int (*read)(unsigned int id, unsigned char *data, unsigned int size, unsigned long timeout_ms);
    /* 0 when the scanner's status record was had (info then holds it). */
    int (*status)(unsigned int id, ResponseDeviceInfo *info);
    /* Async-signal-safe: only stores to the library's cancel flag. */
    void (*cancel)(void);
    /* Drops a cancel that no Read acted on (a stale flag would end the next
     * job's first Read). */
    void (*clear_cancel)(void);
    void (*log_to)(FILE *err, FILE *warn, FILE *info);
} vkref_transport;

/* Load the library and fill t; false, with one debug line, when it does not
 * load or lacks a name. */
bool vkref_net_load(vkref_transport *t);
bool vkref_usb_load(vkref_transport *t);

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
