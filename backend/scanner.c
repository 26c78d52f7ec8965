/* scanner.c - an opened scanner and its scan job. */
#include "backend/scanner.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "backend/debug.h"

#include "Common/macro.h"

enum {
    kReplyTimeoutMs = 10000, /* a reply header or CAPS record */
    kDataTimeoutMs = 10000   /* image data: without any for this long the job fails */
};

static SANE_Status connect_device(vkref_scanner *s)
{
    if (s->connected)
        return SANE_STATUS_GOOD;
    const int r = vkref_transport_open(s->transport, s->id);
    if (r == OPEN_SUCCESS) {
        s->connected = true;
        return SANE_STATUS_GOOD;
    }
    if (r == OPEN_REOPEN) {
        vkref_dbg(VKREF_DBG_ERR, "%s: already open in this process", s->name);
        return SANE_STATUS_DEVICE_BUSY;
    }
    vkref_dbg(VKREF_DBG_ERR, "%s: cannot be opened", s->name);
    return SANE_STATUS_IO_ERROR;
}

static bool write_all(vkref_scanner *s, const unsigned char *data, unsigned int size);

/* STOP drops a job still streaming at the scanner; a network scanner then
 * also ends its sending side, so the drain of the close ends at once. */
static void send_stop(vkref_scanner *s)
{
    unsigned char stop[VKREF_STOP_SIZE];
    vkref_encode_stop(stop);
    if (!write_all(s, stop, sizeof stop))
        vkref_dbg(VKREF_DBG_WARN, "%s: STOP not sent", s->name);
}

static void disconnect_device(vkref_scanner *s)
{
    if (!s->connected)
        return;
    if (s->transport->connection_per_job)
        send_stop(s);
    /* The close drains what the scanner still sends: up to the library's
     * limit when it ignores STOP, or until a cancel, which sane_cancel
     * passes on while in_transfer is set. A stale flag would end the drain
     * before it began. */
    vkref_transport_clear_cancel(s->transport);
    atomic_store(&s->in_transfer, true);
    vkref_transport_close(s->transport, s->id);
    atomic_store(&s->in_transfer, false);
    s->connected = false;
}

/* Reads exactly size bytes unless the Read fails or a cancel ends it. */
static bool read_exact(vkref_scanner *s, unsigned char *data, unsigned int size, unsigned long timeout_ms)
{
    atomic_store(&s->in_transfer, true);
    const int got = vkref_transport_read(s->transport, s->id, data, size, timeout_ms);
    atomic_store(&s->in_transfer, false);
    return got == (int)size;
}

static bool write_all(vkref_scanner *s, const unsigned char *data, unsigned int size)
{
    return vkref_transport_write(s->transport, s->id, data, size) == (int)size;
}

/* The scanner's status record, as a debug line beside the status the front-end gets. */
static void log_status_record(vkref_scanner *s, const char *what)
{
    if (vkref_debug_level() < VKREF_DBG_ERR)
        return;
    ResponseDeviceInfo info;
    memset(&info, 0, sizeof info);
    if (vkref_transport_status(s->transport, s->id, &info) != 0) {
        vkref_dbg(VKREF_DBG_ERR, "%s: %s; no status record", s->name, what);
        return;
    }
    vkref_dbg(VKREF_DBG_ERR,
              "%s: %s; status record: ScannerStatus 0x%02x, DeviceType 0x%02x, HighErrorCode 0x%02x%s, "
              "LowErrorCode 0x%02x, model \"%.64s\"",
              s->name, what, info.ScannerStatus, info.DeviceType, info.HighErrorCode,
              (info.HighErrorCode & 0x04) ? " (error bit)" : "", info.LowErrorCode, info.szModelName);
}

/* The capabilities from INFO; a scanner that does not know INFO (its
 * reply is an IMAG header with an error) gets the defaults. */
