#ifndef VK_HOST_MATRIX_PRIVATE_NETNS_H
#define VK_HOST_MATRIX_PRIVATE_NETNS_H

/* Moves the process into a network namespace of its own (as root, or as
 * root of a new user namespace), checks that only "lo" is visible there and
 * brings it up. 1 on success; 0 with a message on standard error, and the
 * caller must then send nothing. Call before any thread exists. */
int enter_private_netns(void);

#endif
