/* Both transport libraries in one host process, loaded the ways a back-end
 * that drives network and USB scanners may load them:
 *
 *   host_matrix local      NET_LIB USB_LIB   both dlopen'ed RTLD_LOCAL
 *   host_matrix net-global NET_LIB USB_LIB   velkor_net RTLD_GLOBAL first,
 *                                            then tevi_usb RTLD_LOCAL
 *   host_matrix usb-global NET_LIB USB_LIB   tevi_usb RTLD_GLOBAL first,
 *                                            then velkor_net RTLD_LOCAL
 *   host_matrix_linked_net linked - USB_LIB  velkor_net linked at build time,
 *   host_matrix_linked_usb linked NET_LIB -  or tevi_usb; the linked one's
 *                                            streams assigned directly (the
 *                                            program's copies), the other
 *                                            dlopen'ed RTLD_LOCAL
 *
 * Each way, each library must keep its own state and run its own code:
 *  - vk_dbg_start and a direct assignment set only that library's streams;
 *  - a message lands on the stream of the library that logged it, at its
 *    level, and on no stream of the other library;
 *  - CancelDevice sets only its own library's g_bCancel;
 *  - the network Close_device drains through its own clear_unread_data (a
 *    real connection on the loopback link of a private network namespace).
 *
 * Built with VK_LINKED_NET or VK_LINKED_USB for the linked ways (without
 * position independence, so the program holds copies of the variables). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/host_matrix/private_netns.h"

#if defined(VK_LINKED_NET)
#include "net/velkor_net.h"
#elif defined(VK_LINKED_USB)
#include "usb/tevi_usb.h"
#endif

enum { ERR_STREAM, WARN_STREAM, INFO_STREAM, STREAMS };
static const char *const level_tag[STREAMS] = {"ERR : ", "WARN: ", "INFO: "};
static const char *const level_name[STREAMS] = {"error", "warning", "information"};

/* One library as the host reaches it. */
struct transport {
    const char *name;
    const char *folder;             /* folder of its sources in log prefixes */
    bool linked;                    /* linked at build time */
    FILE **stream_var[STREAMS];     /* g_err_file, g_warn_file, g_info_file */
    volatile unsigned char *cancel; /* g_bCancel */
    FILE *stream[STREAMS];          /* the streams this host hands over */
    FILE *probe;                    /* linked: handed over through vk_dbg_start */
    void (*dbg_start)(FILE *, FILE *, FILE *);
    void (*cancel_device)(void);
    int (*open_device)(unsigned int, unsigned int);
    int (*close_device)(unsigned int, unsigned int);
    int (*net_read)(unsigned int, unsigned char *, unsigned int, bool, unsigned long);
    int (*usb_write)(unsigned int, const unsigned char *, unsigned int);
};

static int failures;

static void fail(const char *what, const struct transport *t)
{
    printf("FAIL [%s] %s\n", t->name, what);
    ++failures;
}

static void *must_sym(void *handle, const char *lib, const char *name)
{
    void *p = dlsym(handle, name);
    if (p == NULL) {
        printf("FAIL %s lacks %s\n", lib, name);
        exit(1);
    }
    return p;
}

static void bind_dlopened(struct transport *t, const char *path, int scope)
{
    void *h = dlopen(path, RTLD_NOW | scope);
    if (h == NULL) {
        printf("FAIL cannot load %s: %s\n", path, dlerror());
        exit(1);
    }
    t->stream_var[ERR_STREAM] = (FILE **)must_sym(h, t->name, "g_err_file");
    t->stream_var[WARN_STREAM] = (FILE **)must_sym(h, t->name, "g_warn_file");
    t->stream_var[INFO_STREAM] = (FILE **)must_sym(h, t->name, "g_info_file");
    t->cancel = (volatile unsigned char *)must_sym(h, t->name, "g_bCancel");
    *(void **)&t->dbg_start = must_sym(h, t->name, "vk_dbg_start");
    *(void **)&t->cancel_device = must_sym(h, t->name, "CancelDevice");
    *(void **)&t->open_device = must_sym(h, t->name, "Open_device");
    *(void **)&t->close_device = must_sym(h, t->name, "Close_device");
    if (strcmp(t->folder, "net/") == 0)
        *(void **)&t->net_read = must_sym(h, t->name, "Read");
    else
        *(void **)&t->usb_write = must_sym(h, t->name, "Write");
}

#if defined(VK_LINKED_NET) || defined(VK_LINKED_USB)
/* The linked library through the program's own references; the variables
 * are the program's copies (checked below). */
static void bind_linked(struct transport *t)
{
    t->linked = true;
    t->stream_var[ERR_STREAM] = &g_err_file;
    t->stream_var[WARN_STREAM] = &g_warn_file;
    t->stream_var[INFO_STREAM] = &g_info_file;
    t->cancel = (volatile unsigned char *)&g_bCancel;
    t->dbg_start = vk_dbg_start;
    t->cancel_device = CancelDevice;
    t->open_device = Open_device;
    t->close_device = Close_device;
#if defined(VK_LINKED_NET)
    t->net_read = Read;
#else
    t->usb_write = Write;
#endif
}

