// The definitions that the recorder's own ones hide: the next object's in
// the lookup order (the C library's, libusb's).
#pragma once

namespace vk::recorder {

// The next definition of name after the recorder; for libusb names also the
// one of the libusb-1.0 that the process has loaded (a library loaded with
// RTLD_LOCAL is not in the recorder's lookup order). Null when none exists.
void *next_symbol(const char *name);

} // namespace vk::recorder

// In an interposed function: `real_fn`, the hidden definition of fn.
#define VKRECORD_REAL(fn) \
    static const auto real_##fn = reinterpret_cast<decltype(&::fn)>(vk::recorder::next_symbol(#fn))
