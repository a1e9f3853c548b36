// The dialog's rewrite of config.xml: only existing elements, each found in
// its own section, and a file that cannot be used is left alone.
#include "win/dialog_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "core/markup.h"

using namespace lumen_win;

namespace {

long process_id() {
#ifdef _WIN32
    return static_cast<long>(_getpid());
#else
    return static_cast<long>(getpid());
#endif
}

struct TempFile {
    std::filesystem::path path;
    TempFile() {
        // ctest runs each test as a process of its own, all at once: the
        // test's name keeps them apart, the process id two builds' runs
        static int n = 0;
        const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
        path = std::filesystem::temp_directory_path() /
               ("lumen-dlgcfg-" + std::string(t ? t->name() : "x") + "-" + std::to_string(process_id()) + "-" +
                std::to_string(++n) + ".xml");
        std::filesystem::remove(path);
    }
    ~TempFile() { std::filesystem::remove(path); }
    void write(const std::string& text) const { std::ofstream(path, std::ios::binary) << text; }
    std::string read() const {
        std::ifstream f(path, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
};

// <config><section><element> of the saved file; "-" when absent
std::string value_of(const std::string& path, const std::string& section, const std::string& element) {
    CMarkup xml;
    if (!xml.Load(path) || !xml.FindElem("config") || !xml.IntoElem() || !xml.FindElem(section) || !xml.IntoElem() ||
        !xml.FindElem(element))
        return "-";
    return xml.GetData();
}

}  // namespace

TEST(DialogConfig, WritesOnlyExistingElementsEachInItsSection) {
    TempFile f;
    f.write("<?xml version=\"1.0\"?>\n<config>\n<rtsp><port>1</port><enable>false</enable></rtsp>\n"
            "<rtmp><ip>0.0.0.0</ip><port>1935</port></rtmp>\n<http><port>80</port></http>\n</config>\n");
    std::vector<ConfigWrite> writes = {
        {"rtmp", "port", "2000"}, {"rtsp", "enable", "true"}, {"http", "ssl", "true"},
        {"srt", "port", "9000"},  {"http", "port", "8080"},
    };
    ASSERT_TRUE(write_config_elements(f.path.string(), writes));
    struct Want {
        const char *section, *element, *value;
    } want[] = {
        {"rtmp", "port", "2000"}, {"rtmp", "ip", "0.0.0.0"}, {"rtsp", "port", "1"}, {"rtsp", "enable", "true"},
        {"http", "port", "8080"}, {"http", "ssl", "-"},      {"srt", "port", "-"},
    };
    for (const Want& w : want) EXPECT_EQ(value_of(f.path.string(), w.section, w.element), w.value) << w.section << "/" << w.element;
}

TEST(DialogConfig, UnusableFilesAreLeftAsTheyWere) {
    const char* texts[] = {
        "<other><rtmp><port>1935</port></rtmp></other>",  // not our root
        "<config><rtmp><port>1935</port></rtmp>",         // malformed
        "",                                              // empty
    };
    for (const char* text : texts) {
        TempFile f;
        f.write(text);
        EXPECT_FALSE(write_config_elements(f.path.string(), {{"rtmp", "port", "2000"}})) << text;
        EXPECT_EQ(f.read(), text);
    }
    TempFile missing;
    EXPECT_FALSE(write_config_elements(missing.path.string(), {{"rtmp", "port", "2000"}}));
    EXPECT_FALSE(std::filesystem::exists(missing.path));
}
