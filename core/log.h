#pragma once
// Logging entry points of all code. The full asynchronous file logger
// (Ferrolite::CLogFile, Ferrolite::Log, LogHuge) lives here too.

void log_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
