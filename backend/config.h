/*
 * config.h - vkref.conf, read from SANE's config folders like every
 * back-end's file:
 *
 *   # which transport libraries to load (default: both)
 *   transports net usb
 *   # a network scanner that broadcast discovery cannot reach
 *   net 192.0.2.20
 *
 * '#' starts a comment; blank lines are ignored; an unknown line is left
 * out with a debug line.
 */
#ifndef VKREF_CONFIG_H
#define VKREF_CONFIG_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define VKREF_CONFIG_MAX_ADDRESSES 32

typedef struct vkref_config {
    bool use_net;
    bool use_usb;
    uint32_t addresses[VKREF_CONFIG_MAX_ADDRESSES]; /* IPv4, network byte order */
    int address_count;
} vkref_config;

void vkref_config_defaults(vkref_config *config);

/* Applies one line of the file; false, with the reason in why, when the
 * line means nothing (config is then unchanged). */
bool vkref_config_line(vkref_config *config, const char *line, char *why, size_t why_size);

/* The folders SANE_CONFIG_DIR names (colon-separated; a trailing colon
 * adds default_folder), or default_folder when it is unset. Writes the
 * path of the first vkref.conf that opens into path; false when none does. */
bool vkref_config_path(const char *sane_config_dir, const char *default_folder, char *path, size_t path_size);

/* Defaults, then the first vkref.conf found. */
void vkref_config_read(vkref_config *config);

#endif /* VKREF_CONFIG_H */
