// The dialog's rewrite of config.xml: only existing elements, each found in
// its own section, and a file that cannot be used is left alone.
#include "win/dialog_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/markup.h"

using namespace lumen_win;

namespace {

struct TempFile {
    std::filesystem::path path;
    TempFile() {
        static int n = 0;
        path = std::filesystem::temp_directory_path() /
               ("lumen-dlgcfg-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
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
