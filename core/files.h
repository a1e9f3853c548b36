#pragma once
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>

// File-system helpers. Paths go to the operating system unchanged; relative
// paths resolve against the current directory, which is the working directory.
namespace Ferrolite {

struct _tagFileInfo {
    std::string name;
    double time{0};      // status-change time as a CSysTime day number
    uint64_t size{0};
};

// The current directory, "/" appended when slash; empty when it cannot be read.
std::string get_work_path(bool slash);
std::string get_rec_path();
std::string get_config_path();
std::string get_file_name(const std::string& path);
std::string get_ansi_file_name(const std::string& path);
bool get_file_path(const std::string& path, std::string& out);
std::string get_file_ext(const std::string& path);
bool is_root_path(const char* path);
// A name that did not exist: path itself, else name(1).ext, name(2).ext ...
// The returned file exists (empty) afterwards, created exclusively, so two
// callers never get the same name. Empty when no file can be created there.
std::string unique_file_name(const std::string& path);

bool exists_file(const std::string& path);
bool exists_path(const std::string& path);
bool is_directory(const std::string& path);
int64_t get_file_size(const std::string& path);
std::string get_file_modifytime(const std::string& path);
int64_t get_file_mdftime(const std::string& path);

std::string read_file_data(const std::string& path);
int write_file_data(const std::string& path, const std::string& data);
int write_file_bin(const std::string& path, const char* data, unsigned long len);
int append_file_bin(const std::string& path, const char* data, unsigned long len);
int seek_write_file(unsigned long offset, const char* data, unsigned short len, FILE* file);
int write_log_file(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int write_h264_file(const std::string& data);

// dst is replaced only by a complete copy; on failure it is left as it was.
bool copy_file(const std::string& src, const std::string& dst);
// The unlink's result: false also for a missing file.
bool delete_file(const std::string& path);
bool delete_ansi_file(const std::string& path);
// Creates every missing component; false for a path longer than PATH_MAX or
// when the result is not a directory.
bool create_directory(const std::string& path);
// exts: comma-separated whole extensions (".ts,.m3u8"); when given, files
// without one of them stay. files_only keeps subdirectories and path itself.
bool delete_directory(const std::string& path, const std::string& exts, bool files_only);
bool delete_directory(const std::string& path);
// A symbolic link is removed itself, never what it points to.
bool delete_path(const std::string& path);

int recursion_dir(const char* path, const char* pattern, std::deque<std::string>& names);
int recursion_file(const char* path, bool exclude, const char* pattern, std::deque<_tagFileInfo>& files);

// Uploads are written under a temporary name beside their target and renamed
// into place once complete, so a killed process never leaves part of a file
// under a name that is listed or served. The temporary name of `name` in
// `dir` (which ends in '/'): a template for os_make_temp, its last component
// within the 255 bytes a name may have.
std::string upload_temp_template(const std::string& dir, const std::string& name);
// whether the last component of a path is such a temporary name
bool is_upload_temp(const std::string& path);
// removes the temporary files a killed upload left below dir (links are not
// followed); the count removed
int remove_upload_temps(const std::string& dir);
// the permission bits an upload replacing `target` gets: the old file's, or
// those of a new file
int upload_file_mode(const std::string& target);
// Renames a finished temporary file to path, or to the first free name that
// unique_file_name would give, never over a file; the name taken, empty when
// none could be.
std::string rename_to_unique_name(const std::string& tmp, const std::string& path);

}  // namespace Ferrolite
