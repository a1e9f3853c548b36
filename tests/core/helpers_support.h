/*
 * Gives helper tests a throwaway directory, whole-file reads and writes in binary mode, the output
 * of shell commands and repeatable random data. A TempDir makes its directory when constructed and
 * removes the whole tree through remove_tree when destroyed; in between, a test joins names to it
 * with operator/ and hands the paths to put_file and get_file. Nothing here reports a failure by
 * throwing: a directory that could not be made leaves an empty path, and a file that cannot be
 * opened reads as an empty string.
 */
#pragma once
// Temporary directories and external tools for the helper tests.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <direct.h>
#include "core/platform.h"
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

// A case that needs a POSIX tool or the POSIX bodies is skipped, with the
// reason, in the Windows build.
#ifdef _WIN32
#define LUMEN_POSIX_ONLY(why) GTEST_SKIP() << (why)
#else
#define LUMEN_POSIX_ONLY(why) (void)0
#endif

namespace test_support {

inline void remove_tree(const std::string& path) {
    struct stat st {};
#ifdef _WIN32
    if (stat(path.c_str(), &st) != 0) return;
#else
    // lstat does not follow links, so a link to a directory is unlinked itself and its target
    // keeps its files.
    if (lstat(path.c_str(), &st) != 0) return;
#endif
    if (S_ISDIR(st.st_mode)) {
        // A test may have taken away the directory's permissions; without them listing it or
        // unlinking its entries would fail.
        chmod(path.c_str(), 0755);
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* e = readdir(d)) {
                if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
                remove_tree(path + "/" + e->d_name);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

class TempDir {
public:
    TempDir() {
#ifdef _WIN32
        char base[MAX_PATH + 1] = "";
        const DWORD n = GetTempPathA(sizeof(base), base);
        if (n == 0 || n > MAX_PATH) return;
        std::random_device rd;
        for (int tries = 0; tries < 100 && path_.empty(); ++tries) {
            const std::string p = std::string(base) + "lumen-helpers-" + std::to_string(rd());
            if (_mkdir(p.c_str()) == 0) path_ = p;
        }
#else
        char tmpl[] = "/tmp/lumen-helpers-XXXXXX";
        if (mkdtemp(tmpl)) path_ = tmpl;
#endif
    }
    ~TempDir() {
        if (!path_.empty()) remove_tree(path_);
    }
    // A copy would make two destructors remove the same tree.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void put_file(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), std::streamsize(data.size()));
}

inline std::string get_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Standard output of a shell command; the exit status goes to *status.
inline std::string run(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    const int rc = pclose(p);
    // This is the raw wait status of pclose, so on Linux an exit code of 1 arrives as 256; -1
    // above means popen failed.
    if (status) *status = rc;
    return out;
}

inline std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(gen() & 0xFF);
    return s;
}

}  // namespace test_support
