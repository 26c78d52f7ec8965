/* scan_protocol.c - blocks and replies of the simulated scanners' command set. */
#include "backend/scan_protocol.h"

#include <string.h>

static void put_u32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

static uint32_t get_u32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void encode_plain(const char *tag, uint8_t *out, size_t size)
{
    memset(out, 0, size);
    memcpy(out, tag, 4);
}

void vkref_encode_info(uint8_t out[VKREF_INFO_SIZE])
{
    encode_plain("INFO", out, VKREF_INFO_SIZE);
}

void vkref_encode_stop(uint8_t out[VKREF_STOP_SIZE])
{
    encode_plain("STOP", out, VKREF_STOP_SIZE);
}

void vkref_encode_scan(const vkref_scan_request *req, uint8_t out[VKREF_SCNX_SIZE])
{
    encode_plain("SCNX", out, VKREF_SCNX_SIZE);
    put_u32(out + 4, req->width);
    put_u32(out + 8, req->height);
    put_u32(out + 12, 0); /* the scanner's own rate */
    put_u32(out + 16, req->x_offset);
    put_u32(out + 20, req->y_offset);
    out[24] = (uint8_t)req->dpi;
    out[25] = (uint8_t)(req->dpi >> 8);
    out[26] = req->mode;
    out[27] = req->source;
}

bool vkref_reply_has_tag(const uint8_t *data, size_t len, const char *tag)
{
    return data != NULL && len >= 4 && memcmp(data, tag, 4) == 0;
}

void vkref_default_caps(vkref_caps *caps)
{
    caps->has_feeder = false;
    caps->has_gray = true;
    caps->glass_width_um = 215900;
    caps->glass_height_um = 297000;
    caps->pages_left = 0;
    caps->max_dpi = 600;
    caps->min_dpi = 75;
}

bool vkref_decode_caps(const uint8_t *data, size_t len, vkref_caps *caps)
{
    if (len != VKREF_CAPS_SIZE || !vkref_reply_has_tag(data, len, "CAPS"))
        return false;
    const uint32_t flags = get_u32(data + 4);
    vkref_caps c;
    c.has_feeder = (flags & 1u) != 0;
    c.has_gray = (flags & 2u) != 0;
    c.glass_width_um = get_u32(data + 8);
    c.glass_height_um = get_u32(data + 12);
    c.pages_left = get_u32(data + 16);
    c.max_dpi = get_u32(data + 20);
    c.min_dpi = get_u32(data + 24);
    /* A glass of 1 mm to 1 m and resolutions the window arithmetic can hold. */
    if (c.glass_width_um < 1000 || c.glass_width_um > 1000000 || c.glass_height_um < 1000 ||
        c.glass_height_um > 1000000 || c.min_dpi == 0 || c.min_dpi > c.max_dpi || c.max_dpi > 4800)
        return false;
    *caps = c;
    return true;
}

bool vkref_decode_image_header(const uint8_t *data, size_t len, vkref_image_header *head)
{
    if (len != VKREF_IMAG_SIZE || !vkref_reply_has_tag(data, len, "IMAG"))
        return false;
    head->status = get_u32(data + 4);
    head->width = get_u32(data + 8);
    head->height = get_u32(data + 12);
    return true;
}
