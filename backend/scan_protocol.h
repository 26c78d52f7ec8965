/*
 * scan_protocol.h - the simulated scanners' command set as vkref speaks it:
 * the blocks it sends (INFO, SCNX, STOP) and the replies it judges (CAPS,
 * IMAG). Plain functions on bytes, no I/O, so that a test or a fuzzer can
 * call them. All integers are little-endian on the wire.
 */
#ifndef VKREF_SCAN_PROTOCOL_H
#define VKREF_SCAN_PROTOCOL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define VKREF_INFO_SIZE 16u      /* "INFO" and 12 zero bytes */
#define VKREF_STOP_SIZE 16u      /* "STOP" and 12 zero bytes */
#define VKREF_SCNX_SIZE 32u      /* extended scan command */
#define VKREF_REPLY_HEAD_SIZE 16u /* first 16 bytes of any reply: tag and one word */
#define VKREF_CAPS_SIZE 32u
#define VKREF_IMAG_SIZE 16u

/* Reply statuses of the IMAG header. */
enum vkref_reply_status {
    VKREF_REPLY_OK = 0,
    VKREF_REPLY_BAD_COMMAND = 1,
    VKREF_REPLY_BAD_SIZE = 2,
    VKREF_REPLY_NO_DOCS = 3,
    VKREF_REPLY_JAMMED = 4,
    VKREF_REPLY_BUSY = 5
};

enum vkref_scan_mode { VKREF_MODE_COLOR = 0, VKREF_MODE_GRAY = 1 };
enum vkref_scan_source { VKREF_SOURCE_FLATBED = 0, VKREF_SOURCE_FEEDER = 1 };

/* What the scanner says about itself in its CAPS reply. */
typedef struct vkref_caps {
    bool has_feeder;
    bool has_gray;
    uint32_t glass_width_um;
    uint32_t glass_height_um;
    uint32_t pages_left;
    uint32_t max_dpi;
    uint32_t min_dpi;
} vkref_caps;

/* One scan window, in pixels at the scan resolution. */
typedef struct vkref_scan_request {
    uint32_t width, height;
    uint32_t x_offset, y_offset;
    uint16_t dpi;
    uint8_t mode;   /* vkref_scan_mode */
    uint8_t source; /* vkref_scan_source */
} vkref_scan_request;

typedef struct vkref_image_header {
    uint32_t status; /* vkref_reply_status, or another value the scanner sent */
    uint32_t width, height;
} vkref_image_header;

void vkref_encode_info(uint8_t out[VKREF_INFO_SIZE]);
void vkref_encode_stop(uint8_t out[VKREF_STOP_SIZE]);
void vkref_encode_scan(const vkref_scan_request *req, uint8_t out[VKREF_SCNX_SIZE]);

/* True when the first 4 of len bytes are tag (4 characters). */
bool vkref_reply_has_tag(const uint8_t *data, size_t len, const char *tag);

/* Judges a CAPS reply of len bytes: false unless it is VKREF_CAPS_SIZE bytes
 * starting "CAPS" with a sane glass and resolution range. */
bool vkref_decode_caps(const uint8_t *data, size_t len, vkref_caps *caps);

/* Judges an IMAG header: false unless len is VKREF_IMAG_SIZE and it starts "IMAG". */
bool vkref_decode_image_header(const uint8_t *data, size_t len, vkref_image_header *head);

/* The scanner's own defaults, for a scanner that does not answer INFO. */
void vkref_default_caps(vkref_caps *caps);

#endif /* VKREF_SCAN_PROTOCOL_H */
