/* transport_calls.c - the scan job's calls on a loaded transport library. */
#include <stdatomic.h>

#include "backend/transport.h"

int vkref_transport_find(const vkref_transport *t, Devices *list)
{
    if (t->endpoint_in != 0) {
        t->calls.set_endpoint(IN, t->endpoint_in);
        t->calls.set_endpoint(OUT, t->endpoint_out);
    }
    return t->calls.find(list);
}

int vkref_transport_open(const vkref_transport *t, unsigned int id)
{
    return t->calls.open(id, t->interface_number);
}

void vkref_transport_close(const vkref_transport *t, unsigned int id)
{
    t->calls.close(id, t->interface_number);
}

int vkref_transport_write(const vkref_transport *t, unsigned int id, const unsigned char *data, unsigned int size)
{
    return t->calls.write(id, data, size);
}

int vkref_transport_read(const vkref_transport *t, unsigned int id, unsigned char *data, unsigned int size,
                         unsigned long timeout_ms)
{
    return t->calls.read(id, data, size, true, timeout_ms);
}

int vkref_transport_status(const vkref_transport *t, unsigned int id, ResponseDeviceInfo *info)
{
    return t->calls.status(id, info);
}

void vkref_transport_cancel(const vkref_transport *t)
{
    t->calls.cancel();
}

void vkref_transport_clear_cancel(const vkref_transport *t)
{
    atomic_store(t->calls.cancel_flag, false);
}

void vkref_transport_log_to(const vkref_transport *t, FILE *err, FILE *warn, FILE *info)
{
    t->calls.log_to(err, warn, info);
}
