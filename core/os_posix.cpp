/*
 * Implements the os_ functions with POSIX and Linux calls: clocks, processors and thread pinning,
 * console output, files and directories, and heap settings. Most are one system call each, and
 * file failures are reported through the return value with errno left for the caller. They keep no
 * state of their own. A file can be replaced whole by filling a temporary from os_make_temp,
 * passing it to os_settle_file and then moving it over the target with os_replace_file.
 */
#ifndef _WIN32
#include "core/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace Ferrolite {

bool os_local_time(std::time_t t, std::tm& out) { return localtime_r(&t, &out) != nullptr; }
bool os_utc_time(std::time_t t, std::tm& out) { return gmtime_r(&t, &out) != nullptr; }

int os_online_processors() {
    // sysconf gives -1 on failure, which becomes 1, so callers can divide by or size arrays with
    // the result.
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : static_cast<int>(n);
}

int os_usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 means the calling thread. If the kernel's mask does not fit cpu_set_t the call fails,
    // and the online count is used instead.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    return os_online_processors();
}

int os_pin_thread(pthread_t thread, uint32_t index) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // cpu_set_t has 1024 bits, so 1023 is the last index it can hold. A larger one leaves the set
    // empty and ends in -1 below.
    if (index <= 1023) CPU_SET(index, &set);
    if (CPU_COUNT(&set) == 0) return -1;
    return pthread_setaffinity_np(thread, sizeof(set), &set) == 0 ? 0 : -1;
}

unsigned os_thread_tag() { return static_cast<unsigned>(static_cast<uint64_t>(pthread_self()) & 0xFFFFFFFFu); }

void os_console_line(const char* line) {
    fputs(line, stdout);
    fputc('\n', stdout);
}

void os_console_flush() { fflush(stdout); }

std::string os_work_directory() {
    std::vector<char> buf(256);
    // ERANGE means the path did not fit, so the buffer doubles from 256 bytes up to 16 MiB. Other
    // errors, or that ceiling, give an empty string.
    for (;;) {
        if (getcwd(buf.data(), buf.size())) break;
        if (errno != ERANGE || buf.size() >= (size_t(1) << 24)) return {};
        buf.resize(buf.size() * 2);
    }
    return std::string(buf.data());
}

int os_open_read(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

int os_create_new(const std::string& path, int mode) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
}

// mkstemp overwrites the trailing XXXXXX in place, so on success path_template holds the name of
// the file that was created.
int os_make_temp(std::string& path_template) { return ::mkstemp(path_template.data()); }

// The mode is set before fsync so that the flush covers it as well. fchmod is not subject to the
// umask, unlike the mode given to open.
bool os_settle_file(int fd, int mode) { return ::fchmod(fd, mode_t(mode)) == 0 && ::fsync(fd) == 0; }

bool os_replace_file(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool os_rename_new(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // Only these two errors mean that the flag is unsupported. Others, such as EEXIST, are the
    // real answer and must not reach the fallback.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // a file system without the flag: a hard link is just as exclusive
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    // The link alone decides success. Between it and the unlink both names refer to the same file.
    return true;
}

int os_make_dir(const std::string& path) { return ::mkdir(path.c_str(), 0755); }

FILE* os_fopen(const std::string& path, const char* mode) { return ::fopen(path.c_str(), mode); }

FILE* os_fopen_create(const std::string& path, int mode) {
    // The mode counts only when the file is created, and then less the umask. Truncation happens
    // here, since fdopen does not truncate.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode_t(mode));
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, "wb+");
    if (!f) {
        // close may overwrite errno, so the reason fdopen failed is saved around it.
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    return f;
}

bool os_truncate(int fd, int64_t size) { return ::ftruncate(fd, static_cast<off_t>(size)) == 0; }

int64_t os_regular_size(int fd) {
    struct stat st {};
    // Pipes, devices and directories give -1, as their st_size is not a length of readable
    // content.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
}
int os_stat(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st); }
int os_access(const std::string& path, int mode) { return ::access(path.c_str(), mode); }
int os_unlink(const std::string& path) { return ::unlink(path.c_str()); }
int os_rmdir(const std::string& path) { return ::rmdir(path.c_str()); }

bool os_dir_opens(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir) ::closedir(dir);
    return dir != nullptr;
}

bool os_dir_names(const std::string& path, std::vector<std::string>& names) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return false;
    // Names are appended to what the vector already holds, in the order the directory yields them,
    // which is not sorted.
    while (struct dirent* ent = ::readdir(dir))
        if (strcmp(ent->d_name, ".") != 0 && strcmp(ent->d_name, "..") != 0) names.emplace_back(ent->d_name);
    ::closedir(dir);
    return true;
}

bool os_is_link(const std::string& path) {
    struct stat st {};
    // lstat looks at the link itself, where stat would follow it and report the target.
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

long long os_read_at(int fd, void* buf, size_t len, int64_t offset) {
    return static_cast<long long>(::pread(fd, buf, len, static_cast<off_t>(offset)));
}

long long os_write_at(int fd, const void* buf, size_t len, int64_t offset) {
    return static_cast<long long>(::pwrite(fd, buf, len, static_cast<off_t>(offset)));
}

int os_process_id() { return static_cast<int>(::getpid()); }

void os_release_free_memory() {
#ifdef __GLIBC__
    // every arena, not only the main one: the work threads' arenas hold
    // most of what a burst freed
    malloc_trim(0);
#endif
}

// A quarter of the usable processors, kept within 2 to 4: 4 processors give 1, raised to 2; 12
// give 3; 64 give 16, cut to 4.
int os_heap_arenas() { return std::clamp(os_usable_processors() / 4, 2, 4); }

void os_tune_heap() {
#ifdef __GLIBC__
    // By default a busy thread gets a heap of its own, up to eight per
    // processor: each of a hundred work threads' heaps then keeps the holes
    // that connections coming and going left in it. A few shared heaps reuse
    // them (megabytes less resident under a mixed load, at the same CPU).
    mallopt(M_ARENA_MAX, os_heap_arenas());
#endif
}

}  // namespace Ferrolite
#endif
