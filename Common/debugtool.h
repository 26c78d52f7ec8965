/*
 * debugtool.h - diagnostic logging of the scanner transport libraries.
 *
 * Three levels, each written to a stream the host hands over. Every message
 * carries a prefix with its level, the calling source file and line, e.g.
 *   "ERR : File[ net/net_open.cpp ], at Line[ 42    ] : Create socket failed.\n"
 * and the stream is flushed after it. A level is off while its stream is
 * null. Nothing here blocks beyond the write to the host's stream.
 */
#ifndef VK_COMMON_DEBUGTOOL_H
#define VK_COMMON_DEBUGTOOL_H

#include <stdio.h>

#include "macro.h"

#ifdef __cplusplus
extern "C" {
#endif

VK_VISIBILITY_PUSH

/* Streams of the three levels; null (the load value) means "not written".
 * The library never opens, closes or frees them. */
extern FILE *g_err_file;
extern FILE *g_warn_file;
extern FILE *g_info_file;

/* 0 by default. Non-zero: the first message of a level whose stream is null
 * makes standard output (information) or standard error (warnings, errors)
 * that level's stream and is itself not written. */
extern int g_print2std;

/* Sets the stream of each level whose argument is non-null; a null argument
 * leaves that level as it is. g_print2std is not touched. */
void vk_dbg_start(FILE *err, FILE *warn, FILE *info);

/* Writes the level's prefix with file and line, then the printf-style
 * message (which brings its own line ending), then flushes. Never fails. */
void __DBG_INFO(const char *file, int line, const char *format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 3, 4)))
#endif
    ;
void __DBG_WARN(const char *file, int line, const char *format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 3, 4)))
#endif
    ;
void __DBG_ERR(const char *file, int line, const char *format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 3, 4)))
#endif
    ;

VK_VISIBILITY_POP

#ifdef __cplusplus
} /* extern "C" */
#endif

/* Call-site helpers: supply the caller's file and line. */
#define VK_INFO(...) __DBG_INFO(__FILE__, __LINE__, __VA_ARGS__)
#define VK_WARN(...) __DBG_WARN(__FILE__, __LINE__, __VA_ARGS__)
#define VK_ERR(...) __DBG_ERR(__FILE__, __LINE__, __VA_ARGS__)

#endif /* VK_COMMON_DEBUGTOOL_H */
