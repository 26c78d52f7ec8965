/* config.c - reading vkref.conf. */
#include "backend/config.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "backend/debug.h"

#ifndef VKREF_CONFIG_DIR
#define VKREF_CONFIG_DIR "/etc/sane.d"
#endif

void vkref_config_defaults(vkref_config *config)
{
    memset(config, 0, sizeof *config);
    config->use_net = true;
    config->use_usb = true;
}

/* The next blank-separated word of *cursor into word; false at the end. */
static bool next_word(const char **cursor, char *word, size_t size)
{
    const char *p = *cursor;
    while (*p != '\0' && isspace((unsigned char)*p))
        ++p;
    if (*p == '\0' || *p == '#')
        return false;
    size_t n = 0;
    while (p[n] != '\0' && !isspace((unsigned char)p[n]) && p[n] != '#')
        ++n;
    if (n >= size)
        n = size - 1;
    memcpy(word, p, n);
    word[n] = '\0';
    while (*p != '\0' && !isspace((unsigned char)*p) && *p != '#')
        ++p;
    *cursor = p;
    return true;
}

bool vkref_config_line(vkref_config *config, const char *line, char *why, size_t why_size)
{
    char key[32], word[64];
    const char *cursor = line;
    why[0] = '\0';
    if (!next_word(&cursor, key, sizeof key))
        return true; /* blank or comment */
    if (strcmp(key, "net") == 0) {
        struct in_addr addr;
        if (!next_word(&cursor, word, sizeof word) || inet_pton(AF_INET, word, &addr) != 1) {
            snprintf(why, why_size, "\"net\" wants an IPv4 address");
            return false;
        }
        if (next_word(&cursor, word, sizeof word)) {
            snprintf(why, why_size, "\"net\" takes one address");
            return false;
        }
        if (config->address_count >= VKREF_CONFIG_MAX_ADDRESSES) {
            snprintf(why, why_size, "more than %d addresses", VKREF_CONFIG_MAX_ADDRESSES);
            return false;
        }
        config->addresses[config->address_count++] = addr.s_addr;
        return true;
    }
    if (strcmp(key, "transports") == 0) {
        bool net = false, usb = false, any = false;
        while (next_word(&cursor, word, sizeof word)) {
            if (strcmp(word, "net") == 0)
                net = true;
            else if (strcmp(word, "usb") == 0)
                usb = true;
            else {
                snprintf(why, why_size, "unknown transport \"%s\" (net, usb)", word);
                return false;
            }
            any = true;
        }
        if (!any) {
            snprintf(why, why_size, "\"transports\" wants net, usb or both");
            return false;
        }
        config->use_net = net;
        config->use_usb = usb;
        return true;
    }
    snprintf(why, why_size, "unknown keyword \"%s\"", key);
    return false;
}

static bool try_folder(const char *folder, size_t len, char *path, size_t path_size)
{
    if (len == 0)
        return false;
    const int n = snprintf(path, path_size, "%.*s/vkref.conf", (int)len, folder);
    return n > 0 && (size_t)n < path_size && access(path, R_OK) == 0;
}

bool vkref_config_path(const char *sane_config_dir, const char *default_folder, char *path, size_t path_size)
{
    if (sane_config_dir == NULL)
        return try_folder(default_folder, strlen(default_folder), path, path_size);
    const char *p = sane_config_dir;
    for (;;) {
        const char *colon = strchr(p, ':');
        const size_t len = colon ? (size_t)(colon - p) : strlen(p);
        if (try_folder(p, len, path, path_size))
            return true;
        if (colon == NULL)
            break;
        p = colon + 1;
        if (*p == '\0') /* a trailing colon: SANE's own folder after the listed ones */
            return try_folder(default_folder, strlen(default_folder), path, path_size);
    }
    return false;
}

void vkref_config_read(vkref_config *config)
{
    vkref_config_defaults(config);
    char path[4096];
    if (!vkref_config_path(getenv("SANE_CONFIG_DIR"), VKREF_CONFIG_DIR, path, sizeof path)) {
        vkref_dbg(VKREF_DBG_INFO, "no vkref.conf; both transports, discovery only");
        return;
    }
    FILE *f = fopen(path, "re");
    if (f == NULL) {
        vkref_dbg(VKREF_DBG_WARN, "cannot read %s", path);
        return;
    }
    char line[512];
    int number = 0;
    while (fgets(line, sizeof line, f) != NULL) {
        char why[128];
        ++number;
        if (!vkref_config_line(config, line, why, sizeof why))
            vkref_dbg(VKREF_DBG_WARN, "%s:%d: %s; line left out", path, number, why);
    }
    fclose(f);
    vkref_dbg(VKREF_DBG_INFO, "read %s: transports%s%s, %d listed address%s", path, config->use_net ? " net" : "",
              config->use_usb ? " usb" : "", config->address_count, config->address_count == 1 ? "" : "es");
}
