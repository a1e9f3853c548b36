#include "core/log.h"
#include <cstdarg>
#include <cstdio>

// Provisional: prints to standard output only.
void log_info(const char* fmt, ...) {
    va_list ap; va_start(ap, fmt); vprintf(fmt, ap); va_end(ap); printf("\n"); fflush(stdout);
}
void log_error(const char* fmt, ...) {
    va_list ap; va_start(ap, fmt); vprintf(fmt, ap); va_end(ap); printf("\n"); fflush(stdout);
}
void log_warn(const char*, ...) {}
void log_debug(const char*, ...) {}
