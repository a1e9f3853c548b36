/*
 * Gives a test a directory that lasts as long as its object, and runs shell commands for their
 * output or their success. Failure shows as an empty path, an empty string or false, so callers
 * check the result.
 */
#pragma once
// Scratch directories and shell helpers for tests that drive real tools.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace scratch {

// A temporary directory removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "lumen_test_XXXXXX").string();
        // mkdtemp rewrites the X's in place and needs a terminator, which the iterator copy leaves
        // out.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
#ifdef _WIN32
        // no mkdtemp: a fresh name, then a directory that must not exist yet
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            // A tried name has lost its X's, so each attempt starts from the template again.
            std::vector<char> name = buf;
            std::error_code ec;
            // create_directory returns false when the name is already taken, which leads to
            // another attempt.
            if (_mktemp_s(name.data(), name.size()) == 0 && std::filesystem::create_directory(name.data(), ec))
                path_ = name.data();
        }
#else
        if (mkdtemp(buf.data())) path_ = buf.data();
#endif
    }
    ~TempDir() {
        // With an error code remove_all reports failure without throwing; an exception leaving a
        // destructor would end the program.
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    // A copy's destructor would remove the directory while the other object still used it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Collects standard output only, unless cmd redirects more into it. The exit status is dropped, so
// a failed command may look like a silent one.
inline std::string capture(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// The redirection binds to the last command: in "a; b" only b is silenced, and b's status decides.
inline bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A missing file and an empty one both give "".
inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace scratch
