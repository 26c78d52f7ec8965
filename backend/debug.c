/* debug.c - the "[vkref] ..." lines on standard error. */
#include "backend/debug.h"

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

static int debug_level;

int vkref_debug_level_of(const char *text)
{
    if (text == NULL || *text == '\0')
        return 0;
    char *end = NULL;
    const long level = strtol(text, &end, 10);
    if (*end != '\0' || level < 0)
        return 0;
    return level > INT_MAX ? INT_MAX : (int)level;
}

void vkref_debug_init(void)
{
    debug_level = vkref_debug_level_of(getenv("SANE_DEBUG_VKREF"));
}

int vkref_debug_level(void)
{
    return debug_level;
}

void vkref_dbg(int level, const char *format, ...)
{
    if (level > debug_level)
        return;
    /* One write per line, so that lines of two processes do not mix. */
    char line[1024];
    int n = snprintf(line, sizeof line, "[vkref] ");
    va_list args;
    va_start(args, format);
    const int m = vsnprintf(line + n, sizeof line - (size_t)n - 1, format, args);
    va_end(args);
    if (m < 0)
        return;
    n += m < (int)(sizeof line - (size_t)n - 1) ? m : (int)(sizeof line - (size_t)n - 2);
    line[n++] = '\n';
    fwrite(line, 1, (size_t)n, stderr);
    fflush(stderr);
}