static SANE_Status ask_capabilities(vkref_scanner *s)
{
    unsigned char block[VKREF_INFO_SIZE];
    unsigned char reply[VKREF_CAPS_SIZE];
    vkref_default_caps(&s->caps);
    vkref_encode_info(block);
    if (!write_all(s, block, sizeof block) || !read_exact(s, reply, VKREF_REPLY_HEAD_SIZE, kReplyTimeoutMs)) {
        log_status_record(s, "no reply to INFO");
        return SANE_STATUS_IO_ERROR;
    }
    if (vkref_reply_has_tag(reply, VKREF_REPLY_HEAD_SIZE, "IMAG")) {
        vkref_dbg(VKREF_DBG_WARN, "%s: INFO unknown to the scanner; default glass and resolutions", s->name);
        return SANE_STATUS_GOOD;
    }
    if (!read_exact(s, reply + VKREF_REPLY_HEAD_SIZE, VKREF_CAPS_SIZE - VKREF_REPLY_HEAD_SIZE, kReplyTimeoutMs) ||
        !vkref_decode_caps(reply, sizeof reply, &s->caps)) {
        vkref_dbg(VKREF_DBG_ERR, "%s: no usable CAPS reply", s->name);
        return SANE_STATUS_IO_ERROR;
    }
    vkref_dbg(VKREF_DBG_INFO, "%s: glass %u x %u um, %u-%u dpi, %s%s, %u pages in the feeder", s->name,
              s->caps.glass_width_um, s->caps.glass_height_um, s->caps.min_dpi, s->caps.max_dpi,
              s->caps.has_gray ? "gray, " : "", s->caps.has_feeder ? "feeder" : "no feeder", s->caps.pages_left);
    return SANE_STATUS_GOOD;
}

SANE_Status vkref_scanner_open(const vkref_transport *t, unsigned int id, const char *name, vkref_scanner **out)
{
    vkref_scanner *s = calloc(1, sizeof *s);
    if (s == NULL)
        return SANE_STATUS_NO_MEM;
    s->transport = t;
    s->id = id;
    snprintf(s->name, sizeof s->name, "%s", name);
    atomic_init(&s->job_active, false);
    atomic_init(&s->cancel_requested, false);
    atomic_init(&s->in_transfer, false);
    SANE_Status status = connect_device(s);
    if (status == SANE_STATUS_GOOD) {
        vkref_transport_clear_cancel(t);
        status = ask_capabilities(s);
        if (status != SANE_STATUS_GOOD || t->connection_per_job)
            disconnect_device(s);
    }
    if (status != SANE_STATUS_GOOD) {
        free(s);
        return status;
    }
    vkref_options_init(&s->options, &s->caps);
    *out = s;
    return SANE_STATUS_GOOD;
}

/* The job is over: its connection ends (network), or the device stays
 * ready for the next job (USB). */
static void finish_job(vkref_scanner *s)
{
    if (s->transport->connection_per_job)
        disconnect_device(s);
    atomic_store(&s->job_active, false);
}

/* Ends a job early: STOP drops the rest of the image at the scanner, and
 * the close drains what was in flight, so the next job starts clean. */
static void abort_job(vkref_scanner *s, const char *why)
{
    vkref_dbg(VKREF_DBG_INFO, "%s: job ended early (%s); STOP", s->name, why);
    if (s->connected) {
        if (!s->transport->connection_per_job)
            send_stop(s); /* disconnect_device sends it otherwise */
        disconnect_device(s);
    }
    vkref_transport_clear_cancel(s->transport);
    atomic_store(&s->cancel_requested, false);
    atomic_store(&s->job_active, false);
}

/* SANE's status for an IMAG reply status. */
static SANE_Status status_of_reply(uint32_t status)
{
    switch (status) {
    case VKREF_REPLY_OK:
        return SANE_STATUS_GOOD;
    case VKREF_REPLY_NO_DOCS:
        return SANE_STATUS_NO_DOCS;
    case VKREF_REPLY_JAMMED:
        return SANE_STATUS_JAMMED;
    case VKREF_REPLY_BUSY:
        return SANE_STATUS_DEVICE_BUSY;
    case VKREF_REPLY_BAD_COMMAND:
    case VKREF_REPLY_BAD_SIZE:
        return SANE_STATUS_INVAL;
    default:
        return SANE_STATUS_IO_ERROR;
    }
}

static const char *status_name(SANE_Status status)
{
    switch (status) {
    case SANE_STATUS_NO_DOCS:
        return "no documents";
    case SANE_STATUS_JAMMED:
        return "jammed";
    case SANE_STATUS_DEVICE_BUSY:
        return "busy";
    case SANE_STATUS_INVAL:
        return "invalid";
    default:
        return "I/O error";
    }
}

