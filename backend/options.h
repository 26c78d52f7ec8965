/*
 * options.h - vkref's SANE options by SANE's standard names: mode,
 * resolution, source (only with a feeder), tl-x, tl-y, br-x, br-y in mm
 * over the scanner's glass. Every value set is checked and clamped here;
 * rounding reports SANE_INFO_INEXACT and writes the value kept back.
 */
#ifndef VKREF_OPTIONS_H
#define VKREF_OPTIONS_H

#include <sane/sane.h>
#include <stdbool.h>

#include "backend/scan_protocol.h"

enum vkref_option {
    VKREF_OPT_NUM_OPTIONS,
    VKREF_OPT_MODE_GROUP,
    VKREF_OPT_MODE,
    VKREF_OPT_RESOLUTION,
    VKREF_OPT_SOURCE,
    VKREF_OPT_GEOMETRY_GROUP,
    VKREF_OPT_TL_X,
    VKREF_OPT_TL_Y,
    VKREF_OPT_BR_X,
    VKREF_OPT_BR_Y,
    VKREF_OPT_COUNT
};

#define VKREF_MAX_RESOLUTIONS 8

typedef struct vkref_options {
    SANE_Option_Descriptor desc[VKREF_OPT_COUNT];
    SANE_Word value[VKREF_OPT_COUNT]; /* integer and fixed-point values */
    int mode;                         /* vkref_scan_mode */
    int source;                       /* vkref_scan_source */
    SANE_Range x_range, y_range;
    SANE_Word resolutions[VKREF_MAX_RESOLUTIONS + 1]; /* count, then the list */
} vkref_options;

/* Descriptors and defaults for a scanner with these capabilities: Color,
 * the lowest resolution, the flatbed, the whole glass. */
void vkref_options_init(vkref_options *o, const vkref_caps *caps);

SANE_Status vkref_options_get(const vkref_options *o, SANE_Int n, void *value);

/* Checks and sets option n from value (and writes a rounded value back);
 * *info gets SANE_INFO_INEXACT and SANE_INFO_RELOAD_PARAMS as they apply. */
SANE_Status vkref_options_set(vkref_options *o, SANE_Int n, void *value, SANE_Int *info);

/* The scan window in pixels that the options ask for, inside the glass at
 * the chosen resolution, at least one pixel each way. */
void vkref_options_window(const vkref_options *o, const vkref_caps *caps, vkref_scan_request *req);

/* The frame of such a window: 8-bit RGB or gray, one frame. */
void vkref_window_parameters(const vkref_scan_request *req, SANE_Parameters *p);

/* Pixels of a length in mm (SANE_Fixed) at dpi, rounded to the nearest. */
SANE_Int vkref_mm_to_pixels(SANE_Fixed mm, SANE_Int dpi);

/* A corner v set on the same pixel (at dpi) as the other corner of its
 * axis would leave no window: it moves one pixel away from the other
 * corner, towards the far edge for a bottom-right corner and the near edge
 * for a top-left one, or the other way when that leaves the range. v
 * otherwise. */
SANE_Fixed vkref_keep_one_pixel(SANE_Fixed v, SANE_Fixed other, bool bottom_right, const SANE_Range *range, SANE_Int dpi);

/* Pixels of the glass side (micrometres) at dpi, rounded to the nearest,
 * as the scanner counts them. */
SANE_Int vkref_glass_pixels(uint32_t um, SANE_Int dpi);

#endif /* VKREF_OPTIONS_H */
