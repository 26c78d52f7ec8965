/*
 * scanner.h - one opened scanner (a SANE_Handle) and its scan job over a
 * transport: INFO at open for the capabilities, SCNX at start, the image
 * through Read, STOP when a job ends early.
 */
#ifndef VKREF_SCANNER_H
#define VKREF_SCANNER_H

#include <sane/sane.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>

#include "backend/options.h"
#include "backend/scan_protocol.h"
#include "backend/transport.h"

typedef struct vkref_scanner {
    struct vkref_scanner *next; /* the list of open handles */
    const vkref_transport *transport;
    unsigned int id;  /* the transport's device identifier (dwID) */
    char name[32];    /* "net:A.B.C.D" or "usb:N" */
    bool connected;   /* the transport's Open_device holds the device */

    vkref_caps caps;
    vkref_options options;

    /* The job: the window asked and the image bytes still to come. */
    vkref_scan_request job;
    SANE_Parameters job_params;
    uint64_t bytes_left;

    /* Touched by sane_cancel, which may run in a signal handler while
     * sane_read waits in a Read on the same thread. */
    atomic_bool job_active;
    atomic_bool cancel_requested;
    atomic_bool in_transfer;
} vkref_scanner;

/* Opens the scanner for a handle (USB: the device stays open; network: one
 * connection for the INFO exchange) and sets its options up. */
SANE_Status vkref_scanner_open(const vkref_transport *t, unsigned int id, const char *name, vkref_scanner **out);

/* Ends a job still running, lets go of the device and frees s. */
void vkref_scanner_close(vkref_scanner *s);

SANE_Status vkref_scanner_start(vkref_scanner *s);
SANE_Status vkref_scanner_read(vkref_scanner *s, SANE_Byte *data, SANE_Int max_length, SANE_Int *length);
SANE_Status vkref_scanner_parameters(vkref_scanner *s, SANE_Parameters *p);

/* An image acquisition is pending: sane_start succeeded and sane_read has
 * not yet returned the end of its image (nor a cancel or an error). */
bool vkref_scanner_job_pending(const vkref_scanner *s);

/* Async-signal-safe: atomic stores and the transport's CancelDevice. The
 * job's STOP is sent by the next sane_read, sane_start or sane_close. */
void vkref_scanner_cancel(vkref_scanner *s);

#endif /* VKREF_SCANNER_H */
