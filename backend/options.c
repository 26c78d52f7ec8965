/* options.c - option descriptors, their checks and the scan window. */
#include "backend/options.h"

#include <sane/saneopts.h>
#include <string.h>
#include <strings.h>

static SANE_String_Const mode_list[] = {SANE_VALUE_SCAN_MODE_COLOR, SANE_VALUE_SCAN_MODE_GRAY, NULL};
static SANE_String_Const mode_list_color_only[] = {SANE_VALUE_SCAN_MODE_COLOR, NULL};
static SANE_String_Const source_list[] = {"Flatbed", "ADF", NULL};
static const SANE_Int standard_resolutions[] = {75, 150, 300, 600, 1200, 2400, 4800};

static SANE_Fixed um_to_fixed(uint32_t um)
{
    return (SANE_Fixed)(((int64_t)um << SANE_FIXED_SCALE_SHIFT) / 1000);
}

static void group(SANE_Option_Descriptor *d, const char *title)
{
    d->name = "";
    d->title = title;
    d->desc = "";
    d->type = SANE_TYPE_GROUP;
    d->cap = 0;
    d->size = 0;
    d->constraint_type = SANE_CONSTRAINT_NONE;
}

static void geometry(SANE_Option_Descriptor *d, const char *name, const char *title, const char *desc,
                     const SANE_Range *range)
{
    d->name = name;
    d->title = title;
    d->desc = desc;
    d->type = SANE_TYPE_FIXED;
    d->unit = SANE_UNIT_MM;
    d->size = sizeof(SANE_Word);
    d->cap = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
    d->constraint_type = SANE_CONSTRAINT_RANGE;
    d->constraint.range = range;
}

