/*
 * debug.h - vkref's debug lines: SANE_DEBUG_VKREF=N, read by sane_init,
 * prints "[vkref] ..." lines of level N and below on standard error.
 * Unset or 0: nothing is printed.
 */
#ifndef VKREF_DEBUG_H
#define VKREF_DEBUG_H

/* Levels of vkref's own lines. The transports' streams follow the same
 * variable: ERR from 1, WARN from 2, INFO from 4. */
enum {
    VKREF_DBG_ERR = 1,   /* failures the front-end sees as a status */
    VKREF_DBG_WARN = 2,  /* things left out or rounded */
    VKREF_DBG_INFO = 3,  /* the entry points and the jobs */
    VKREF_DBG_TRACE = 5  /* every read */
};

/* The level in the text of SANE_DEBUG_VKREF: a decimal number, 0 when
 * absent, empty or not a number. */
int vkref_debug_level_of(const char *text);

/* Reads SANE_DEBUG_VKREF into the level vkref_dbg uses. */
void vkref_debug_init(void);
int vkref_debug_level(void);

void vkref_dbg(int level, const char *format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 2, 3)))
#endif
    ;

#endif /* VKREF_DEBUG_H */
