/*
 * net_transport.c - vkref over the network library: discovery, one TCP
 * connection per job, status queries over UDP while a Read waits.
 */
#include <string.h>

#include "net/velkor_net.h"

#include "backend/library_calls_check.h"
#include "backend/transport.h"

bool vkref_net_load(vkref_transport *t)
{
    memset(t, 0, sizeof *t);
    if (!vkref_transport_load(t, "libvelkor_net.so.1", "network"))
        return false;
    t->kind = "net";
    t->connection_per_job = true;
    return true;
}
