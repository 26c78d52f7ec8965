/* A library with the transport's names but for Read: vkscan must name the
 * missing symbol instead of crashing. Nothing here is ever called. */
#include <stdio.h>

int Find_available_devices(void *d) { (void)d; return 0; }
int Open_device(unsigned a, unsigned b) { (void)a; (void)b; return -1; }
int Close_device(unsigned a, unsigned b) { (void)a; (void)b; return 1; }
int Write(unsigned a, const unsigned char *b, unsigned c) { (void)a; (void)b; (void)c; return -1; }
void set_endpoint(int f, int v) { (void)f; (void)v; }
int GetStatusFromSpecialPort(unsigned a, void *b) { (void)a; (void)b; return -1; }
void CancelDevice(void) {}
void vk_dbg_start(FILE *a, FILE *b, FILE *c) { (void)a; (void)b; (void)c; }
int TryConnetToip(unsigned a, int (*f)(const char *)) { (void)a; (void)f; return 0; }
