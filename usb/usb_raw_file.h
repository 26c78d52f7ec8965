// The raw file "/tmp/saneraw" that every open leaves empty (internal).
#pragma once

namespace vk::usb {

inline constexpr const char *kRawFilePath = "/tmp/saneraw";

// Creates path empty, or empties it when it is a regular file of our own
// effective user with a single link. Never follows a symbolic link and
// never truncates anything else (the folder is world-writable). Failures
// change nothing and are not reported.
void create_raw_file(const char *path = kRawFilePath);

} // namespace vk::usb
