#include "record/recorder/next_symbol.h"

#include <dlfcn.h>

#include <cstring>

namespace vk::recorder {

void *next_symbol(const char *name)
{
    if (void *p = dlsym(RTLD_NEXT, name))
        return p;
    if (std::strncmp(name, "libusb_", 7) != 0)
        return nullptr;
    // Called from a library that was loaded with libusb as its dependency,
    // so libusb is there: take a reference without loading anything.
    void *lib = dlopen("libusb-1.0.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (!lib)
        return nullptr;
    void *p = dlsym(lib, name);
    dlclose(lib);
    return p;
}

} // namespace vk::recorder
