/* Stands in, at link time only, for a velkor_net built without symbol
 * versions: the unversioned host links against it and then runs against
 * the real library. Its definitions never run; Close_device says so. */
#include <stdio.h>

FILE *g_err_file;
FILE *g_warn_file;
FILE *g_info_file;

void vk_dbg_start(FILE *err, FILE *warn, FILE *info)
{
    (void)err;
    (void)warn;
    (void)info;
}

int Close_device(unsigned int ip, unsigned int port)
{
    (void)ip;
    (void)port;
    return -99;
}
