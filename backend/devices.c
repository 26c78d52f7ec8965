/* devices.c - the device list of sane_get_devices and the device names. */
#include "backend/devices.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "backend/debug.h"

void vkref_split_model(const char *text, char *vendor, size_t vendor_size, char *model, size_t model_size)
{
    const char *blank = strchr(text, ' ');
    if (blank == NULL || blank == text) {
        snprintf(vendor, vendor_size, "Unknown");
        snprintf(model, model_size, "%s", *text ? text : "scanner");
        return;
    }
    snprintf(vendor, vendor_size, "%.*s", (int)(blank - text), text);
    snprintf(model, model_size, "%s", blank + 1);
}

const char *vkref_parse_device_name(const char *name, unsigned int *id)
{
    if (strncmp(name, "net:", 4) == 0) {
        struct in_addr addr;
        if (inet_pton(AF_INET, name + 4, &addr) != 1)
            return NULL;
        *id = addr.s_addr;
        return "net";
    }
    if (strncmp(name, "usb:", 4) == 0) {
        const char *digits = name + 4;
        unsigned int n = 0;
        if (*digits == '\0' || strlen(digits) > 3)
            return NULL;
        for (const char *p = digits; *p; ++p) {
            if (*p < '0' || *p > '9')
                return NULL;
            n = n * 10 + (unsigned int)(*p - '0');
        }
        if (n > 255)
            return NULL;
        *id = n;
        return "usb";
    }
    return NULL;
}

void vkref_devices_free(vkref_device_list *list)
{
    free(list->devices);
    free(list->sane_list);
    memset(list, 0, sizeof *list);
}

static void add(vkref_device_list *list, const vkref_transport *t, unsigned int id, const char *name,
                const char *model_text)
{
    vkref_found_device *d = &list->devices[list->count++];
    d->transport = t;
    d->id = id;
    snprintf(d->name, sizeof d->name, "%s", name);
    vkref_split_model(model_text, d->vendor, sizeof d->vendor, d->model, sizeof d->model);
    d->sane.name = d->name;
    d->sane.vendor = d->vendor;
    d->sane.model = d->model;
    d->sane.type = "flatbed scanner";
    vkref_dbg(VKREF_DBG_INFO, "found %s: %s %s", d->name, d->vendor, d->model);
}

static bool listed(const vkref_device_list *list, const char *name)
{
    for (int i = 0; i < list->count; ++i)
        if (strcmp(list->devices[i].name, name) == 0)
            return true;
    return false;
}

static void find_net(vkref_device_list *list, const vkref_transport *t, const vkref_config *config, Devices *found)
{
    char name[32];
    memset(found, 0, sizeof *found);
    vkref_transport_find(t, found);
    for (int i = 0; i < found->nDeviceCount && list->count < 256; ++i) {
        const DeviceDesc *e = &found->arrDevice[i];
        snprintf(name, sizeof name, "net:%.15s", e->szIPAddress);
        if (!listed(list, name))
            add(list, t, e->dwID, name, e->szModelName);
    }
    /* Listed in vkref.conf: asked directly, since a broadcast may not reach them. */
    for (int i = 0; i < config->address_count && list->count < 256 + VKREF_CONFIG_MAX_ADDRESSES; ++i) {
        struct in_addr addr = {config->addresses[i]};
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &addr, text, sizeof text);
        snprintf(name, sizeof name, "net:%s", text);
        if (listed(list, name))
            continue;
        ResponseDeviceInfo info;
        memset(&info, 0, sizeof info);
        if (vkref_transport_status(t, config->addresses[i], &info) != 0) {
            vkref_dbg(VKREF_DBG_WARN, "%s (vkref.conf) does not answer; left out", name);
            continue;
        }
        info.szModelName[sizeof info.szModelName - 1] = '\0';
        add(list, t, config->addresses[i], name, info.szModelName);
    }
}

static void find_usb(vkref_device_list *list, const vkref_transport *t, Devices *found)
{
    char name[32];
    memset(found, 0, sizeof *found);
    vkref_transport_find(t, found);
    for (int i = 0; i < found->nDeviceCount; ++i) {
        const DeviceDesc *e = &found->arrDevice[i];
        snprintf(name, sizeof name, "usb:%u", e->dwID);
        if (!listed(list, name))
            add(list, t, e->dwID, name, e->szModelName);
    }
}

SANE_Status vkref_devices_find(vkref_device_list *list, const vkref_transport *net, const vkref_transport *usb,
                               const vkref_config *config)
{
    vkref_devices_free(list);
    /* Room for a full list of each kind and the configured addresses. */
    const int capacity = 2 * 256 + VKREF_CONFIG_MAX_ADDRESSES;
    Devices *found = calloc(1, sizeof *found);
    list->devices = calloc((size_t)capacity, sizeof *list->devices);
    if (found == NULL || list->devices == NULL) {
        free(found);
        vkref_devices_free(list);
        return SANE_STATUS_NO_MEM;
    }
    if (net != NULL)
        find_net(list, net, config, found);
    if (usb != NULL)
        find_usb(list, usb, found);
    free(found);
    list->sane_list = calloc((size_t)list->count + 1, sizeof *list->sane_list);
    if (list->sane_list == NULL) {
        vkref_devices_free(list);
        return SANE_STATUS_NO_MEM;
    }
    for (int i = 0; i < list->count; ++i)
        list->sane_list[i] = &list->devices[i].sane;
    return SANE_STATUS_GOOD;
}