void vkref_options_init(vkref_options *o, const vkref_caps *caps)
{
    memset(o, 0, sizeof *o);
    SANE_Option_Descriptor *d = o->desc;

    d[VKREF_OPT_NUM_OPTIONS].name = "";
    d[VKREF_OPT_NUM_OPTIONS].title = SANE_TITLE_NUM_OPTIONS;
    d[VKREF_OPT_NUM_OPTIONS].desc = SANE_DESC_NUM_OPTIONS;
    d[VKREF_OPT_NUM_OPTIONS].type = SANE_TYPE_INT;
    d[VKREF_OPT_NUM_OPTIONS].size = sizeof(SANE_Word);
    d[VKREF_OPT_NUM_OPTIONS].cap = SANE_CAP_SOFT_DETECT;
    o->value[VKREF_OPT_NUM_OPTIONS] = VKREF_OPT_COUNT;

    group(&d[VKREF_OPT_MODE_GROUP], "Scan Mode");

    d[VKREF_OPT_MODE].name = SANE_NAME_SCAN_MODE;
    d[VKREF_OPT_MODE].title = SANE_TITLE_SCAN_MODE;
    d[VKREF_OPT_MODE].desc = SANE_DESC_SCAN_MODE;
    d[VKREF_OPT_MODE].type = SANE_TYPE_STRING;
    d[VKREF_OPT_MODE].size = 16;
    d[VKREF_OPT_MODE].cap = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
    d[VKREF_OPT_MODE].constraint_type = SANE_CONSTRAINT_STRING_LIST;
    d[VKREF_OPT_MODE].constraint.string_list = caps->has_gray ? mode_list : mode_list_color_only;
    o->mode = VKREF_MODE_COLOR;

    int count = 0;
    for (size_t i = 0; i < sizeof standard_resolutions / sizeof standard_resolutions[0]; ++i)
        if ((uint32_t)standard_resolutions[i] >= caps->min_dpi && (uint32_t)standard_resolutions[i] <= caps->max_dpi &&
            count < VKREF_MAX_RESOLUTIONS)
            o->resolutions[1 + count++] = standard_resolutions[i];
    if (count == 0) /* a range of none of the usual values: its ends */
        o->resolutions[1 + count++] = (SANE_Int)caps->min_dpi;
    o->resolutions[0] = count;
    d[VKREF_OPT_RESOLUTION].name = SANE_NAME_SCAN_RESOLUTION;
    d[VKREF_OPT_RESOLUTION].title = SANE_TITLE_SCAN_RESOLUTION;
    d[VKREF_OPT_RESOLUTION].desc = SANE_DESC_SCAN_RESOLUTION;
    d[VKREF_OPT_RESOLUTION].type = SANE_TYPE_INT;
    d[VKREF_OPT_RESOLUTION].unit = SANE_UNIT_DPI;
    d[VKREF_OPT_RESOLUTION].size = sizeof(SANE_Word);
    d[VKREF_OPT_RESOLUTION].cap = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
    d[VKREF_OPT_RESOLUTION].constraint_type = SANE_CONSTRAINT_WORD_LIST;
    d[VKREF_OPT_RESOLUTION].constraint.word_list = o->resolutions;
    o->value[VKREF_OPT_RESOLUTION] = o->resolutions[1];

    d[VKREF_OPT_SOURCE].name = SANE_NAME_SCAN_SOURCE;
    d[VKREF_OPT_SOURCE].title = SANE_TITLE_SCAN_SOURCE;
    d[VKREF_OPT_SOURCE].desc = SANE_DESC_SCAN_SOURCE;
    d[VKREF_OPT_SOURCE].type = SANE_TYPE_STRING;
    d[VKREF_OPT_SOURCE].size = 16;
    d[VKREF_OPT_SOURCE].cap = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT | (caps->has_feeder ? 0 : SANE_CAP_INACTIVE);
    d[VKREF_OPT_SOURCE].constraint_type = SANE_CONSTRAINT_STRING_LIST;
    d[VKREF_OPT_SOURCE].constraint.string_list = source_list;
    o->source = VKREF_SOURCE_FLATBED;

    group(&d[VKREF_OPT_GEOMETRY_GROUP], "Geometry");
    o->x_range.min = 0;
    o->x_range.max = um_to_fixed(caps->glass_width_um);
    o->x_range.quant = 0;
    o->y_range.min = 0;
    o->y_range.max = um_to_fixed(caps->glass_height_um);
    o->y_range.quant = 0;
    geometry(&d[VKREF_OPT_TL_X], SANE_NAME_SCAN_TL_X, SANE_TITLE_SCAN_TL_X, SANE_DESC_SCAN_TL_X, &o->x_range);
    geometry(&d[VKREF_OPT_TL_Y], SANE_NAME_SCAN_TL_Y, SANE_TITLE_SCAN_TL_Y, SANE_DESC_SCAN_TL_Y, &o->y_range);
    geometry(&d[VKREF_OPT_BR_X], SANE_NAME_SCAN_BR_X, SANE_TITLE_SCAN_BR_X, SANE_DESC_SCAN_BR_X, &o->x_range);
    geometry(&d[VKREF_OPT_BR_Y], SANE_NAME_SCAN_BR_Y, SANE_TITLE_SCAN_BR_Y, SANE_DESC_SCAN_BR_Y, &o->y_range);
    o->value[VKREF_OPT_TL_X] = 0;
    o->value[VKREF_OPT_TL_Y] = 0;
    o->value[VKREF_OPT_BR_X] = o->x_range.max;
    o->value[VKREF_OPT_BR_Y] = o->y_range.max;
}

static const char *const *string_list_of(const vkref_options *o, SANE_Int n)
{
    return o->desc[n].constraint.string_list;
}

static int string_index(const vkref_options *o, SANE_Int n)
{
    return n == VKREF_OPT_MODE ? o->mode : o->source;
}

