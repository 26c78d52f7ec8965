/*
 * load_reason.h - the text that says why a transport library did not load:
 * one reason per place tried, each naming the place once.
 */
#ifndef VKREF_LOAD_REASON_H
#define VKREF_LOAD_REASON_H

#include <stddef.h>

/* Appends "TRIED: REASON" to why (after "; " when why holds a reason
 * already), or REASON alone when it starts with "TRIED: " itself, as
 * dlerror's texts do ("X: cannot open shared object file: ..."). A null
 * reason is "not loaded". The text is cut to fit size. */
void vkref_add_load_reason(char *why, size_t size, const char *tried, const char *reason);

#endif /* VKREF_LOAD_REASON_H */
