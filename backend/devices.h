/*
 * devices.h - the scanners vkref can reach, found afresh at every call:
 * network discovery plus the addresses vkref.conf lists, and USB
 * enumeration. Names "net:A.B.C.D" and "usb:N" (the dll back-end puts
 * "vkref:" in front), vendor and model from the model text, type
 * "flatbed scanner".
 */
#ifndef VKREF_DEVICES_H
#define VKREF_DEVICES_H

#include <sane/sane.h>
#include <stdbool.h>

#include "backend/config.h"
#include "backend/transport.h"

typedef struct vkref_found_device {
    SANE_Device sane;
    const vkref_transport *transport;
    unsigned int id;
    char name[32];
    char vendor[32];
    char model[64];
} vkref_found_device;

typedef struct vkref_device_list {
    vkref_found_device *devices;
    const SANE_Device **sane_list; /* null-terminated, into devices */
    int count;
} vkref_device_list;

/* Fills list (freeing what it held) from the transports given (either may
 * be null). */
SANE_Status vkref_devices_find(vkref_device_list *list, const vkref_transport *net, const vkref_transport *usb,
                               const vkref_config *config);

void vkref_devices_free(vkref_device_list *list);

/* Splits a model text "VENDOR MODEL..." at its first blank; a text with
 * no blank is all model, from an unknown vendor. */
void vkref_split_model(const char *text, char *vendor, size_t vendor_size, char *model, size_t model_size);

/* Judges a device name: "net:A.B.C.D" (*id the address in network byte
 * order) or "usb:N" with N 0-255. Returns "net", "usb", or null. */
const char *vkref_parse_device_name(const char *name, unsigned int *id);

#endif /* VKREF_DEVICES_H */