SANE_Status vkref_scanner_start(vkref_scanner *s)
{
    if (atomic_load(&s->job_active) && s->bytes_left == 0)
        finish_job(s); /* the last page was read, only its EOF was not asked for */
    else if (atomic_load(&s->job_active))
        abort_job(s, "a new start");
    atomic_store(&s->cancel_requested, false);
    vkref_options_window(&s->options, &s->caps, &s->job);
    vkref_window_parameters(&s->job, &s->job_params);
    SANE_Status status = connect_device(s);
    if (status != SANE_STATUS_GOOD)
        return status;
    vkref_transport_clear_cancel(s->transport);
    atomic_store(&s->job_active, true);

    unsigned char block[VKREF_SCNX_SIZE];
    unsigned char reply[VKREF_IMAG_SIZE];
    vkref_image_header head;
    vkref_encode_scan(&s->job, block);
    vkref_dbg(VKREF_DBG_INFO, "%s: SCNX %ux%u at %u,%u, %u dpi, %s, %s", s->name, s->job.width, s->job.height,
              s->job.x_offset, s->job.y_offset, s->job.dpi, s->job.mode == VKREF_MODE_GRAY ? "gray" : "color",
              s->job.source == VKREF_SOURCE_FEEDER ? "feeder" : "flatbed");
    const bool sent = write_all(s, block, sizeof block);
    const bool replied = sent && read_exact(s, reply, sizeof reply, kReplyTimeoutMs);
    if (atomic_load(&s->cancel_requested)) {
        abort_job(s, "cancelled");
        return SANE_STATUS_CANCELLED;
    }
    if (!replied || !vkref_decode_image_header(reply, sizeof reply, &head)) {
        log_status_record(s, sent ? "no scan reply" : "the scan command was not sent");
        abort_job(s, "no reply");
        return SANE_STATUS_IO_ERROR;
    }
    status = status_of_reply(head.status);
    if (status != SANE_STATUS_GOOD) {
        char what[64];
        snprintf(what, sizeof what, "scan refused with reply status %u (%s)", head.status, status_name(status));
        log_status_record(s, what);
        finish_job(s); /* the scanner ended the job with its reply */
        return status;
    }
    if (head.width != s->job.width || head.height != s->job.height) {
        vkref_dbg(VKREF_DBG_ERR, "%s: reply for %ux%u, asked %ux%u", s->name, head.width, head.height, s->job.width,
                  s->job.height);
        abort_job(s, "other size");
        return SANE_STATUS_IO_ERROR;
    }
    s->bytes_left = (uint64_t)s->job_params.bytes_per_line * (uint64_t)s->job_params.lines;
    return SANE_STATUS_GOOD;
}

SANE_Status vkref_scanner_read(vkref_scanner *s, SANE_Byte *data, SANE_Int max_length, SANE_Int *length)
{
    *length = 0;
    if (atomic_load(&s->cancel_requested)) {
        abort_job(s, "cancelled");
        return SANE_STATUS_CANCELLED;
    }
    if (!atomic_load(&s->job_active))
        return SANE_STATUS_EOF;
    if (s->bytes_left == 0) {
        finish_job(s);
        return SANE_STATUS_EOF;
    }
    if (max_length <= 0)
        return SANE_STATUS_GOOD;
    const unsigned int want = s->bytes_left < (uint64_t)max_length ? (unsigned int)s->bytes_left : (unsigned int)max_length;
    atomic_store(&s->in_transfer, true);
    const int got = vkref_transport_read(s->transport, s->id, data, want, kDataTimeoutMs);
    atomic_store(&s->in_transfer, false);
    if (atomic_load(&s->cancel_requested)) {
        abort_job(s, "cancelled");
        return SANE_STATUS_CANCELLED;
    }
    if (got <= 0) {
        log_status_record(s, "image data stopped");
        abort_job(s, "no data");
        return SANE_STATUS_IO_ERROR;
    }
    vkref_dbg(VKREF_DBG_TRACE, "%s: read %d bytes, %llu left", s->name, got,
              (unsigned long long)(s->bytes_left - (uint64_t)got));
    s->bytes_left -= (uint64_t)got;
    *length = got;
    return SANE_STATUS_GOOD;
}

SANE_Status vkref_scanner_parameters(vkref_scanner *s, SANE_Parameters *p)
{
    if (atomic_load(&s->job_active)) {
        *p = s->job_params;
        return SANE_STATUS_GOOD;
    }
    vkref_scan_request req;
    vkref_options_window(&s->options, &s->caps, &req);
    vkref_window_parameters(&req, p);
    return SANE_STATUS_GOOD;
}

bool vkref_scanner_job_pending(const vkref_scanner *s)
{
    return atomic_load(&s->job_active);
}

void vkref_scanner_cancel(vkref_scanner *s)
{
    if (!atomic_load(&s->job_active))
        return;
    atomic_store(&s->cancel_requested, true);
    if (atomic_load(&s->in_transfer))
        vkref_transport_cancel(s->transport);
}

void vkref_scanner_close(vkref_scanner *s)
{
    if (atomic_load(&s->job_active))
        abort_job(s, "closed");
    disconnect_device(s);
    free(s);
}
