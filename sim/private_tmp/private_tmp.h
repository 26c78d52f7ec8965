// A private /tmp for a test process (or a benchmark on the USB simulator).
//
// The libraries and the USB simulation write under /tmp ("/tmp/saneraw",
// umockdev's folders); a test process gets a fresh tmpfs there so that
// nothing outlives it and parallel tests never share those files. A tmpfs
// over /tmp also hides whatever lives below it, a source or build tree
// cloned there included, and with it the libraries that a test binary's
// run path and the tool paths point at. So every folder to keep that lies
// under /tmp is bound back into the private /tmp at its own path, through a
// descriptor opened before the tmpfs covers it.
#pragma once

#include <string>
#include <vector>

namespace vk::testing {

// This build's source and build trees.
std::vector<std::string> build_trees();

// Enters a mount namespace of this process's own (inside a user namespace
// that maps our own ids when we lack the privilege), mounts a tmpfs on /tmp
// and binds every folder of keep that lies under /tmp back to its path.
// Call while the process is single-threaded. Returns "" when done, else
// the cause in one line.
std::string make_private_tmp(const std::vector<std::string> &keep);

// True when the command line only asks gtest to list the tests (test
// discovery): listing needs no private world (neither this /tmp nor the
// network tests' namespaces), and must not fail for want of one.
bool only_listing_tests(int argc, char **argv);

// make_private_tmp(build_trees()) unless only listing; on failure prints
// "<who>: cannot set up the test process's private /tmp: <cause>" and
// exits with status 1, so that the test in this process fails with the
// cause while the other tests run.
void private_tmp_or_exit(int argc, char **argv, const char *who);

} // namespace vk::testing
