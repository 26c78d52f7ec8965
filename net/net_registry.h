// Registry of the open TCP connections, keyed by scanner address (internal).
// Used from one host thread at a time; no locks.
#pragma once

// One open connection. Descriptor 0 is never registered: a lookup result of
// 0 means "not open".
struct Opened_Device {
    int socket_descriptor;
    unsigned int ip;
    Opened_Device *next;
};

// The descriptor registered for ip (newest first), or 0.
int get_sd_by_ip(unsigned int ip);
// Registers sd under ip in front of the list: 1, or 0 when out of memory.
int add_opened_list(int sd, unsigned int ip);
// Unregisters the first node of ip, if any.
void delete_opened_list(unsigned int ip);