static bool in_program_image(const void *p)
{
    Dl_info var;
    Dl_info prog;
    return dladdr(p, &var) != 0 && dladdr((const void *)&failures, &prog) != 0 && var.dli_fbase == prog.dli_fbase;
}
#endif

static void open_streams(struct transport *t)
{
    for (int i = 0; i < STREAMS; ++i) {
        t->stream[i] = tmpfile();
        if (t->stream[i] == NULL) {
            printf("FAIL no temporary file\n");
            exit(1);
        }
    }
}

static long stream_size(FILE *f)
{
    fseek(f, 0, SEEK_END);
    return ftell(f);
}

/* Whole content of a stream; the position is left at the end for the
 * library's next write. */
static char *stream_text(FILE *f)
{
    long size = stream_size(f);
    char *text = calloc(1, (size_t)size + 1);
    if (text == NULL)
        exit(1);
    rewind(f);
    if (size > 0 && fread(text, 1, (size_t)size, f) != (size_t)size)
        text[0] = '\0';
    fseek(f, 0, SEEK_END);
    return text;
}

/* The library's three stream variables hold what this host handed over (or
 * null before that). */
static void expect_streams(const struct transport *t, bool set, const char *when)
{
    for (int i = 0; i < STREAMS; ++i) {
        FILE *want = set ? t->stream[i] : NULL;
        if (*t->stream_var[i] != want) {
            char what[160];
            snprintf(what, sizeof what, "%s stream is %s %s", level_name[i], set ? "not the host's" : "not null", when);
            fail(what, t);
        }
    }
}

/* Every message on the level's stream carries that level's tag and a
 * source file of the library's own folder; at least one is there. */
static void expect_own_messages(const struct transport *t, int level, const char *also)
{
    char *text = stream_text(t->stream[level]);
    int found = 0;
    const char *p = text;
    const size_t tag_len = strlen(level_tag[level]);
    while ((p = strstr(p, "File[ ")) != NULL) {
        const bool room = (size_t)(p - text) >= tag_len;
        const char *start = room ? p - tag_len : text;
        if (!room || strncmp(start, level_tag[level], tag_len) != 0 ||
            strncmp(p + 6, t->folder, strlen(t->folder)) != 0) {
            char what[300];
            snprintf(what, sizeof what, "foreign message on its %s stream: %.120s", level_name[level], start);
            fail(what, t);
        }
        ++found;
        p += 6;
    }
    if (found == 0) {
        char what[100];
        snprintf(what, sizeof what, "nothing on its %s stream", level_name[level]);
        fail(what, t);
    }
    if (also != NULL && strstr(text, also) == NULL) {
        char what[200];
        snprintf(what, sizeof what, "%s stream lacks \"%s\"", level_name[level], also);
        fail(what, t);
    }
    free(text);
}

/* Logs at every level without any device: the close of a device that is
 * not open (information and warning) and a transfer on it (error). */
static void log_every_level(const struct transport *t)
{
    unsigned char byte = 0;
    if (t->close_device(250, 0) != 1)
        fail("Close_device of a device not open did not report CLOSE_NOTOPEN", t);
    if (t->net_read != NULL) {
        if (t->net_read(htonl(INADDR_LOOPBACK), &byte, 1, false, 0) != -1)
            fail("Read of a device not open did not fail", t);
    } else if (t->usb_write(250, &byte, 1) != -1) {
        fail("Write to a device not open did not fail", t);
    }
}

/* Hands over the streams: the linked library's by direct assignment (the
 * program's copies), the other's through its vk_dbg_start. */
static void hand_over_streams(struct transport *t, const struct transport *other)
{
    if (t->linked) {
        for (int i = 0; i < STREAMS; ++i)
            *t->stream_var[i] = t->stream[i];
        /* The library's own writes reach the program's copy too. The probe
         * stays open: a library that kept a copy of its own would write to
         * it later. */
        t->probe = tmpfile();
        t->dbg_start(t->probe, NULL, NULL);
        if (*t->stream_var[ERR_STREAM] != t->probe)
            fail("vk_dbg_start did not set the program's copy of g_err_file", t);
        *t->stream_var[ERR_STREAM] = t->stream[ERR_STREAM];
    } else {
        t->dbg_start(t->stream[ERR_STREAM], t->stream[WARN_STREAM], t->stream[INFO_STREAM]);
    }
    expect_streams(t, true, "after handing them over");
    if (*other->stream_var[ERR_STREAM] == t->stream[ERR_STREAM] ||
        *other->stream_var[WARN_STREAM] == t->stream[WARN_STREAM] ||
        *other->stream_var[INFO_STREAM] == t->stream[INFO_STREAM])
        fail("handing over its streams changed the other library's", t);
}

static void check_cancel(struct transport *t, const struct transport *other)
{
    t->cancel_device();
    if (*t->cancel != 1)
        fail("CancelDevice did not set its own g_bCancel", t);
    if (*other->cancel != 0)
        fail("CancelDevice set the other library's g_bCancel", t);
    *t->cancel = 0;
}

