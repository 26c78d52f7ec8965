// Per-test leak check for gtest binaries.
//
// Before each test the open descriptors are noted with the file each refers
// to (device and inode); after it (fixture torn down) any descriptor that
// was not open on the same file before is reported with its path text, and
// the process's exit status turns non-zero. Descriptors open before the
// test count as its baseline even when their path text changes meanwhile
// (a log file replaced by another process shows as "(deleted)"). Descriptors of
// the library's sockets, libusb handles and contexts all show up here.
// Unreachable heap memory is left to LeakSanitizer in sanitizer builds.
#pragma once

#include "tests/support/leak_check/descriptor_table.h"

namespace vk::testing {

// Installs the check into gtest's listeners. Call after InitGoogleTest.
void install_leak_check();

// Counts the descriptors open now as part of the baseline of the running
// test: for long-lived harness objects created lazily inside a test (a
// simulation testbed kept for the whole process, say). Returns that
// baseline, for a settle wait on the same descriptors.
DescriptorTable leak_check_adopt_open_fds();

// True when any test so far left a descriptor open.
bool leak_check_failed();

// RUN_ALL_TESTS with the leak check: non-zero when a test failed or leaked.
int run_all_tests_with_leak_check();

} // namespace vk::testing
