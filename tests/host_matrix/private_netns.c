/* Moves the calling, still single-threaded process into a network namespace
 * of its own with only the loopback link, and brings that link up. */
#define _GNU_SOURCE
#include "tests/host_matrix/private_netns.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

/* enter_private_netns tries a plain unshare, falls back to unshare_as_user, confirms the move by
   inode, checks the link list and only then raises lo. Each helper returns 1 for success and 0 for
   failure, and the first check that fails ends the sequence with a message. */
static int write_text(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    ssize_t len = (ssize_t)strlen(text);
    int ok;
    if (fd < 0)
        return 0;
    /* A short write counts as failure, since the kernel takes an id map in a single write. */
    ok = write(fd, text, (size_t)len) == len;
    close(fd);
    return ok;
}

/* Without root: a user namespace in which this process is root. */
static int unshare_as_user(void)
{
    char map[64];
    /* Both ids are read before unshare: in the new user namespace they show as the overflow id
       until the maps are written. */
    unsigned uid = (unsigned)getuid();
    unsigned gid = (unsigned)getgid();
    /* With both flags in one call the user namespace is made first and owns the network one, which
       gives the right to raise lo. */
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return 0;
    /* For uid 1000 this gives "0 1000 1": one id, 1000 outside, 0 inside. */
    snprintf(map, sizeof map, "0 %u 1\n", uid);
    if (!write_text("/proc/self/uid_map", map))
        return 0;
    /* Must precede gid_map, which an unprivileged process may write only once setgroups is denied. */
    if (!write_text("/proc/self/setgroups", "deny\n"))
        return 0;
    snprintf(map, sizeof map, "0 %u 1\n", gid);
    return write_text("/proc/self/gid_map", map);
}

static int only_loopback_visible(void)
{
    struct if_nameindex *links = if_nameindex();
    int count = 0;
    int others = 0;
    struct if_nameindex *l;
    if (links == NULL)
        return 0;
    /* The list ends with an entry of index 0. */
    for (l = links; l->if_index != 0; ++l) {
        ++count;
        if (strcmp(l->if_name, "lo") != 0)
            ++others;
    }
    if_freenameindex(links);
    return count == 1 && others == 0;
}

static int loopback_up(void)
{
    struct ifreq req;
    int ok;
    int sd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sd < 0)
        return 0;
    memset(&req, 0, sizeof req);
    strcpy(req.ifr_name, "lo");
    /* SIOCSIFFLAGS replaces the whole flag set, so the current flags are fetched first and IFF_UP
       added. */
    ok = ioctl(sd, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags |= IFF_UP;
    ok = ok && ioctl(sd, SIOCSIFFLAGS, &req) == 0;
    close(sd);
    return ok;
}

int enter_private_netns(void)
{
    struct stat before;
    struct stat after;
    if (stat("/proc/self/ns/net", &before) != 0) {
        fprintf(stderr, "private_netns: no /proc/self/ns/net: %s\n", strerror(errno));
        return 0;
    }
    if (unshare(CLONE_NEWNET) != 0 && !unshare_as_user()) {
        fprintf(stderr, "private_netns: cannot make a network namespace (neither as root nor in a user namespace): %s\n",
                strerror(errno));
        return 0;
    }
    /* The inode number identifies the namespace, so an unchanged one means no move took place. */
    if (stat("/proc/self/ns/net", &after) != 0 || after.st_ino == before.st_ino) {
        fprintf(stderr, "private_netns: still in the machine's network namespace\n");
        return 0;
    }
    if (!only_loopback_visible()) {
        fprintf(stderr, "private_netns: links other than lo are visible\n");
        return 0;
    }
    if (!loopback_up()) {
        fprintf(stderr, "private_netns: cannot bring lo up: %s\n", strerror(errno));
        return 0;
    }
    return 1;
}
