/*
 * Exercises the file helpers against a real POSIX file system: names and paths, reading and
 * writing, copying, deleting, directory creation, unique names, upload temporaries and listings.
 * Tests that touch the disk get a fresh temporary directory, which is also made the working
 * directory so that relative paths land there. They prepare state with system calls and the
 * support helpers, call the function, then look at the disk independently of its return value. The
 * working directory and the umask belong to the whole process, so these tests must not run in
 * parallel threads.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/sys_time.h"
#include "tests/core/helpers_support.h"

using namespace Ferrolite;
using namespace test_support;

namespace {

// Follows links, so a link to a directory counts as a directory.
bool is_dir(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Looks at the link itself, so a link whose target is gone still counts as present.
bool present(const std::string& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0;
}

// Sorted, because readdir promises no order and the tests compare whole lists. A directory that
// cannot be opened gives an empty list, the same as one without entries.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Runs a test inside its own temporary working directory.
class FilesInDir : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        char buf[PATH_MAX];
        ASSERT_NE(getcwd(buf, sizeof(buf)), nullptr);
        // Saved before chdir, since TearDown needs the way back.
        old_cwd_ = buf;
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
    // Runs before the members are destroyed, so the process has left the temporary directory by
    // the time dir_ goes away.
    void TearDown() override { EXPECT_EQ(chdir(old_cwd_.c_str()), 0); }
    std::string at(const std::string& name) const { return dir_ / name; }

    TempDir dir_;
    std::string old_cwd_;
};

}  // namespace

TEST(FileNames, Extensions) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a.b/c", ""},        {"a.b\\c", ""},        {"a.tar.gz", ".gz"}, {".hidden", ".hidden"},
        {"rec/a.flv", ".flv"}, {"noext", ""},          {"dir/", ""},        {"a.", "."},
    };
    // Only a dot after the last separator of either kind starts an extension, and the dot is part
    // of the result. Hence "a.b/c" has none, "a.tar.gz" gives ".gz" and ".hidden" is all
    // extension.
    for (const auto& [in, out] : cases) EXPECT_EQ(get_file_ext(in), out) << in;
}

TEST(FileNames, NamesAndPaths) {
    struct Case {
        std::string in, name;
        bool has_path;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"/var/rec/a.flv", "a.flv", true, "/var/rec"},
        {"c:\\rec\\a.flv", "a.flv", true, "c:\\rec"},
        {"a\\b/c\\d", "d", true, "a\\b"},  // "/" wins for the path
        {"a.flv", "a.flv", false, "unchanged"},
        {"/a", "a", true, ""},
        {"dir/", "", true, "dir"},
    };
    for (const auto& c : cases) {
        // The name starts after the last separator of either kind, so "a\b/c\d" gives "d" although
        // its path is cut at the slash.
        EXPECT_EQ(get_file_name(c.in), c.name) << c.in;
        EXPECT_EQ(get_ansi_file_name(c.in), c.name) << c.in;
        // The marker shows that the output stays untouched when there is no separator. For "/a"
        // the path is empty but the result is true, so only the return value tells these cases
        // apart.
        std::string out = "unchanged";
        EXPECT_EQ(get_file_path(c.in, out), c.has_path) << c.in;
        EXPECT_EQ(out, c.path) << c.in;
    }
    EXPECT_TRUE(is_root_path("c:\\"));
    EXPECT_FALSE(is_root_path("c:\\x"));
    EXPECT_FALSE(is_root_path("c:/"));
    EXPECT_FALSE(is_root_path("/"));
    EXPECT_FALSE(is_root_path(""));
    EXPECT_FALSE(is_root_path(nullptr));
}

TEST_F(FilesInDir, WorkPathFollowsTheCurrentDirectoryBeyond256Characters) {
    // getcwd reports a path with links resolved, so this equality needs a temporary directory
    // whose own path contains none.
    EXPECT_EQ(get_work_path(false), dir_.path());
    EXPECT_EQ(get_work_path(true), dir_.path() + "/");
    EXPECT_EQ(get_rec_path(), dir_.path() + "/rec/");
    EXPECT_EQ(get_config_path(), dir_.path() + "/config.xml");

    std::string deep = dir_.path();
    // Twelve levels of 41 characters add 492 to the path, while each name stays well below the
    // usual limit of 255 for one component.
    for (int i = 0; i < 12; ++i) deep += "/" + std::string(40, char('a' + i));
    ASSERT_TRUE(create_directory(deep));
    ASSERT_GT(deep.size(), 500u);
    ASSERT_EQ(chdir(deep.c_str()), 0);
    EXPECT_EQ(get_work_path(false), deep);
    EXPECT_EQ(get_work_path(true), deep + "/");
}

TEST_F(FilesInDir, WorkPathIsEmptyWhenTheDirectoryIsGone) {
    const std::string gone = at("gone");
    ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
    ASSERT_EQ(chdir(gone.c_str()), 0);
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    EXPECT_EQ(get_work_path(false), "");
    // Adding the slash to an empty path would give "/", and files meant for the working directory
    // would then be looked up in the root.
    EXPECT_EQ(get_work_path(true), "");
    EXPECT_EQ(get_config_path(), "");
}

TEST_F(FilesInDir, Queries) {
    put_file(at("f.txt"), "hello");
    ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
    struct Case {
        std::string path;
        bool file, path_ok, dir;
        int64_t size;
    };
    const std::vector<Case> cases = {
        {at("f.txt"), true, true, false, 5},
        {at("d"), true, true, true, -2},  // size of a directory is not checked
        {at("d/"), true, true, true, -2},
        {"/", true, true, true, -2},
        {at("missing"), false, false, false, -1},
        {"", false, false, false, -1},
    };
    for (const auto& c : cases) {
        // True for directories too, so this only tells whether something exists; is_directory is
        // needed to tell the kinds apart.
        EXPECT_EQ(exists_file(c.path), c.file) << c.path;
        EXPECT_EQ(exists_path(c.path), c.path_ok) << c.path;
        EXPECT_EQ(is_directory(c.path), c.dir) << c.path;
        // -1 is a real result, the one for a missing file, so the marker for "do not check" has to
        // be another value.
        if (c.size != -2) {
            EXPECT_EQ(get_file_size(c.path), c.size) << c.path;
        }
    }

    // the example date of HTTP/1.1
    struct timeval tv[2] = {{784111777, 0}, {784111777, 0}};
    ASSERT_EQ(utimes(at("f.txt").c_str(), tv), 0);
    EXPECT_EQ(get_file_modifytime(at("f.txt")), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(get_file_mdftime(at("f.txt")), 784111777);
    EXPECT_EQ(get_file_modifytime(at("missing")), "");
    // Zero is also the time stamp of a file dated to the epoch, so it is not a distinct error
    // value.
    EXPECT_EQ(get_file_mdftime(at("missing")), 0);
}

TEST_F(FilesInDir, WholeFileReadsAndWrites) {
    // The explicit length is needed because construction from a plain literal would stop at the
    // zero byte after "a".
    const std::string bin("a\0b\xff", 4);
    EXPECT_EQ(write_file_bin(at("b.bin"), bin.data(), bin.size()), 0);
    EXPECT_EQ(read_file_data(at("b.bin")), bin);
    EXPECT_EQ(append_file_bin(at("b.bin"), "xy", 2), 0);
    EXPECT_EQ(read_file_data(at("b.bin")), bin + "xy");
    // Appending creates the file when it does not exist.
    EXPECT_EQ(append_file_bin(at("new.bin"), "z", 1), 0);
    EXPECT_EQ(read_file_data(at("new.bin")), "z");

    // 24593 bytes: a reader working in blocks of 8192 needs three full ones and a short last one
    // of 17.
    const std::string big = random_bytes(3 * 8192 + 17, 3);
    EXPECT_EQ(write_file_data(at("big"), big), 0);
    EXPECT_EQ(read_file_data(at("big")), big);
    // Writing nothing still truncates, so the old 24593 bytes must be gone.
    EXPECT_EQ(write_file_data(at("big"), ""), 0);
    EXPECT_EQ(get_file_size(at("big")), 0);

    EXPECT_EQ(read_file_data(at("missing")), "");
    EXPECT_EQ(write_file_data(at("no/such/dir/f"), "x"), -1);
    // a full disk only shows when the buffer is flushed
    EXPECT_EQ(write_file_data("/dev/full", "x"), -1);
    EXPECT_EQ(write_file_bin("/dev/full", "x", 1), -1);
    // A directory can be opened for reading but not read. The result is the same empty string as
    // for an empty file, so the message on standard output is what reveals the failure.
    testing::internal::CaptureStdout();
    EXPECT_EQ(read_file_data(dir_.path()), "");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("read file( " + dir_.path() + " ) failed( "),
              std::string::npos);
}

TEST_F(FilesInDir, SeekWrite) {
    put_file(at("s"), "0123456789");
    // This mode keeps the contents and allows writes at any position. "w" would truncate first,
    // and "a" would put every write at the end regardless of the seek.
    FILE* f = fopen(at("s").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(seek_write_file(3, "ab", 2, f), 0);
    EXPECT_EQ(seek_write_file(12, "z", 1, f), 0);  // past the end: the gap is zero-filled
    EXPECT_EQ(seek_write_file(0, "x", 0, f), -2);
    // One more than LONG_MAX does not fit the signed offset of fseek, so it must be refused and
    // not wrap to a negative position.
    EXPECT_EQ(seek_write_file(static_cast<unsigned long>(LONG_MAX) + 1, "x", 1, f), -1);
    fclose(f);
    // "ab" replaced bytes 3 and 4, bytes 10 and 11 are the gap, and "z" sits at 12, which makes 13
    // bytes. The refused calls left no trace.
    EXPECT_EQ(get_file(at("s")), std::string("012ab56789\0\0z", 13));
    EXPECT_EQ(seek_write_file(0, "x", 1, nullptr), -1);
}

TEST_F(FilesInDir, DebugFilesInTheWorkingDirectory) {
    const std::string text(2000, 'q');
    EXPECT_EQ(write_log_file("%s", text.c_str()), 0);
    // A single entry is cut to 1019 characters, here from 2000, and no line end is added. The next
    // call appends directly behind it.
    EXPECT_EQ(get_file(at("test.log")), std::string(1019, 'q'));
    EXPECT_EQ(write_log_file("n=%d", 5), 0);
    EXPECT_EQ(get_file(at("test.log")), std::string(1019, 'q') + "n=5");
    // The length is passed because the data begins with zero bytes; a plain literal would give an
    // empty string.
    EXPECT_EQ(write_h264_file(std::string("\0\0\0\1", 4)), 0);
    EXPECT_EQ(write_h264_file("e"), 0);
    EXPECT_EQ(get_file(at("test.h264")), std::string("\0\0\0\1e", 5));
}

TEST_F(FilesInDir, CopySizesAroundTheChunk) {
    // One below, at and one above 4196, and twice that, to catch a last chunk that is lost, empty
    // or written twice.
    const size_t sizes[] = {0, 1, 4195, 4196, 4197, 2 * 4196, 100000};
    for (size_t n : sizes) {
        const std::string data = random_bytes(n, unsigned(n));
        put_file(at("src"), data);
        // These 44 bytes are longer than the sources of 0 and 1 bytes, so an old tail would show
        // if the destination were overwritten without being shortened.
        put_file(at("dst"), "old content that is longer than some sources");
        ASSERT_TRUE(copy_file(at("src"), at("dst"))) << n;
        EXPECT_EQ(get_file(at("dst")), data) << n;
    }
    EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"dst", "src"}));  // no temporaries left
}

TEST_F(FilesInDir, FailedCopyLeavesTheDestination) {
    put_file(at("dst"), "keep me");
    ASSERT_EQ(mkdir(at("srcdir").c_str(), 0755), 0);
    EXPECT_FALSE(copy_file(at("missing"), at("dst")));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(copy_file(at("srcdir"), at("dst")));  // opens, every read fails
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("copy src file( " + at("srcdir") + " ) failed( "), std::string::npos) << log;
    EXPECT_EQ(get_file(at("dst")), "keep me");
    EXPECT_FALSE(copy_file(at("dst"), at("no/such/dir/x")));
    // Neither the failed reads nor the unusable destination left a partial or temporary file
    // behind.
    EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"dst", "srcdir"}));

    // a copy onto itself keeps the data
    put_file(at("self"), "same file");
    // Truncating the destination before reading would empty the source here, as both are one file.
    EXPECT_TRUE(copy_file(at("self"), at("self")));
    EXPECT_EQ(get_file(at("self")), "same file");
}

TEST_F(FilesInDir, DeleteReportsTheRealResult) {
    put_file(at("f"), "x");
    EXPECT_TRUE(delete_file(at("f")));
    // The second call finds nothing to remove and has to say so; the pairs below check the same
    // for the other functions.
    EXPECT_FALSE(delete_file(at("f")));
    put_file(at("g"), "x");
    EXPECT_TRUE(delete_ansi_file(at("g")));
    EXPECT_FALSE(delete_ansi_file(at("g")));
    put_file(at("h"), "x");
    EXPECT_TRUE(delete_path(at("h")));
    EXPECT_FALSE(delete_path(at("h")));

    ASSERT_TRUE(create_directory(at("tree/a/b")));
    put_file(at("tree/a/b/f"), "x");
    put_file(at("tree/top"), "x");
    // delete_path takes a single file as well as a whole tree with nested directories.
    EXPECT_TRUE(delete_path(at("tree")));
    EXPECT_FALSE(present(at("tree")));
}

TEST_F(FilesInDir, DeletingALinkNeverTouchesItsTarget) {
    ASSERT_TRUE(create_directory(at("target")));
    put_file(at("target/precious"), "x");
    ASSERT_TRUE(create_directory(at("tree")));
    ASSERT_EQ(symlink(at("target").c_str(), at("tree/link").c_str()), 0);
    // One link is passed to the call directly and the other is met while walking a tree; the two
    // cases end differently below.
    ASSERT_EQ(symlink(at("target").c_str(), at("toplink").c_str()), 0);

    // Removes the link alone. The check that follows needs lstat, because stat would look at the
    // target instead.
    EXPECT_TRUE(delete_path(at("toplink")));
    EXPECT_FALSE(present(at("toplink")));
    // a link inside a tree is not a file or directory: the tree stays
    EXPECT_FALSE(delete_directory(at("tree")));
    EXPECT_TRUE(present(at("tree/link")));
    EXPECT_EQ(get_file(at("target/precious")), "x");
}

TEST_F(FilesInDir, DeleteDirectoryByWholeExtension) {
    ASSERT_TRUE(create_directory(at("seg/sub")));
    // "d.t" and "e.m3" are beginnings of listed extensions, and "f.tsx" begins with one. Matching
    // by substring in either direction would delete them by mistake.
    for (const char* f : {"a.ts", "b.m3u8", "README", "c.mp4", "d.t", "e.m3", "f.tsx", "sub/inner.ts"})
        put_file(at(std::string("seg/") + f), "x");
    // Called this way, it removes matching files directly in the directory. The subdirectory
    // stays, and so does inner.ts in it although its extension is listed.
    EXPECT_TRUE(delete_directory(at("seg"), ".ts,.m3u8", true));
    EXPECT_EQ(entries(at("seg")), (std::vector<std::string>{"README", "c.mp4", "d.t", "e.m3", "f.tsx", "sub"}));
    EXPECT_EQ(entries(at("seg/sub")), (std::vector<std::string>{"inner.ts"}));

    // An empty list matches every file, README without an extension included, but subdirectories
    // still stay.
    EXPECT_TRUE(delete_directory(at("seg"), "", true));
    EXPECT_EQ(entries(at("seg")), (std::vector<std::string>{"sub"}));

    // Without the further arguments the directory goes with all its contents; a second call on the
    // missing directory fails.
    EXPECT_TRUE(delete_directory(at("seg")));
    EXPECT_FALSE(present(at("seg")));
    EXPECT_FALSE(delete_directory(at("seg")));
}

TEST_F(FilesInDir, CreateDirectory) {
    struct Case {
        std::string path;
        bool ok;
    };
    put_file(at("plain"), "x");
    // The order matters: "rel/a/b/" runs when "rel/a/b" already exists, so it also checks that an
    // existing directory counts as success, as "/" does.
    const std::vector<Case> cases = {
        {"", false},
        {"rel/a/b", true},  // relative to the working directory
        {"rel/a/b/", true},
        {at("abs/x/y"), true},
        {at("abs//x///z"), true},
        {at("plain"), false},  // a file is in the way
        {at("plain/sub"), false},
        {"/", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(create_directory(c.path), c.ok) << c.path;
        if (c.ok) {
            EXPECT_TRUE(is_dir(c.path)) << c.path;
        }
    }
    EXPECT_TRUE(is_dir(at("rel/a")));

    // too long: refused, and no shorter directory made instead
    std::string longer = "long/";
    while (longer.size() <= PATH_MAX) longer += "d/";
    // Each component is a single letter, so only the total length can be the reason for refusal.
    // The check below shows that not even the first level was created.
    EXPECT_FALSE(create_directory(longer));
    EXPECT_FALSE(present(at("long")));
}

TEST_F(FilesInDir, CreateDirectoryThroughAnUnreadableParent) {
    // search and write, no read: the access test fails, mkdir says it exists
    ASSERT_EQ(mkdir(at("locked").c_str(), 0755), 0);
    ASSERT_EQ(chmod(at("locked").c_str(), 0333), 0);
    const std::string inner = at("locked/inner/deeper");
    if (geteuid() != 0) {
        EXPECT_TRUE(create_directory(inner));
    } else {
        // root reads everything, so try it as an unprivileged user
        ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
        // Dropping root cannot be undone, so a child process does it and the test process keeps
        // its rights for the cleanup.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The group goes first, because after setuid the process may no longer change it. Exit
            // code 2 means the switch failed, and 3 that the directory is readable after all and
            // the case would prove nothing.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
            if (access(at("locked").c_str(), R_OK) == 0) _exit(3);
            // _exit skips the destructors and the flushing of stdio buffers, so the child neither
            // tears down the parent's fixture nor prints its pending output twice.
            _exit(create_directory(inner) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    EXPECT_TRUE(is_dir(inner));
}

TEST_F(FilesInDir, UniqueFileNameCreatesWhatItReturns) {
    // A free name is returned as it is, and an empty file is created under it, which reserves the
    // name for the caller.
    EXPECT_EQ(unique_file_name(at("x.mp4")), at("x.mp4"));
    EXPECT_TRUE(present(at("x.mp4")));
    EXPECT_EQ(get_file_size(at("x.mp4")), 0);
    put_file(at("x(1).mp4"), "x");
    // "x.mp4" exists from the first call and "x(1).mp4" was just put there, so 2 is the first free
    // number. This call creates that file, which is why the next one gets 3.
    EXPECT_EQ(unique_file_name(at("x.mp4")), at("x(2).mp4"));
    EXPECT_EQ(unique_file_name(at("x.mp4")), at("x(3).mp4"));
    put_file(at("noext"), "x");
    EXPECT_EQ(unique_file_name(at("noext")), at("noext(1)"));
    // The dot in the directory name must not be taken for the start of an extension, or the number
    // would land in the directory part.
    ASSERT_TRUE(create_directory(at("a.d")));
    put_file(at("a.d/file"), "x");
    EXPECT_EQ(unique_file_name(at("a.d/file")), at("a.d/file(1)"));
    EXPECT_EQ(get_file(at("x(1).mp4")), "x");  // existing files untouched
    // A name that cannot be created ends in an empty string, not in an endless search for a free
    // number.
    EXPECT_EQ(unique_file_name(at("no/such/dir/f.flv")), "");
}

TEST(UploadTemps, NamesStayWithinTheLimitAndAreKnownAgain) {
    struct Case {
        std::string name;
        // The leading dot takes 1 byte and ".upload-XXXXXX" takes 14, which leaves 240 of the 255
        // bytes allowed for a file name.
        size_t kept;  // bytes of the name in the temporary one
    } cases[] = {
        {"a.bin", 5},
        {std::string(240, 'n'), 240},
        {std::string(255, 'n'), 240},
        // not cut inside a character: the 80th of these would cross the limit
        {"a" + [] {
             std::string s;
             for (int i = 0; i < 80; ++i) s += "\xE7\xAC\x94";
             return s;
         }(),
         1 + 79 * 3},
    };
    for (const auto& c : cases) {
        const std::string t = upload_temp_template("d/", c.name);
        const std::string last = t.substr(2);
        EXPECT_LE(last.size(), 255u) << c.name.size();
        EXPECT_EQ(last, "." + c.name.substr(0, c.kept) + ".upload-XXXXXX") << c.name.size();
        // Puts six letters and digits in place of the X characters, as mkstemp would, and expects
        // the name to be recognised.
        EXPECT_TRUE(is_upload_temp("d/" + last.substr(0, last.size() - 6) + "Ab3dE9"));
    }
    // Each name misses the pattern in its own way: no marker at all, no suffix, three characters,
    // no leading dot, a character that is neither letter nor digit, and seven characters.
    for (const char* n : {"a.bin", ".a.upload-", ".a.upload-abc", "a.upload-abcdef", ".a.upload-abc$ef", ".a.upload-abcdefg"})
        EXPECT_FALSE(is_upload_temp(n)) << n;
    EXPECT_TRUE(is_upload_temp("x/y/.a.bin.upload-YY7q4D"));
}

TEST_F(FilesInDir, LeftoverUploadsAreSweptAndFinishedOnesTakeFreeNames) {
    ASSERT_TRUE(create_directory(at("ims/repo/sub")));
    ASSERT_TRUE(create_directory(at("elsewhere")));
    put_file(at("ims/repo/.k9.bin.upload-YY7q4D"), "half");
    put_file(at("ims/repo/sub/.x.upload-abcdef"), "half");
    put_file(at("ims/repo/keep.bin"), "whole");
    put_file(at("elsewhere/.y.upload-abcdef"), "not below");
    ASSERT_EQ(symlink(at("elsewhere").c_str(), at("ims/repo/link").c_str()), 0);
    // Counts the files removed: one in repo and one in its subdirectory. The link is not followed,
    // so the matching file in elsewhere survives.
    EXPECT_EQ(remove_upload_temps(at("ims")), 2);
    EXPECT_EQ(entries(at("ims/repo")), (std::vector<std::string>{"keep.bin", "link", "sub"}));
    EXPECT_TRUE(entries(at("ims/repo/sub")).empty());
    EXPECT_TRUE(present(at("elsewhere/.y.upload-abcdef")));

    put_file(at("t1"), "one");
    put_file(at("t2"), "two");
    // A taken name gets a number and the existing file keeps its contents; the free name below is
    // used unchanged.
    EXPECT_EQ(rename_to_unique_name(at("t1"), at("ims/repo/keep.bin")), at("ims/repo/keep(1).bin"));
    EXPECT_EQ(get_file(at("ims/repo/keep.bin")), "whole");
    EXPECT_EQ(rename_to_unique_name(at("t2"), at("ims/repo/new.bin")), at("ims/repo/new.bin"));
    EXPECT_FALSE(present(at("t1")));
    EXPECT_EQ(rename_to_unique_name(at("t3"), at("no/such/x")), "");

    ASSERT_EQ(chmod(at("ims/repo/keep.bin").c_str(), 0640), 0);
    // An existing file passes on its own permissions, here the 0640 set just before.
    EXPECT_EQ(upload_file_mode(at("ims/repo/keep.bin")), 0640);
    const mode_t old = umask(027);
    // For a file that does not exist the umask decides: 0666 without the bits of 027 is 0640.
    EXPECT_EQ(upload_file_mode(at("ims/repo/none.bin")), 0640);
    // The umask is shared by the whole process, so it is put back for later tests.
    umask(old);
}

TEST_F(FilesInDir, UniqueFileNameNeverHandsOutOneNameTwice) {
    constexpr int kThreads = 8, kEach = 25;
    std::mutex lock;
    std::vector<std::string> names;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                // Called outside the lock so that the threads really compete for names; the lock
                // only protects the vector. Checking for a file first and creating it in a second
                // step would let two threads take the same name.
                std::string n = unique_file_name(at("upload.jpg"));
                std::lock_guard<std::mutex> g(lock);
                names.push_back(std::move(n));
            }
        });
    for (auto& t : threads) t.join();
    const std::set<std::string> distinct(names.begin(), names.end());
    // The set merges duplicates, so all 200 names must differ to reach this size. An empty string
    // would be a failed call, and the count on disk confirms one file for each name.
    EXPECT_EQ(distinct.size(), size_t(kThreads * kEach));
    EXPECT_EQ(distinct.count(""), 0u);
    EXPECT_EQ(entries(dir_.path()).size(), size_t(kThreads * kEach));
}

TEST_F(FilesInDir, Listings) {
    ASSERT_TRUE(create_directory(at("l/d1")));
    ASSERT_TRUE(create_directory(at("l/dx2")));
    for (const char* f : {"a.tmp", "b.txt", "c.tmp.log", "dx.flv"}) put_file(at(std::string("l/") + f), "12345");
    ASSERT_EQ(symlink(at("l/d1").c_str(), at("l/dlink").c_str()), 0);
    ASSERT_EQ(symlink(at("l/b.txt").c_str(), at("l/flink").c_str()), 0);
    // Links are listed by the kind of their target: dlink among the directories, flink among the
    // files, and this one, without a target, in neither list.
    ASSERT_EQ(symlink(at("l/nowhere").c_str(), at("l/broken").c_str()), 0);

    auto dirs = [&](const char* pattern) {
        std::deque<std::string> names;
        EXPECT_EQ(recursion_dir(at("l").c_str(), pattern, names), 0);
        std::vector<std::string> v(names.begin(), names.end());
        std::sort(v.begin(), v.end());
        return v;
    };
    auto files = [&](bool exclude, const char* pattern) {
        std::deque<_tagFileInfo> infos;
        EXPECT_EQ(recursion_file(at("l").c_str(), exclude, pattern, infos), 0);
        std::vector<std::string> v;
        for (const auto& i : infos) v.push_back(i.name);
        std::sort(v.begin(), v.end());
        return v;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(dirs(nullptr), (V{"d1", "dlink", "dx2"}));
    EXPECT_EQ(dirs("x"), (V{"dx2"}));
    EXPECT_EQ(files(false, nullptr), (V{"a.tmp", "b.txt", "c.tmp.log", "dx.flv", "flink"}));
    // Without a pattern the exclude flag has no effect, so the list is the same as above.
    EXPECT_EQ(files(true, nullptr), (V{"a.tmp", "b.txt", "c.tmp.log", "dx.flv", "flink"}));
    // The pattern matches anywhere in the name, not just at the end, so "c.tmp.log" is left out
    // here and included in the next check.
    EXPECT_EQ(files(true, ".tmp"), (V{"b.txt", "dx.flv", "flink"}));
    EXPECT_EQ(files(false, ".tmp"), (V{"a.tmp", "c.tmp.log"}));

    std::deque<_tagFileInfo> infos;
    ASSERT_EQ(recursion_file(at("l").c_str(), false, "b.txt", infos), 0);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].size, 5u);
    CSysTime now;
    now.Now();
    // status-change time is just now, as a day number
    EXPECT_LT(std::fabs(infos[0].time - now.GetFloat()), 1.0 / 24);

    std::deque<std::string> names;
    // The codes separate a null path (-1), a missing one (-2) and one that is not a directory
    // (-3).
    EXPECT_EQ(recursion_dir(nullptr, nullptr, names), -1);
    EXPECT_EQ(recursion_dir(at("missing").c_str(), nullptr, names), -2);
    EXPECT_EQ(recursion_dir(at("l/b.txt").c_str(), nullptr, names), -3);
    EXPECT_EQ(recursion_file(nullptr, false, nullptr, infos), -1);
    EXPECT_EQ(recursion_file(at("missing").c_str(), false, nullptr, infos), -2);
    EXPECT_EQ(recursion_file(at("l/b.txt").c_str(), false, nullptr, infos), -3);
    EXPECT_TRUE(names.empty());
}
