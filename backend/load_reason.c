/* load_reason.c - the reasons a transport library did not load. */
#include "backend/load_reason.h"

#include <stdio.h>
#include <string.h>

void vkref_add_load_reason(char *why, size_t size, const char *tried, const char *reason)
{
    const size_t used = strlen(why);
    if (used + 1 >= size)
        return;
    if (reason == NULL)
        reason = "not loaded";
    const size_t tried_len = strlen(tried);
    const char *separator = used ? "; " : "";
    if (strncmp(reason, tried, tried_len) == 0 && strncmp(reason + tried_len, ": ", 2) == 0)
        snprintf(why + used, size - used, "%s%s", separator, reason);
    else
        snprintf(why + used, size - used, "%s%s: %s", separator, tried, reason);
}