SANE_Status vkref_options_get(const vkref_options *o, SANE_Int n, void *value)
{
    if (n < 0 || n >= VKREF_OPT_COUNT || value == NULL)
        return SANE_STATUS_INVAL;
    const SANE_Option_Descriptor *d = &o->desc[n];
    if (d->type == SANE_TYPE_GROUP || !SANE_OPTION_IS_ACTIVE(d->cap))
        return SANE_STATUS_INVAL;
    if (d->type == SANE_TYPE_STRING) {
        const char *text = string_list_of(o, n)[string_index(o, n)];
        strncpy(value, text, (size_t)d->size);
        ((char *)value)[d->size - 1] = '\0';
        return SANE_STATUS_GOOD;
    }
    memcpy(value, &o->value[n], sizeof(SANE_Word));
    return SANE_STATUS_GOOD;
}

/* The list entry that text names (letter case aside), or -1. */
static int find_string(const char *const *list, const char *text)
{
    for (int i = 0; list[i] != NULL; ++i)
        if (strcasecmp(list[i], text) == 0)
            return i;
    return -1;
}

/* The word of the list nearest to v (the lower one of two as near). */
static SANE_Word nearest_word(const SANE_Word *list, SANE_Word v)
{
    SANE_Word best = list[1];
    for (SANE_Int i = 1; i <= list[0]; ++i) {
        const int64_t d = (int64_t)list[i] - v, db = (int64_t)best - v;
        if ((d < 0 ? -d : d) < (db < 0 ? -db : db))
            best = list[i];
    }
    return best;
}

/* The corner that pairs with a geometry option along its axis (tl-x with
 * br-x, tl-y with br-y), or -1 for any other option. */
static SANE_Int other_corner(SANE_Int n)
{
    switch (n) {
    case VKREF_OPT_TL_X:
        return VKREF_OPT_BR_X;
    case VKREF_OPT_BR_X:
        return VKREF_OPT_TL_X;
    case VKREF_OPT_TL_Y:
        return VKREF_OPT_BR_Y;
    case VKREF_OPT_BR_Y:
        return VKREF_OPT_TL_Y;
    default:
        return -1;
    }
}

SANE_Fixed vkref_keep_one_pixel(SANE_Fixed v, SANE_Fixed other, bool bottom_right, const SANE_Range *range, SANE_Int dpi)
{
    if (dpi <= 0 || vkref_mm_to_pixels(v, dpi) != vkref_mm_to_pixels(other, dpi))
        return v;
    /* One pixel in micrometres, rounded up, and one fixed-point step more:
     * the value one pixel away rounds to the next pixel. */
    const SANE_Fixed pixel = um_to_fixed((uint32_t)((25400 + dpi - 1) / dpi)) + 1;
    const SANE_Fixed up = other + pixel, down = other - pixel;
    const bool up_fits = up <= range->max, down_fits = down >= range->min;
    if (bottom_right ? up_fits : !down_fits)
        return up_fits ? up : v;
    return down_fits ? down : v;
}

SANE_Status vkref_options_set(vkref_options *o, SANE_Int n, void *value, SANE_Int *info)
{
    if (n < 0 || n >= VKREF_OPT_COUNT || value == NULL)
        return SANE_STATUS_INVAL;
    const SANE_Option_Descriptor *d = &o->desc[n];
    if (d->type == SANE_TYPE_GROUP || !SANE_OPTION_IS_ACTIVE(d->cap) || !SANE_OPTION_IS_SETTABLE(d->cap))
        return SANE_STATUS_INVAL;
    SANE_Int flags = 0;
    if (d->type == SANE_TYPE_STRING) {
        char text[64];
        strncpy(text, value, sizeof text - 1);
        text[sizeof text - 1] = '\0';
        const int i = find_string(string_list_of(o, n), text);
        if (i < 0)
            return SANE_STATUS_INVAL;
        if (strcmp(string_list_of(o, n)[i], text) != 0) {
            strcpy(value, string_list_of(o, n)[i]);
            flags |= SANE_INFO_INEXACT;
        }
        if (n == VKREF_OPT_MODE) {
            flags |= o->mode != i ? SANE_INFO_RELOAD_PARAMS : 0;
            o->mode = i;
        } else {
            o->source = i;
        }
    } else {
        SANE_Word v;
        memcpy(&v, value, sizeof v);
        SANE_Word kept = v;
        if (d->constraint_type == SANE_CONSTRAINT_WORD_LIST)
            kept = nearest_word(d->constraint.word_list, v);
        else if (d->constraint_type == SANE_CONSTRAINT_RANGE)
            kept = v < d->constraint.range->min ? d->constraint.range->min
                 : v > d->constraint.range->max ? d->constraint.range->max
                                                : v;
        const SANE_Int other = other_corner(n);
        if (other >= 0)
            kept = vkref_keep_one_pixel(kept, o->value[other], n == VKREF_OPT_BR_X || n == VKREF_OPT_BR_Y,
                                        d->constraint.range, o->value[VKREF_OPT_RESOLUTION]);
        if (kept != v) {
            memcpy(value, &kept, sizeof kept);
            flags |= SANE_INFO_INEXACT;
        }
        if (o->value[n] != kept)
            flags |= SANE_INFO_RELOAD_PARAMS;
        o->value[n] = kept;
    }
    if (info != NULL)
        *info = flags;
    return SANE_STATUS_GOOD;
}

