/* Preloaded with the recorder into a program that scans over the network:
 * once the program has received DYING_AFTER bytes on its TCP sockets it
 * reports that count on standard error ("dying after N bytes") and dies as
 * DYING_BY says: "segv" (a real fault), "abort", or "kill" (SIGKILL, after
 * DYING_PAUSE_MS milliseconds without doing anything). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static unsigned long long g_received;

static void die(void)
{
    const char *by = getenv("DYING_BY");
    const struct rlimit no_core = {0, 0};
    char line[64];
    const int n = snprintf(line, sizeof line, "dying after %llu bytes\n", g_received);
    if (write(STDERR_FILENO, line, (size_t)n) < 0)
        return;
    setrlimit(RLIMIT_CORE, &no_core); /* no core file left behind */
    if (by && strcmp(by, "kill") == 0) {
        const char *pause = getenv("DYING_PAUSE_MS");
        const long ms = pause ? atol(pause) : 0;
        struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
        nanosleep(&t, NULL);
        raise(SIGKILL);
    } else if (by && strcmp(by, "abort") == 0) {
        abort();
    }
    *(volatile int *)(uintptr_t)0 = 1;
}

static ssize_t counted(int fd, ssize_t rc)
{
    int type = 0;
    socklen_t len = sizeof type;
    const char *after = getenv("DYING_AFTER");
    if (rc > 0 && after && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM) {
        g_received += (unsigned long long)rc;
        if (g_received >= strtoull(after, NULL, 10))
            die();
    }
    return rc;
}

ssize_t recv(int fd, void *buf, size_t n, int flags)
{
    static ssize_t (*next)(int, void *, size_t, int);
    if (!next)
        next = (ssize_t(*)(int, void *, size_t, int))dlsym(RTLD_NEXT, "recv");
    return counted(fd, next(fd, buf, n, flags));
}

ssize_t __recv_chk(int fd, void *buf, size_t n, size_t buflen, int flags)
{
    static ssize_t (*next)(int, void *, size_t, size_t, int);
    if (!next)
        next = (ssize_t(*)(int, void *, size_t, size_t, int))dlsym(RTLD_NEXT, "__recv_chk");
    return counted(fd, next(fd, buf, n, buflen, flags));
}

ssize_t recvmsg(int fd, struct msghdr *message, int flags)
{
    static ssize_t (*next)(int, struct msghdr *, int);
    if (!next)
        next = (ssize_t(*)(int, struct msghdr *, int))dlsym(RTLD_NEXT, "recvmsg");
    return counted(fd, next(fd, message, flags));
}
