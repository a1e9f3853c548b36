#pragma once
// Temporary working directory for tests that make the parser spill bodies.
#include <filesystem>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace http_test {

class TempWorkDir {
public:
    TempWorkDir() {
        char tmpl[] = "/tmp/lumen-http-XXXXXX";
        if (mkdtemp(tmpl)) m_dir = tmpl;
        char cwd[4096];
        if (getcwd(cwd, sizeof(cwd))) m_old = cwd;
        if (!m_dir.empty() && chdir(m_dir.c_str()) != 0) m_dir.clear();
    }
    ~TempWorkDir() {
        if (!m_old.empty() && chdir(m_old.c_str()) != 0) {
        }
        std::error_code ec;
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
    }
    const std::string& path() const { return m_dir; }

private:
    std::string m_dir;
    std::string m_old;
};

}  // namespace http_test
