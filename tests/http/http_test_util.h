/*
 * Moves the process into a new empty directory for the life of one object, then returns to the old
 * one and deletes the tree. path() is empty when the directory could not be made or entered, so a
 * test should check it before relying on relative names.
 */
#pragma once
// Temporary working directory for tests that make the parser spill bodies.
#include <filesystem>
#include <string>
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <gtest/gtest.h>

namespace http_test {

class TempWorkDir {
public:
    TempWorkDir() {
#ifdef _WIN32
        // no mkdtemp: a name of this process and a count, made exclusively
        static int made = 0;
        std::error_code ec;
        const auto base = std::filesystem::temp_directory_path(ec);
        for (int attempt = 0; attempt < 100 && m_dir.empty() && !ec; ++attempt) {
            const auto dir = base / ("lumen-http-" + std::to_string(_getpid()) + "-" + std::to_string(made++));
            // A directory that already exists returns false without an error, so the loop goes on
            // with the next count; a real error ends it.
            if (std::filesystem::create_directory(dir, ec)) m_dir = dir.string();
        }
        m_old = std::filesystem::current_path(ec).string();
        if (!m_dir.empty()) {
            std::filesystem::current_path(m_dir, ec);
            if (ec) m_dir.clear();
        }
#else
        char tmpl[] = "/tmp/lumen-http-XXXXXX";
        if (mkdtemp(tmpl)) m_dir = tmpl;
        char cwd[4096];
        if (getcwd(cwd, sizeof(cwd))) m_old = cwd;
        if (!m_dir.empty() && chdir(m_dir.c_str()) != 0) m_dir.clear();
#endif
    }
    ~TempWorkDir() {
        std::error_code ec;
#ifdef _WIN32
        // A current directory cannot be removed on Windows, so the way back comes first.
        if (!m_old.empty()) std::filesystem::current_path(m_old, ec);
#else
        if (!m_old.empty() && chdir(m_old.c_str()) != 0) {
        }
#endif
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
    }
    const std::string& path() const { return m_dir; }

private:
    std::string m_dir;
    std::string m_old;
};

}  // namespace http_test
