/* library_loader.c - finding and loading a transport library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdbool.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>

#include "backend/debug.h"
#include "backend/load_reason.h"
#include "backend/transport.h"

/* The folder of this back-end's own file, or "" when unknown. */
static void own_folder(char *out, size_t size)
{
    Dl_info info;
    out[0] = '\0';
    if (dladdr((void *)&vkref_open_library, &info) == 0 || info.dli_fname == NULL)
        return;
    const char *slash = strrchr(info.dli_fname, '/');
    if (slash == NULL || (size_t)(slash - info.dli_fname) >= size)
        return;
    memcpy(out, info.dli_fname, (size_t)(slash - info.dli_fname));
    out[slash - info.dli_fname] = '\0';
}

/* True when folder is the back-end's build folder. */
static bool in_build_tree(const char *folder)
{
#ifdef VKREF_BUILD_FOLDER
    char mine[PATH_MAX], build[PATH_MAX];
    return realpath(folder, mine) != NULL && realpath(VKREF_BUILD_FOLDER, build) != NULL && strcmp(mine, build) == 0;
#else
    (void)folder;
    return false;
#endif
}

static const char *build_tree_library(const char *soname)
{
#if defined(VKREF_BUILD_NET_LIB) && defined(VKREF_BUILD_USB_LIB)
    return strstr(soname, "velkor_net") != NULL ? VKREF_BUILD_NET_LIB : VKREF_BUILD_USB_LIB;
#else
    (void)soname;
    return NULL;
#endif
}

void *vkref_open_library(const char *soname, char *why, size_t why_size)
{
    why[0] = '\0';
    char folder[PATH_MAX];
    own_folder(folder, sizeof folder);
    if (folder[0] != '\0') {
        /* Installed, the back-end is <libdir>/sane/libsane-vkref.so.1 and
         * the transports are in <libdir>. */
        char path[PATH_MAX + 64];
        const char *built = in_build_tree(folder) ? build_tree_library(soname) : NULL;
        if (built != NULL)
            snprintf(path, sizeof path, "%s", built);
        else
            snprintf(path, sizeof path, "%s/../%s", folder, soname);
        void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (lib != NULL)
            return lib;
        vkref_add_load_reason(why, why_size, path, dlerror());
    }
    void *lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL)
        vkref_add_load_reason(why, why_size, soname, dlerror());
    return lib;
}

bool vkref_bind(void *library, const char *name, void *fn, size_t fn_size)
{
    void *sym = dlsym(library, name);
    if (sym == NULL || fn_size != sizeof sym)
        return false;
    memcpy(fn, &sym, fn_size);
    return true;
}

void vkref_close_library(void *library)
{
    dlclose(library);
}

bool vkref_transport_load(vkref_transport *t, const char *soname, const char *what)
{
    char why[2048];
    void *library = vkref_open_library(soname, why, sizeof why);
    if (library == NULL) {
        vkref_dbg(VKREF_DBG_ERR, "%s transport left out: %s", what, why);
        return false;
    }
    vkref_library_calls *c = &t->calls;
    const struct {
        const char *name;
        void *fn;
        size_t size;
    } names[] = {
        {"Find_available_devices", &c->find, sizeof c->find},
        {"Open_device", &c->open, sizeof c->open},
        {"Close_device", &c->close, sizeof c->close},
        {"Read", &c->read, sizeof c->read},
        {"Write", &c->write, sizeof c->write},
        {"GetStatusFromSpecialPort", &c->status, sizeof c->status},
        {"CancelDevice", &c->cancel, sizeof c->cancel},
        {"set_endpoint", &c->set_endpoint, sizeof c->set_endpoint},
        {"vk_dbg_start", &c->log_to, sizeof c->log_to},
        {"g_bCancel", &c->cancel_flag, sizeof c->cancel_flag},
    };
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        if (!vkref_bind(library, names[i].name, names[i].fn, names[i].size)) {
            vkref_dbg(VKREF_DBG_ERR, "%s transport left out: %s lacks %s", what, soname, names[i].name);
            vkref_close_library(library);
            memset(c, 0, sizeof *c);
            return false;
        }
    }
    t->library = library;
    return true;
}

void vkref_transport_unload(vkref_transport *t)
{
    if (t->library != NULL)
        dlclose(t->library);
    memset(t, 0, sizeof *t);
}
