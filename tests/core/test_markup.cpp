/*
 * Checks CMarkup, an XML document with a cursor that finds, enters and leaves elements and reads,
 * changes, loads and saves them. Most calls act on the current element and many move it, so the
 * order of statements inside a test matters. Edits are judged by comparing GetDoc() with exact
 * text or by parsing it again in a second object, which also shows that escaping survives. Tests
 * that need files work in a temporary directory removed at the end of the test.
 */
#include "core/markup.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

namespace {

// Owns a new directory and removes it with its contents at the end of the scope. If it cannot be
// created, path() stays empty; tests check that first, and the destructor then removes nothing.
class TempDir {
public:
    TempDir() {
#ifdef _WIN32
        std::error_code ec;
        const auto base = std::filesystem::temp_directory_path(ec);
        std::random_device rd;
        // create_directory gives false without an error when the name is already taken, so the
        // loop draws another number; a real error ends it, as do 100 tries.
        for (int tries = 0; !ec && tries < 100 && m_path.empty(); ++tries) {
            const auto p = base / ("lumen_markup_" + std::to_string(rd()));
            if (std::filesystem::create_directory(p, ec)) m_path = p.string();
        }
#else
        // mkdtemp replaces the X characters in place, so this has to be a writable array.
        char tmpl[] = "/tmp/lumen_markup_XXXXXX";
        const char* p = ::mkdtemp(tmpl);
        if (p) m_path = p;
#endif
    }
    ~TempDir() {
        // With an error_code a failed removal is ignored instead of throwing, which in a
        // destructor would end the program.
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

void write_file(const std::string& path, const std::string& text) {
    // The unnamed stream is closed at the end of the statement, so the file is complete when the
    // function returns. Binary mode keeps "\n" as it is on Windows.
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A set, because the order in which a directory is listed is not defined. Comparing the whole set
// also reveals a file left behind.
std::set<std::string> list_dir(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

}  // namespace

// Walks one document step by step; each expectation depends on where the calls before it left the
// cursor.
TEST(Markup, FindIntoOutResetCursor) {
    CMarkup x;
    ASSERT_TRUE(x.SetDoc("<?xml version=\"1.0\"?><!-- c --><r><a>1</a><b/><a>2</a><c><a>in</a></c></r>"));
    EXPECT_FALSE(x.IntoElem()) << "no current element yet";
    ASSERT_TRUE(x.FindElem("r"));
    EXPECT_FALSE(x.FindElem("r")) << "one root only";
    // The failed second search left r as the current element, so its name can still be read and
    // IntoElem below enters it.
    EXPECT_EQ(x.GetTagName(), "r");
    ASSERT_TRUE(x.IntoElem());
    ASSERT_TRUE(x.FindElem("a"));
    EXPECT_EQ(x.GetData(), "1");
    ASSERT_TRUE(x.FindElem("a"));
    EXPECT_EQ(x.GetData(), "2");
    EXPECT_FALSE(x.FindElem("a")) << "the nested a is not a child of r";
    EXPECT_EQ(x.GetData(), "2") << "a failed find keeps the position";
    EXPECT_FALSE(x.FindElem("b")) << "b lies before the position";
    // The reset stays on the level of r's children and goes before the first of them, so b, which
    // lay behind the cursor, can be found again.
    x.ResetMainPos();
    ASSERT_TRUE(x.FindElem("b"));
    // The search goes on from b, so the next element is the second a and not the first.
    ASSERT_TRUE(x.FindElem()) << "empty name finds the next element of any name";
    EXPECT_EQ(x.GetTagName(), "a");
    ASSERT_TRUE(x.FindElem("c"));
    ASSERT_TRUE(x.IntoElem());
    ASSERT_TRUE(x.FindElem("a"));
    EXPECT_EQ(x.GetData(), "in");
    ASSERT_TRUE(x.OutOfElem());
    // Leaving makes the parent c the current element again, not the child that was current before.
    // The search for a below then looks behind c on its level, where nothing follows.
    EXPECT_EQ(x.GetTagName(), "c");
    EXPECT_FALSE(x.FindElem("a"));
    ASSERT_TRUE(x.OutOfElem());
    EXPECT_EQ(x.GetTagName(), "r");
    EXPECT_FALSE(x.OutOfElem()) << "already at the top";
    // On the top level the same reset makes the root findable once more.
    x.ResetMainPos();
    ASSERT_TRUE(x.FindElem("r"));
}

TEST(Markup, DataAndAttributes) {
    // Text in CDATA is taken literally, so "&amp;" stays five characters there, while it is
    // decoded elsewhere. Text on both sides of a comment or child is joined, and the child's own
    // text is left out: "x<b>inner</b>y" gives "xy".
    struct Case {
        const char* doc;
        const char* data;
    } cases[] = {
        {"<a>&lt;&amp;&gt;&quot;&apos;&#65;&#x42;</a>", "<&>\"'AB"},
        {"<a>  x  </a>", "  x  "},
        {"<a>   </a>", "   "},
        {"<a>\n\t</a>", "\n\t"},
        {"<a></a>", ""},
        {"<a/>", ""},
        {"<a><![CDATA[<x>&amp;]]></a>", "<x>&amp;"},
        {"<a>x<!-- note -->y</a>", "xy"},
        {"<a>x<b>inner</b>y</a>", "xy"},
        {"<a>caf\xc3\xa9</a>", "caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        CMarkup x;
        ASSERT_TRUE(x.SetDoc(c.doc)) << c.doc;
        ASSERT_TRUE(x.FindElem("a")) << c.doc;
        EXPECT_EQ(x.GetData(), c.data) << c.doc;
    }

    CMarkup x;
    ASSERT_TRUE(x.SetDoc("<a k=\"v\" e=\"&lt;&amp;&quot;\" z=\"\"/>"));
    EXPECT_EQ(x.GetAttrib("k"), "") << "no current element yet";
    ASSERT_TRUE(x.FindElem("a"));
    EXPECT_EQ(x.GetAttrib("k"), "v");
    EXPECT_EQ(x.GetAttrib("e"), "<&\"");
    EXPECT_EQ(x.GetAttrib("z"), "");
    // A missing attribute and an empty one both give "", so the result cannot tell them apart.
    EXPECT_EQ(x.GetAttrib("missing"), "");
    EXPECT_EQ(x.GetAttrib("K"), "") << "names are case-sensitive";
}

TEST(Markup, LoadTellsMissingUnreadableMalformed) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // A directory is there but cannot be read as a file, which must give kUnreadable and not
    // kMissing.
    std::filesystem::create_directory(dir.file("adir"));
    struct Case {
        const char* name;
        const char* content;  // null: do not create
        CMarkup::LoadStatus status;
    } cases[] = {
        {"missing.xml", nullptr, CMarkup::kMissing},
        {"adir", nullptr, CMarkup::kUnreadable},
        {"empty.xml", "", CMarkup::kMalformed},
        {"blank.xml", " \n\t", CMarkup::kMalformed},
        {"comment.xml", "<!-- only -->", CMarkup::kMalformed},
        {"unclosed.xml", "<config><rtmp><port>1</port></rtmp>", CMarkup::kMalformed},
        {"mismatch.xml", "<config><a></b></config>", CMarkup::kMalformed},
        {"badattr.xml", "<config a=1/>", CMarkup::kMalformed},
        {"tworoots.xml", "<config/><config/>", CMarkup::kMalformed},
        {"layout.xml", "<?xml version=\"1.0\"?>\n<!-- c -->\n<config/>\n\n", CMarkup::kLoaded},
        {"good.xml", "<config><a>1</a></config>", CMarkup::kLoaded},
        {"bom.xml", "\xef\xbb\xbf<config/>", CMarkup::kLoaded},
    };
    // Four answers have to agree for a case: Load and IsWellFormed are true just for kLoaded, and
    // an error text is present just for kMalformed. A missing or unreadable file therefore has to
    // be told by its status, as its error text is empty.
    for (const auto& c : cases) {
        if (c.content) write_file(dir.file(c.name), c.content);
        CMarkup x;
        bool ok = x.Load(dir.file(c.name));
        EXPECT_EQ(ok, c.status == CMarkup::kLoaded) << c.name;
        EXPECT_EQ(x.GetStatus(), c.status) << c.name;
        EXPECT_EQ(x.IsWellFormed(), ok) << c.name;
        EXPECT_EQ(x.GetError().empty(), c.status != CMarkup::kMalformed) << c.name;
        if (!ok) {
            EXPECT_FALSE(x.FindElem()) << c.name << ": a failed load leaves an empty document";
        }
    }
    // a failed load replaces an earlier good document
    CMarkup x;
    ASSERT_TRUE(x.Load(dir.file("good.xml")));
    EXPECT_FALSE(x.Load(dir.file("unclosed.xml")));
    EXPECT_FALSE(x.FindElem("config"));
    // Text given directly reports through the same status as a file: b is still open when a
    // closes, so it is malformed.
    EXPECT_FALSE(x.SetDoc("<a><b></a>"));
    EXPECT_EQ(x.GetStatus(), CMarkup::kMalformed);
    EXPECT_FALSE(x.IsWellFormed());
}

TEST(Markup, BuildInsertRemove) {
    CMarkup x;
    // Empty text is accepted here as a document to build on, whereas loading an empty file counts
    // as malformed.
    ASSERT_TRUE(x.SetDoc(""));
    EXPECT_EQ(x.GetDoc(), "");
    ASSERT_TRUE(x.AddElem("config"));
    EXPECT_FALSE(x.AddElem("second")) << "a document has one root";
    ASSERT_TRUE(x.IntoElem());
    // AddElem inserts after the current element and moves to the new one, so c lands behind a
    // without another search.
    ASSERT_TRUE(x.AddElem("a", "1"));
    ASSERT_TRUE(x.AddElem("c", "3"));
    x.ResetMainPos();
    // With the position before the first child, the new element goes to the front: a, c becomes
    // first, a, c. Adding b after a then gives first, a, b, c.
    ASSERT_TRUE(x.AddElem("first"));
    ASSERT_TRUE(x.FindElem("a"));
    ASSERT_TRUE(x.AddElem("b", "<2&>"));
    ASSERT_TRUE(x.SetAttrib("k", "v\"<"));
    // Setting the same name again replaces the value; the second document below must read "w".
    ASSERT_TRUE(x.SetAttrib("k", "w"));
    for (const char* bad : {"", "1a", "a b", "a<", "-x"}) {
        EXPECT_FALSE(x.AddElem(bad)) << bad;
        EXPECT_FALSE(x.AddChildElem(bad)) << bad;
        EXPECT_FALSE(x.SetAttrib(bad, "v")) << bad;
    }
    EXPECT_EQ(x.GetTagName(), "b") << "failed adds keep the position";
    ASSERT_TRUE(x.AddChildElem("kid", "k"));
    EXPECT_EQ(x.GetTagName(), "b") << "a child add keeps the position";
    EXPECT_FALSE(x.SetData("x")) << "b has a child element now";
    ASSERT_TRUE(x.OutOfElem());

    // Reading the result into a second object checks the written text itself: "<2&>" has to be
    // escaped on the way out and decoded on the way in.
    CMarkup y;
    ASSERT_TRUE(y.SetDoc(x.GetDoc())) << x.GetDoc();
    ASSERT_TRUE(y.FindElem("config"));
    ASSERT_TRUE(y.IntoElem());
    std::string order;
    while (y.FindElem()) order += y.GetTagName() + ",";
    EXPECT_EQ(order, "first,a,b,c,");
    y.ResetMainPos();
    ASSERT_TRUE(y.FindElem("b"));
    EXPECT_EQ(y.GetAttrib("k"), "w");
    // b holds both text and the child kid; its data is its own text, without the "k" inside the
    // child.
    EXPECT_EQ(y.GetData(), "<2&>");
    ASSERT_TRUE(y.IntoElem());
    ASSERT_TRUE(y.FindElem("kid"));
    EXPECT_EQ(y.GetData(), "k");
    ASSERT_TRUE(y.OutOfElem());

    // removal moves back to the previous element
    ASSERT_TRUE(y.RemoveElem());
    EXPECT_EQ(y.GetTagName(), "a");
    ASSERT_TRUE(y.SetData(" new  "));
    EXPECT_EQ(y.GetData(), " new  ");
    y.ResetMainPos();
    ASSERT_TRUE(y.FindElem("first"));
    ASSERT_TRUE(y.RemoveElem());
    // There is no element before "first", so the cursor ends up before the children with nothing
    // current. That is why the next RemoveElem fails and FindElem gives a.
    EXPECT_EQ(y.GetTagName(), "") << "before the first child again";
    EXPECT_FALSE(y.RemoveElem());
    ASSERT_TRUE(y.FindElem());
    EXPECT_EQ(y.GetTagName(), "a");
    ASSERT_TRUE(y.FindElem());
    EXPECT_EQ(y.GetTagName(), "c");
    EXPECT_FALSE(y.FindElem());
}

TEST(Markup, SaveReplacesThroughTemporaryFile) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.file("config.xml");
    write_file(path, "<config>\n  <keep>  spaced  </keep>\n  <old>1</old>\n</config>\n");
    // 0640 differs from the 0644 a new file gets further down, so the later check can tell a kept
    // mode from a default one.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

    CMarkup x;
    ASSERT_TRUE(x.Load(path));
    ASSERT_TRUE(x.FindElem("config"));
    ASSERT_TRUE(x.IntoElem());
    ASSERT_TRUE(x.FindElem("old"));
    ASSERT_TRUE(x.AddElem("added", "a&b"));
    ASSERT_TRUE(x.Save(path));

    EXPECT_EQ(list_dir(dir.path()), std::set<std::string>{"config.xml"}) << "no temporary left";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
#ifndef _WIN32  // Windows files have no such modes
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "mode of the replaced file kept";
#endif
    // The file holds exactly what GetDoc() returns, so the other tests of that text also describe
    // saved files.
    EXPECT_EQ(read_file(path), x.GetDoc());

    CMarkup y;
    ASSERT_TRUE(y.Load(path));
    ASSERT_TRUE(y.FindElem("config"));
    ASSERT_TRUE(y.IntoElem());
    ASSERT_TRUE(y.FindElem("keep"));
    EXPECT_EQ(y.GetData(), "  spaced  ") << "leaf whitespace survives a save";
    ASSERT_TRUE(y.FindElem("old"));
    ASSERT_TRUE(y.FindElem("added"));
    EXPECT_EQ(y.GetData(), "a&b");
    EXPECT_EQ(y.GetDoc(), x.GetDoc()) << "layout whitespace does not pile up";

    // failures leave the target as it was and no temporary behind
    const std::string before = read_file(path);
    // The directory stands where a file should go, so replacing the target must fail after its
    // parent has proved usable.
    std::filesystem::create_directory(dir.file("sub"));
    EXPECT_FALSE(x.Save(dir.file("nodir/config.xml")));
    EXPECT_FALSE(x.Save(dir.file("sub"))) << "cannot replace a directory";
    EXPECT_FALSE(x.Save(""));
    // An object with no document has nothing to write and must refuse, or it would blank the
    // existing file.
    CMarkup empty;
    EXPECT_FALSE(empty.Save(path));
    EXPECT_EQ(read_file(path), before);
    // The extra parentheses keep the macro from splitting the argument at the comma in the braces.
    EXPECT_EQ(list_dir(dir.path()), (std::set<std::string>{"config.xml", "sub"}));

    // a new file gets ordinary permissions, not mkstemp's 0600
    ASSERT_TRUE(x.Save(dir.file("fresh.xml")));
    ASSERT_EQ(::stat(dir.file("fresh.xml").c_str(), &st), 0);
#ifndef _WIN32
    EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
}

TEST(Markup, SaveKeepsDeclarationAndComments) {
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!--\n  what the file is for\n-->\n"
        "<config>\n"
        "\t<!-- before a -->\n"
        "\t<a>1</a>\n"
        "\n"
        "\t<s>\n"
        "\t\t<!-- in s, before b -->\n"
        "\t\t<b k=\"v\"/>\n"
        "\t\t<!-- at the end of s:\n\t\t     <c>example</c> -->\n"
        "\t</s>\n"
        "\t<d><!-- only a note --></d>\n"
        "</config>\n";
    // Differs from the input in three places: the blank line after a is gone, b gets a space
    // before its slash, and the comment in d moves to a line of its own. The inside of a comment,
    // its line breaks and tabs included, is copied unchanged.
    const std::string saved =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!--\n  what the file is for\n-->\n"
        "<config>\n"
        "\t<!-- before a -->\n"
        "\t<a>1</a>\n"
        "\t<s>\n"
        "\t\t<!-- in s, before b -->\n"
        "\t\t<b k=\"v\" />\n"
        "\t\t<!-- at the end of s:\n\t\t     <c>example</c> -->\n"
        "\t</s>\n"
        "\t<d>\n"
        "\t\t<!-- only a note -->\n"
        "\t</d>\n"
        "</config>\n";
    CMarkup x;
    ASSERT_TRUE(x.SetDoc(text));
    EXPECT_EQ(x.GetDoc(), saved);
    CMarkup y;
    ASSERT_TRUE(y.SetDoc(x.GetDoc()));
    EXPECT_EQ(y.GetDoc(), saved) << "a second save changes nothing";

    // the cursor passes over comments, and data of an element with a comment
    ASSERT_TRUE(y.FindElem());
    EXPECT_EQ(y.GetTagName(), "config");
    ASSERT_TRUE(y.IntoElem());
    std::string order;
    while (y.FindElem()) order += y.GetTagName() + ",";
    EXPECT_EQ(order, "a,s,d,");
    // The search that ended the loop failed and so kept d current; GetData and SetData here act on
    // d.
    EXPECT_EQ(y.GetData(), "") << "a comment is not data";
    ASSERT_TRUE(y.SetData("x"));
    EXPECT_EQ(y.GetData(), "x");
    y.ResetMainPos();
    ASSERT_TRUE(y.FindElem("a"));
    ASSERT_TRUE(y.SetData("2"));
    const std::string after = y.GetDoc();
    EXPECT_NE(after.find("\t<!-- before a -->\n\t<a>2</a>\n"), std::string::npos) << after;
    // Once d holds text, its comment and the "x" are written on one line, since line breaks and
    // tabs added for layout would be read back as part of the data.
    EXPECT_NE(after.find("<d><!-- only a note -->x</d>"), std::string::npos) << "set data keeps the comment: " << after;
    // rfind with position 0 can match at the very start alone, so this tests that the text begins
    // with the declaration, comment and root.
    EXPECT_EQ(after.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!--\n  what the file is for\n-->\n<config>\n", 0),
              0u) << after;

    CMarkup z;
    ASSERT_TRUE(z.SetDoc(after)) << "text beside a comment is written as it stands";
    ASSERT_TRUE(z.FindElem("config"));
    ASSERT_TRUE(z.IntoElem());
    ASSERT_TRUE(z.FindElem("d"));
    EXPECT_EQ(z.GetData(), "x");
    z.ResetMainPos();
    ASSERT_TRUE(z.FindElem("a"));
    EXPECT_EQ(z.GetData(), "2");
}

// Comments directly before an element go with it when it is removed, and those before its next
// sibling stay.
TEST(Markup, RemovedElementTakesItsComments) {
    const std::string text =
        "<?xml version=\"1.0\"?>\n"
        "<!-- about r -->\n"
        "<r>\n"
        "\t<a/>\n"
        "\t<!-- about t, line 1 -->\n"
        "\t<!-- about t, line 2 -->\n"
        "\t<t>\n"
        "\t\t<!-- inside t -->\n"
        "\t\t<ip>1</ip>\n"
        "\t</t>\n"
        "\t<!-- about u -->\n"
        "\t<u/>\n"
        "</r>\n";
    // After a removal the cursor is on the previous element, so an element added next takes the
    // old place. For t that is behind a and before the comment about u. For a, the first child, it
    // is the front, ahead of the comments about t.
    struct Case {
        const char* remove;
        const char* add;  // null: removal only
        const char* want;
    } cases[] = {
        {"t", nullptr,
         "<r>\n\t<a />\n\t<!-- about u -->\n\t<u />\n</r>\n"},
        {"t", "t",
         "<r>\n\t<a />\n\t<t />\n\t<!-- about u -->\n\t<u />\n</r>\n"},
        {"a", "a",
         "<r>\n\t<a />\n\t<!-- about t, line 1 -->\n\t<!-- about t, line 2 -->\n\t<t>\n\t\t<!-- inside t -->\n"
         "\t\t<ip>1</ip>\n\t</t>\n\t<!-- about u -->\n\t<u />\n</r>\n"},
        {"u", "u",
         "<r>\n\t<a />\n\t<!-- about t, line 1 -->\n\t<!-- about t, line 2 -->\n\t<t>\n\t\t<!-- inside t -->\n"
         "\t\t<ip>1</ip>\n\t</t>\n\t<u />\n</r>\n"},
    };
    for (const auto& c : cases) {
        CMarkup x;
        ASSERT_TRUE(x.SetDoc(text));
        ASSERT_TRUE(x.FindElem("r"));
        ASSERT_TRUE(x.IntoElem());
        ASSERT_TRUE(x.FindElem(c.remove)) << c.remove;
        ASSERT_TRUE(x.RemoveElem()) << c.remove;
        if (c.add) {
            ASSERT_TRUE(x.AddElem(c.add)) << c.add;
        }
        // The declaration and the comment before r are the same in these cases, so the table
        // leaves them out and they are put in front here.
        EXPECT_EQ(x.GetDoc(), std::string("<?xml version=\"1.0\"?>\n<!-- about r -->\n") + c.want)
            << "remove " << c.remove;
    }

    // a new root goes after the declaration, never before it
    CMarkup x;
    ASSERT_TRUE(x.SetDoc(text));
    ASSERT_TRUE(x.FindElem("r"));
    // Removing the root takes "about r" with it and leaves the declaration, so the new root
    // follows that directly.
    ASSERT_TRUE(x.RemoveElem());
    ASSERT_TRUE(x.AddElem("n"));
    EXPECT_EQ(x.GetDoc(), "<?xml version=\"1.0\"?>\n<n />\n");
}
