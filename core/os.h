#pragma once
// System calls whose POSIX and Windows forms differ, behind one set of names.
// The bodies are in os_posix.cpp and os_win.cpp; everything else stays shared.

#include <pthread.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace Ferrolite {

#ifdef _WIN32
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

// A separator of a path on this system (Windows takes both).
inline bool is_path_separator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

// Calendar fields of t; false when the system cannot give them.
bool os_local_time(std::time_t t, std::tm& out);
bool os_utc_time(std::time_t t, std::tm& out);

// Processors online, at least 1.
int os_online_processors();
// Processors this process may run on, at least 1.
int os_usable_processors();
// Pins the thread to one processor (index below the online count); 0 or -1.
int os_pin_thread(pthread_t thread, uint32_t index);
// The number the log prefix shows for the calling thread.
unsigned os_thread_tag();

// One console line of the logger (standard output; the debugger output in the
// Windows build). The line carries no newline.
void os_console_line(const char* line);
void os_console_flush();

// Directory the program works in, without a trailing separator; empty when
// it cannot be read. The current directory on POSIX, the executable's
// directory on Windows.
std::string os_work_directory();

// Paths are UTF-8 like every other text of the server; the Windows forms
// widen them at the system call, so a name keeps its characters whatever the
// system's code page.

// File descriptors of binary files: -1 with errno set on failure.
int os_open_read(const std::string& path);
// Created exclusively with the given permission bits (ignored on Windows).
int os_create_new(const std::string& path, int mode);
// mkstemp on a template ending in "XXXXXX", rewritten in place (others may
// read and write the file on Windows, as on POSIX).
int os_make_temp(std::string& path_template);
// Gives fd the permission bits (POSIX) and writes it through to the disk.
bool os_settle_file(int fd, int mode);
// Renames from over to, replacing an existing file.
bool os_replace_file(const std::string& from, const std::string& to);
// Renames from to `to` only when nothing is there yet: false (errno EEXIST
// on POSIX) when it is.
bool os_rename_new(const std::string& from, const std::string& to);
int os_make_dir(const std::string& path);
// pread: len bytes of fd from offset, the file position left alone where the
// system allows; bytes read, 0 at the end, -1 on failure.
long long os_read_at(int fd, void* buf, size_t len, int64_t offset);
// pwrite, likewise; a failure leaves errno set (EIO where the system has none)
long long os_write_at(int fd, const void* buf, size_t len, int64_t offset);
// fopen, stat, access, unlink and rmdir over such paths.
FILE* os_fopen(const std::string& path, const char* mode);
// fopen "wb+" whose new file gets the given permission bits under the umask
// rather than 0666 (the bits are ignored on Windows).
FILE* os_fopen_create(const std::string& path, int mode);
// ftruncate: cuts fd (opened for writing) to size bytes; false with errno set
// on failure
bool os_truncate(int fd, int64_t size);
// The size of a regular file; -1 for anything else (a device, a pipe).
int64_t os_regular_size(int fd);
int os_stat(const std::string& path, struct stat& st);
int os_access(const std::string& path, int mode);
int os_unlink(const std::string& path);
int os_rmdir(const std::string& path);
// The directory opens for listing.
bool os_dir_opens(const std::string& path);
// The names in a directory but "." and ".."; false when it cannot be opened.
bool os_dir_names(const std::string& path, std::vector<std::string>& names);
// A symbolic link itself (never on Windows, where stat follows nothing).
bool os_is_link(const std::string& path);
int os_process_id();
// Asks the heap to give the system back the free memory it holds.
void os_release_free_memory();
// Sets the heap up for a long run of many threads; before the first thread
// starts. os_heap_arenas() is the most heaps the threads then share.
void os_tune_heap();
int os_heap_arenas();

}  // namespace Ferrolite