SANE_Int vkref_mm_to_pixels(SANE_Fixed mm, SANE_Int dpi)
{
    /* Through whole micrometres, as the scanner counts its glass: the
     * fixed-point 215.9 lies a little below 215.9 mm, its micrometres do not. */
    const int64_t scale = (int64_t)1 << SANE_FIXED_SCALE_SHIFT;
    const int64_t um = ((int64_t)mm * 1000 + scale / 2) / scale;
    return (SANE_Int)((um * dpi + 12700) / 25400);
}

SANE_Int vkref_glass_pixels(uint32_t um, SANE_Int dpi)
{
    return (SANE_Int)(((int64_t)um * dpi + 12700) / 25400);
}

/* Start and length of one side of the window, inside [0, glass). */
static void side(SANE_Fixed a, SANE_Fixed b, uint32_t glass_um, SANE_Int dpi, uint32_t *start, uint32_t *length)
{
    const SANE_Int glass = vkref_glass_pixels(glass_um, dpi);
    SANE_Int lo = vkref_mm_to_pixels(a < b ? a : b, dpi);
    SANE_Int hi = vkref_mm_to_pixels(a < b ? b : a, dpi);
    if (hi > glass)
        hi = glass;
    if (lo > glass - 1)
        lo = glass - 1;
    if (lo < 0)
        lo = 0;
    if (hi <= lo)
        hi = lo + 1;
    *start = (uint32_t)lo;
    *length = (uint32_t)(hi - lo);
}

void vkref_options_window(const vkref_options *o, const vkref_caps *caps, vkref_scan_request *req)
{
    memset(req, 0, sizeof *req);
    const SANE_Int dpi = o->value[VKREF_OPT_RESOLUTION];
    req->dpi = (uint16_t)dpi;
    req->mode = (uint8_t)o->mode;
    req->source = (uint8_t)(caps->has_feeder ? o->source : VKREF_SOURCE_FLATBED);
    side(o->value[VKREF_OPT_TL_X], o->value[VKREF_OPT_BR_X], caps->glass_width_um, dpi, &req->x_offset, &req->width);
    side(o->value[VKREF_OPT_TL_Y], o->value[VKREF_OPT_BR_Y], caps->glass_height_um, dpi, &req->y_offset, &req->height);
}

void vkref_window_parameters(const vkref_scan_request *req, SANE_Parameters *p)
{
    const SANE_Int bytes_per_pixel = req->mode == VKREF_MODE_GRAY ? 1 : 3;
    p->format = req->mode == VKREF_MODE_GRAY ? SANE_FRAME_GRAY : SANE_FRAME_RGB;
    p->last_frame = SANE_TRUE;
    p->depth = 8;
    p->pixels_per_line = (SANE_Int)req->width;
    p->lines = (SANE_Int)req->height;
    p->bytes_per_line = (SANE_Int)req->width * bytes_per_pixel;
}
