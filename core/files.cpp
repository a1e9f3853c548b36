/*
 * Provides path helpers, whole-file reads and writes, directory walks and temporary upload names
 * on top of C stdio and the os_ functions. Files opened by open_file are closed by their holder,
 * and whole-file writes end in write_and_close so that a failed flush is reported. New names are
 * claimed by exclusive creation or by a rename that does not overwrite, never by a separate look
 * beforehand. Failures come back as return values such as false, a negative number or an empty
 * string. The only state kept between calls is the serial number in copy_file.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "core/log.h"
#include "core/os.h"
#include "core/sys_time.h"
#include "core/text.h"

namespace Ferrolite {

namespace {

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The holder is empty when the open failed, so callers test it before use.
FilePtr open_file(const std::string& path, const char* mode) { return FilePtr(os_fopen(path, mode)); }

// Closing flushes the stream's buffer, so a full disk may only show here.
int write_and_close(FilePtr file, const char* data, size_t len) {
    if (!file) return -1;
    // Zero bytes succeed even with null data: opening with "wb" has already made the file empty.
    bool ok = len == 0 || (data && fwrite(data, 1, len, file.get()) == len);
    if (ferror(file.get())) ok = false;
    // release() gives up ownership first, so the deleter does not close the stream again. The
    // deleter would also lose fclose's result.
    if (fclose(file.release()) != 0) ok = false;
    return ok ? 0 : -1;
}

// Position of the last separator of either kind, npos when there is none. For a/b\c it is 3, the
// backslash.
size_t last_separator(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t back = path.find_last_of('\\');
    if (slash == std::string::npos) return back;
    if (back == std::string::npos) return slash;
    return slash > back ? slash : back;
}

// The listed extensions, whole; empty items match nothing.
bool ext_listed(const std::string& ext, const std::string& list) {
    if (ext.empty()) return false;
    size_t start = 0;
    // The bound includes list.size(), so an empty item after a final comma is still a valid
    // position to compare. With ".ts,.m3u8" the items are compared at 0 and 4; ".m3" matches
    // neither, as whole items must be equal.
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        if (list.compare(start, end - start, ext) == 0) return true;
        start = end + 1;
    }
    return false;
}

bool contains(const char* name, const char* pattern) { return strstr(name, pattern) != nullptr; }

// Creates path exclusively: 1 created, 0 it exists already, -1 any other failure.
int create_exclusive(const std::string& path) {
    const int fd = os_create_new(path, 0644);
    if (fd >= 0) {
        close(fd);
        return 1;
    }
    // errno is read straight after the failed creation, before another call can change it.
    return errno == EEXIST ? 0 : -1;
}

// Converts by way of local-time text, for example "2024-03-05 07:08:09", which CSysTime then turns
// into its number. tm counts years from 1900 and months from 0, hence the two additions.
double ctime_day_number(time_t t) {
    std::tm tm{};
    char text[64] = "";
    if (os_local_time(t, tm))
        snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    CSysTime st;
    st.SetDT(text);
    return st.GetFloat();
}

}  // namespace

std::string get_work_path(bool slash) {
    std::string path = os_work_directory();
    if (path.empty()) return {};
    if (slash) path += kPathSeparator;
    return path;
}

std::string get_rec_path() {
    std::string path = get_work_path(true);
    // An unreadable working directory stays empty here; appending anyway would give the relative
    // path "rec/".
    return path.empty() ? path : path + "rec/";
}

std::string get_config_path() {
    std::string path = get_work_path(true);
    return path.empty() ? path : path + "config.xml";
}

std::string get_file_name(const std::string& path) {
    const size_t pos = last_separator(path);
    // A path that ends in a separator gives an empty name.
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string get_ansi_file_name(const std::string& path) { return get_file_name(path); }

// A backslash counts only when the path has no '/' at all, so a/b\c gives "a". Without a separator
// the result is false and out keeps its old value.
bool get_file_path(const std::string& path, std::string& out) {
    size_t pos = path.find_last_of('/');
    if (pos == std::string::npos) pos = path.find_last_of('\\');
    if (pos == std::string::npos) return false;
    out = path.substr(0, pos);
    return true;
}

std::string get_file_ext(const std::string& path) {
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos) return {};
    // A dot before a later separator belongs to a directory: "v1.2/clip" has no extension, while
    // "v1.2/clip.ts" gives ".ts", dot included.
    if (path.find_first_of("/\\", dot) != std::string::npos) return {};
    return path.substr(dot);
}

bool is_root_path(const char* path) {
    // Each test runs only if the one before it passed, so a short string is never read past its
    // terminator.
    return path && path[0] && path[1] == ':' && path[2] == '\\' && path[3] == '\0';
}

std::string unique_file_name(const std::string& path) {
    int rc = create_exclusive(path);
    // Only 0, a name already taken, goes on to numbering. Any other failure would repeat for each
    // number, so it ends the search.
    if (rc != 0) return rc > 0 ? path : std::string();
    std::string stem = path, tail;
    if (!get_file_ext(path).empty()) {
        // The number goes before the last dot: "a.b.mp4" becomes "a.b(1).mp4", and a name without
        // an extension gets it at the end.
        const size_t dot = path.find_last_of('.');
        stem = path.substr(0, dot);
        tail = "." + path.substr(dot + 1);
    }
    for (unsigned long long n = 1;; ++n) {
        std::string candidate = stem;
        candidate += '(';
        candidate += ta2w(std::to_string(n));
        candidate += ')';
        candidate += tail;
        rc = create_exclusive(candidate);
        if (rc > 0) return candidate;
        if (rc < 0) return {};
    }
}

// Tests by opening for reading, so a file this process may not read counts as absent.
bool exists_file(const std::string& path) { return bool(open_file(path, "r")); }

bool exists_path(const std::string& path) { return !path.empty() && os_access(path, R_OK) == 0; }

bool is_directory(const std::string& path) {
    std::string p = path;
    // "/" itself stays, it is the root directory.
    if (p.size() > 1 && p.back() == '/') p.pop_back();
    return os_dir_opens(p);
}

int64_t get_file_size(const std::string& path) {
    FilePtr file = open_file(path, "rb");
    if (!file) return -1;
    // Asks the open stream rather than the path, so the size belongs to the file that was opened
    // even if the name is replaced meanwhile.
    struct stat st {};
    if (fstat(fileno(file.get()), &st) != 0) return -1;
    return int64_t(st.st_size);
}

std::string get_file_modifytime(const std::string& path) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct stat st {};
    if (os_stat(path, st) != 0) return {};
    std::tm tm{};
    const time_t t = st.st_mtime;
    if (!os_utc_time(t, tm)) return {};
    // Spelled out rather than strftime so the process locale cannot change an HTTP date.
    char buf[64];
    // Gives, for example, "Tue, 05 Mar 2024 07:08:09 GMT". The remainders keep the indexes inside
    // the two name tables.
    snprintf(buf, sizeof(buf), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
             kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

int64_t get_file_mdftime(const std::string& path) {
    struct stat st {};
    // 0 stands for a file whose status cannot be read.
    if (os_stat(path, st) != 0) return 0;
    return int64_t(st.st_mtime);
}

std::string read_file_data(const std::string& path) {
    FilePtr file = open_file(path, "rb");
    if (!file) return {};
    std::string data;
    char buf[8192];
    for (;;) {
        const size_t n = fread(buf, 1, sizeof(buf), file.get());
        if (n > 0) data.append(buf, n);
        // fread returns less than asked only at the end or on an error, and ferror tells them
        // apart. A file of exactly 8192 bytes needs a second read, which returns 0. On an error
        // the bytes read so far are dropped, so no caller gets part of a file.
        if (n < sizeof(buf)) {
            if (ferror(file.get())) {
                log_info("read file( %s ) failed( %d )", tw2a(path).c_str(), errno);
                return {};
            }
            break;
        }
    }
    return data;
}

int write_file_data(const std::string& path, const std::string& data) {
    return write_and_close(open_file(path, "wb"), data.data(), data.size());
}

int write_file_bin(const std::string& path, const char* data, unsigned long len) {
    return write_and_close(open_file(path, "wb"), data, len);
}

int append_file_bin(const std::string& path, const char* data, unsigned long len) {
    return write_and_close(open_file(path, "ab"), data, len);
}

// Writes len bytes at offset into a stream the caller keeps open. -1 means the position could not
// be reached, -2 that there was nothing to write or the write failed. The data may still sit in
// the stream's buffer when 0 is returned.
int seek_write_file(unsigned long offset, const char* data, unsigned short len, FILE* file) {
    if (!file || offset > static_cast<unsigned long>(LONG_MAX)) return -1;
    if (fseeko(file, off_t(offset), SEEK_SET) != 0) return -1;
    // Checked after the seek, so the stream has moved even when -2 is returned.
    if (len == 0 || !data) return -2;
    // Written as one item of len bytes, so a partial write counts as failure.
    return fwrite(data, len, 1, file) == 1 ? 0 : -2;
}

int write_log_file(const char* fmt, ...) {
    if (!fmt) return 0;
    // Longer messages are cut to 1019 characters and the terminator.
    char text[1020];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    if (n < 0) return -1;
    FilePtr file = open_file("test.log", "a");
    // A log that cannot be opened is not an error for the caller.
    if (!file) return 0;
    // strlen, not n: for a cut message n is the length the full text would have had, beyond the
    // buffer.
    return write_and_close(std::move(file), text, strlen(text));
}

int write_h264_file(const std::string& data) {
    FilePtr file = open_file("test.h264", "ab");
    if (!file) return 0;
    return write_and_close(std::move(file), data.data(), data.size());
}

bool copy_file(const std::string& src, const std::string& dst) {
    FilePtr in = open_file(src, "rb");
    if (!in) return false;
    // The size is taken by seeking to the end, so a source that cannot seek is refused before
    // anything is created.
    if (fseeko(in.get(), 0, SEEK_END) != 0) return false;
    const off_t size = ftello(in.get());
    if (size < 0 || fseeko(in.get(), 0, SEEK_SET) != 0) return false;

    // The copy goes to a file of its own beside dst and replaces dst only when
    // complete, so a failed copy never leaves a cut dst behind.
    static std::atomic<unsigned> serial{0};
    std::string tmp;
    int fd = -1;
    for (int tries = 0; tries < 100 && fd < 0; ++tries) {
        // The process id keeps processes apart and the serial keeps calls within one apart:
        // process 412 with serial 7 gives dst + ".tmp412-7". A name left by an earlier process
        // only costs another try.
        tmp = dst + ".tmp" + std::to_string(os_process_id()) + "-" + std::to_string(serial.fetch_add(1));
        fd = os_create_new(tmp, 0666);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    FilePtr out(fdopen(fd, "wb"));
    if (!out) {
        // Until fdopen succeeds no stream owns the descriptor, so it is closed by hand.
        close(fd);
        os_unlink(tmp);
        return false;
    }

    // Closes before removing, because Windows does not normally delete a file that is still open.
    // It returns false so that callers can return its result.
    auto fail = [&]() {
        out.reset();
        os_unlink(tmp);
        return false;
    };

    constexpr size_t kChunk = 4196;
    off_t remaining = size;
    while (remaining != 0) {
        char buf[kChunk];
        const size_t n = fread(buf, 1, kChunk, in.get());
        if (ferror(in.get())) {
            log_info("copy src file( %s ) failed( %d )", tw2a(src).c_str(), errno);
            return fail();
        }
        if (n == 0) break;
        const size_t w = fwrite(buf, 1, n, out.get());
        if (ferror(out.get())) {
            log_info("copy dst file( %s ) failed( %d )", tw2a(dst).c_str(), errno);
            return fail();
        }
        if (w != n) {
            log_info("copy dst file(%s) failed(%d)", tw2a(dst).c_str(), errno);
            return fail();
        }
        remaining -= off_t(n);
        // A 5000-byte source passes as 4196 and then 804 bytes; the short read, or remaining
        // reaching 0, ends the loop.
        if (n < kChunk) break;
    }
    // Must come before the replacement: data still in the buffer may fail to reach the disk here,
    // and dst is then still untouched.
    if (fclose(out.release()) != 0) {
        log_info("copy dst file( %s ) failed( %d )", tw2a(dst).c_str(), errno);
        os_unlink(tmp);
        return false;
    }
    if (!os_replace_file(tmp, dst)) {
        os_unlink(tmp);
        return false;
    }
    return true;
}

bool delete_file(const std::string& path) { return os_unlink(path) == 0; }

bool delete_ansi_file(const std::string& path) { return delete_file(path); }

bool create_directory(const std::string& path) {
    if (path.empty() || path.size() > size_t(PATH_MAX)) return false;
    std::string p = path;
    // The added separator lets the loop treat the last component like the others.
    if (!is_path_separator(p.back())) p += kPathSeparator;
    // Starts at 1 so that a leading separator does not yield an empty prefix.
    for (size_t i = 1; i < p.size(); ++i) {
        if (!is_path_separator(p[i])) continue;
        const char sep = p[i];
        // Cuts the string in place, so "a/b/" is tried as "a" and then "a/b". The calls below take
        // prefix, a C string, because p itself keeps its full length across the zero byte.
        p[i] = '\0';
        const char* prefix = p.c_str();
        // EEXIST counts as success, since another thread or process may create the directory
        // between the check and the creation. Whether it really is a directory is settled by the
        // stat at the end.
        const bool ok = os_access(prefix, R_OK) == 0 || os_make_dir(prefix) == 0 || errno == EEXIST;
        p[i] = sep;
        if (!ok) return false;
    }
    // A plain file of that name is readable but is no directory. The C
    // runtime of Windows fails stat on a name ending in a separator.
    if (p.size() > 1) p.pop_back();
    struct stat st {};
    return os_stat(p, st) == 0 && S_ISDIR(st.st_mode);
}

bool delete_directory(const std::string& path, const std::string& exts, bool files_only) {
    {
        std::vector<std::string> names;
        // The names are collected before anything is removed, so the deletions do not disturb the
        // listing.
        if (!os_dir_names(path, names)) return false;
        for (const std::string& name : names) {
            const std::string full = path + "/" + name;
            struct stat st {};
            // links are neither followed nor removed
            if (os_is_link(full) || os_stat(full, st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                // With files_only, subdirectories are not entered, so files inside them stay too.
                // Otherwise the first one that cannot be removed ends the walk.
                if (!files_only && !delete_directory(full, exts, files_only)) return false;
            } else if (S_ISREG(st.st_mode)) {
                // The result is not checked here. Without files_only, a file that stays, for its
                // extension or because it could not be removed, makes the rmdir below fail, and
                // the call returns false.
                if (exts.empty() || ext_listed(get_file_ext(name), exts)) os_unlink(full);
            }
        }
    }
    if (!files_only && os_rmdir(path) != 0) return false;
    return true;
}

bool delete_directory(const std::string& path) { return delete_directory(path, "", false); }

bool delete_path(const std::string& path) {
    // A link is removed itself; following it would empty a directory elsewhere.
    if (os_is_link(path)) return os_unlink(path) == 0;
    if (is_directory(path)) return delete_directory(path);
    return os_unlink(path) == 0;
}

// Appends the names of the direct subdirectories, without their path and without descending. What
// names already holds is kept. Returns -1 for a null path, -2 when path has no readable status and
// is no link, and -3 when it cannot be listed.
int recursion_dir(const char* path, const char* pattern, std::deque<std::string>& names) {
    if (!path) return -1;
    struct stat st {};
    if (os_stat(path, st) != 0 && !os_is_link(path)) return -2;
    std::vector<std::string> entries;
    if (!os_dir_names(path, entries)) return -3;
    for (const std::string& name : entries) {
        const std::string full = std::string(path) + "/" + name;
        if (os_stat(full, st) != 0 || !S_ISDIR(st.st_mode)) continue;
        // The pattern is a plain, case-sensitive part of the name, not a wildcard; null accepts
        // all names.
        if (pattern && !contains(name.c_str(), pattern)) continue;
        names.emplace_back(name);
    }
    return 0;
}

// Like recursion_dir, with the same return codes, but for regular files, and with a pattern that
// can select or reject.
int recursion_file(const char* path, bool exclude, const char* pattern, std::deque<_tagFileInfo>& files) {
    if (!path) return -1;
    struct stat st {};
    if (os_stat(path, st) != 0 && !os_is_link(path)) return -2;
    std::vector<std::string> entries;
    if (!os_dir_names(path, entries)) return -3;
    for (const std::string& name : entries) {
        const std::string full = std::string(path) + "/" + name;
        if (os_stat(full, st) != 0 || !S_ISREG(st.st_mode)) continue;
        // With pattern ".tmp", exclude false keeps the names that contain it and exclude true
        // keeps those that do not. Without a pattern, exclude has no effect.
        if (pattern && contains(name.c_str(), pattern) == exclude) continue;
        _tagFileInfo info;
        info.name = name;
        info.time = ctime_day_number(st.st_ctime);
        info.size = uint64_t(st.st_size);
        files.push_back(std::move(info));
    }
    return 0;
}

namespace {

constexpr char kUploadMark[] = ".upload-";
// Without the terminating zero: 8 bytes.
constexpr size_t kUploadMarkLen = sizeof kUploadMark - 1;
constexpr size_t kNameMax = 255;

}  // namespace

std::string upload_temp_template(const std::string& dir, const std::string& name) {
    // "." + name + ".upload-XXXXXX": the name is shortened, at a character
    // boundary, so a name that fits fits with its mark too
    const size_t room = kNameMax - 1 - kUploadMarkLen - 6;
    // room is 255 - 1 - 8 - 6 = 240, so a 300-byte name starts at 240. The loop below then steps
    // back over UTF-8 continuation bytes: a character occupying bytes 239 to 241 is dropped whole
    // and keep becomes 239. A name that fits is not touched.
    size_t keep = name.size() < room ? name.size() : room;
    while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return dir + "." + name.substr(0, keep) + kUploadMark + "XXXXXX";
}

bool is_upload_temp(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The shortest match is 1 + 8 + 6 = 15 bytes. The length test also keeps the subtraction below
    // from wrapping around.
    if (name.size() < 1 + kUploadMarkLen + 6 || name[0] != '.') return false;
    // Counted from the end, as the name in front varies: ".clip.mp4.upload-aB3xY9" has 23 bytes,
    // so the mark must start at 9.
    const size_t at = name.size() - 6 - kUploadMarkLen;
    if (name.compare(at, kUploadMarkLen, kUploadMark) != 0) return false;
    for (size_t i = name.size() - 6; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

static int remove_upload_temps_at(const std::string& dir, int depth) {
    std::vector<std::string> names;
    // The depth limit bounds the recursion; directories more than 32 levels below the start are
    // left alone. One that cannot be listed counts as 0 and does not stop the rest.
    if (depth > 32 || !os_dir_names(dir, names)) return 0;
    int removed = 0;
    for (const std::string& name : names) {
        // Following these entries would walk the same directory again or climb out of the tree.
        if (name == "." || name == "..") continue;
        const std::string full = dir + "/" + name;
        if (os_is_link(full)) continue;
        struct stat st {};
        if (os_stat(full, st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            removed += remove_upload_temps_at(full, depth + 1);
        else if (S_ISREG(st.st_mode) && is_upload_temp(name) && os_unlink(full) == 0)
            ++removed;
    }
    return removed;
}

int remove_upload_temps(const std::string& dir) {
    // Trailing separators go because the walk adds its own; a lone "/" stays, as it names the
    // root.
    std::string d = dir;
    while (d.size() > 1 && (d.back() == '/' || d.back() == '\\')) d.pop_back();
    return remove_upload_temps_at(d, 0);
}

// Numbers candidates as unique_file_name does, but claims each by the rename itself, so no empty
// placeholder is created. On failure tmp is not removed here.
std::string rename_to_unique_name(const std::string& tmp, const std::string& path) {
    std::string stem = path, tail;
    if (!get_file_ext(path).empty()) {
        const size_t dot = path.find_last_of('.');
        stem = path.substr(0, dot);
        tail = "." + path.substr(dot + 1);
    }
    struct stat st {};
    for (unsigned n = 0; n < 100000; ++n) {
        // The first round tries path itself, then "clip(1).mp4", "clip(2).mp4" and so on.
        const std::string candidate = n == 0 ? path : stem + "(" + std::to_string(n) + ")" + tail;
        if (os_rename_new(tmp, candidate)) return candidate;
        // only a name already taken sends us on to the next one
        if (os_stat(candidate, st) != 0) return {};
    }
    return {};
}

int upload_file_mode(const std::string& target) {
    struct stat st {};
    // Only the nine permission bits are taken over; set-user-id, set-group-id and sticky bits are
    // dropped.
    if (os_stat(target, st) == 0 && S_ISREG(st.st_mode)) return static_cast<int>(st.st_mode & 0777);
    // Used when the process's mask cannot be read below.
    int mask = 022;
#ifndef _WIN32
    // umask() itself would change the process's mask while other threads create files
    if (FILE* f = fopen("/proc/self/status", "r")) {
        char line[128];
        while (fgets(line, sizeof line, f))
            if (strncmp(line, "Umask:", 6) == 0) {
                // The value is octal text, and strtol skips the blank space before it.
                mask = static_cast<int>(strtol(line + 6, nullptr, 8)) & 0777;
                break;
            }
        fclose(f);
    }
#endif
    // A mask of 027 gives 0666 & ~027 = 0640.
    return 0666 & ~mask;
}

}  // namespace Ferrolite