/* A scanner on the loopback link sends a few bytes and closes; the network
 * Close_device must drain them through its own clear_unread_data, which
 * logs the count on its information stream. */
static void check_network_drain(struct transport *net, const struct transport *usb)
{
    static const char bytes[] = "pending";
    const unsigned int ip = htonl(INADDR_LOOPBACK);
    struct sockaddr_in addr;
    struct pollfd pfd;
    long usb_sizes[STREAMS];
    char want[64];
    int on = 1;
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int peer = -1;

    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53550);
    addr.sin_addr.s_addr = ip;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (listener < 0 || bind(listener, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(listener, 1) != 0) {
        fail("no listener on 127.0.0.1:53550", net);
        return;
    }
    if (net->open_device(ip, 0) != 0) {
        fail("Open_device of the loopback scanner failed", net);
        close(listener);
        return;
    }
    pfd.fd = listener;
    pfd.events = POLLIN;
    if (poll(&pfd, 1, 5000) == 1)
        peer = accept(listener, NULL, NULL);
    if (peer < 0 || send(peer, bytes, sizeof bytes - 1, MSG_NOSIGNAL) != (ssize_t)(sizeof bytes - 1))
        fail("the loopback scanner could not send", net);
    if (peer >= 0)
        close(peer);
    close(listener);

    for (int i = 0; i < STREAMS; ++i)
        usb_sizes[i] = stream_size(usb->stream[i]);
    if (net->close_device(ip, 0) != 0)
        fail("Close_device of the loopback scanner did not report CLOSE_SUCCESS", net);
    snprintf(want, sizeof want, "%d bytes data unreaded\n", (int)(sizeof bytes - 1));
    expect_own_messages(net, INFO_STREAM, want);
    for (int i = 0; i < STREAMS; ++i) {
        if (stream_size(usb->stream[i]) != usb_sizes[i])
            fail("the network close wrote to the USB library's streams", usb);
    }
}

int main(int argc, char **argv)
{
    struct transport net = {.name = "velkor_net", .folder = "net/"};
    struct transport usb = {.name = "tevi_usb", .folder = "usb/"};
    const char *mode;

    if (argc != 4) {
        fprintf(stderr, "usage: %s local|net-global|usb-global|linked NET_LIB USB_LIB\n", argv[0]);
        return 2;
    }
    /* Before anything else: the drain check connects on this namespace's
     * loopback link only. */
    if (!enter_private_netns())
        return 1;
    mode = argv[1];
    if (strcmp(mode, "local") == 0) {
        bind_dlopened(&net, argv[2], RTLD_LOCAL);
        bind_dlopened(&usb, argv[3], RTLD_LOCAL);
    } else if (strcmp(mode, "net-global") == 0) {
        bind_dlopened(&net, argv[2], RTLD_GLOBAL);
        bind_dlopened(&usb, argv[3], RTLD_LOCAL);
    } else if (strcmp(mode, "usb-global") == 0) {
        bind_dlopened(&usb, argv[3], RTLD_GLOBAL);
        bind_dlopened(&net, argv[2], RTLD_LOCAL);
#if defined(VK_LINKED_NET)
    } else if (strcmp(mode, "linked") == 0) {
        bind_linked(&net);
        bind_dlopened(&usb, argv[3], RTLD_LOCAL);
#elif defined(VK_LINKED_USB)
    } else if (strcmp(mode, "linked") == 0) {
        bind_linked(&usb);
        bind_dlopened(&net, argv[2], RTLD_LOCAL);
#endif
    } else {
        fprintf(stderr, "%s: unknown or unsupported mode %s\n", argv[0], mode);
        return 2;
    }
#if defined(VK_LINKED_NET) || defined(VK_LINKED_USB)
    if (!in_program_image(&g_err_file)) {
        /* Without a copy in the program this way tests nothing new. */
        printf("FAIL g_err_file is not the program's copy: build this host without position independence\n");
        return 1;
    }
#endif
    open_streams(&net);
    open_streams(&usb);
    expect_streams(&net, false, "at load");
    expect_streams(&usb, false, "at load");

    hand_over_streams(&net, &usb);
    expect_streams(&usb, false, "after the other library's were handed over");
    hand_over_streams(&usb, &net);
    expect_streams(&net, true, "after the other library's were handed over");

    log_every_level(&net);
    log_every_level(&usb);
    for (int level = 0; level < STREAMS; ++level) {
        expect_own_messages(&net, level, NULL);
        expect_own_messages(&usb, level, NULL);
    }

    check_cancel(&net, &usb);
    check_cancel(&usb, &net);

    check_network_drain(&net, &usb);

    for (int i = 0; i < STREAMS; ++i) {
        *net.stream_var[i] = NULL;
        *usb.stream_var[i] = NULL;
        fclose(net.stream[i]);
        fclose(usb.stream[i]);
    }
    if (net.probe != NULL)
        fclose(net.probe);
    if (usb.probe != NULL)
        fclose(usb.probe);
    printf("%s: %s\n", mode, failures == 0 ? "each library kept its own state and ran its own code" : "FAILED");
    return failures == 0 ? 0 : 1;
}
