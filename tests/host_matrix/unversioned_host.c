/* A host built against a velkor_net without symbol versions (its references
 * name no version) runs against the versioned library: its references bind
 * to the library's definitions, and the library uses the program's copies of
 * the stream variables that the host assigns directly. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "net/velkor_net.h"

static int failures;

static void expect(int ok, const char *what)
{
    if (!ok) {
        printf("FAIL %s\n", what);
        ++failures;
    }
}

static int in_program_image(const void *p)
{
    Dl_info var;
    Dl_info prog;
    return dladdr(p, &var) != 0 && dladdr((const void *)&failures, &prog) != 0 && var.dli_fbase == prog.dli_fbase;
}

static int holds(FILE *f, const char *text)
{
    char buffer[512];
    size_t got;
    rewind(f);
    got = fread(buffer, 1, sizeof buffer - 1, f);
    buffer[got] = '\0';
    fseek(f, 0, SEEK_END);
    return strstr(buffer, text) != NULL;
}

int main(void)
{
    FILE *warn = tmpfile();
    FILE *later = tmpfile();
    if (warn == NULL || later == NULL)
        return 1;
    if (!in_program_image(&g_warn_file)) {
        printf("FAIL g_warn_file is not the program's copy: build this host without position independence\n");
        return 1;
    }
    g_warn_file = warn;
    expect(Close_device(250, 0) == CLOSE_NOTOPEN, "Close_device did not bind to the real library");
    expect(holds(warn, "WARN: ") && holds(warn, "Device not open\n"),
           "the library did not write to the program's copy of g_warn_file");
    vk_dbg_start(NULL, later, NULL);
    expect(g_warn_file == later, "vk_dbg_start did not set the program's copy of g_warn_file");
    g_warn_file = NULL;
    fclose(warn);
    fclose(later);
    printf("unversioned host: %s\n", failures == 0 ? "bound to the versioned library" : "FAILED");
    return failures == 0 ? 0 : 1;
}
