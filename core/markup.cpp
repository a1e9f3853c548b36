/*
 * Loads, edits and saves XML through pugixml with a two-handle cursor. Load and non-empty SetDoc
 * text go through parse, which ends with either a one-root document or an empty one, and resets
 * the cursor both ways. Callers then move m_parent and m_pos with FindElem, IntoElem and OutOfElem
 * before reading or editing, since the getters and most editors act on m_pos. A null m_parent
 * stands for the document and a null m_pos for the place before the first child, so code that
 * destroys nodes must also renew these handles. Save writes what GetDoc serialises.
 */
#include "core/markup.h"
#include "core/os.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Declaration and comments are kept so a file the API rewrites keeps its
// documentation.
constexpr unsigned kParseFlags =
    pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_declaration | pugi::parse_comments;

// Bytes from 0x80 up pass undecoded, so UTF-8 letters are accepted in names. The unsigned
// parameter matters: as a signed char such bytes would be negative and fail the comparison.
bool is_name_start(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}

// pugixml writes any name it is given; a bad one would make the saved file unreadable.
bool valid_name(const std::string& name) {
    if (name.empty() || !is_name_start(static_cast<unsigned char>(name[0]))) return false;
    // Digits, '-' and '.' are allowed after the first byte: "a1" passes, while "1a" has already
    // failed above.
    for (unsigned char c : name) {
        if (!is_name_start(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
    }
    return true;
}

bool is_text(const pugi::xml_node& n) {
    return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
}

bool is_blank(const char* s) {
    for (; *s; ++s) {
        if (*s != ' ' && *s != '\t' && *s != '\n' && *s != '\r') return false;
    }
    return true;
}

// Nodes the indenting writer puts on lines of their own.
bool is_markup(const pugi::xml_node& n) {
    return n.type() == pugi::node_element || n.type() == pugi::node_comment;
}

// Whitespace kept on load between elements would fight the indentation on
// output; text of leaf elements is left alone.
// Indenting an element that mixes text with child elements or comments would
// add to its text.
bool has_mixed(const pugi::xml_node& node) {
    // Both flags describe this node's direct children. `<a>x<b/></a>` is mixed, `<a><b>x</b></a>`
    // is not; one mixed element at any depth makes the whole answer true.
    bool text = false;
    bool markup = false;
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
        if (is_markup(c)) {
            if (has_mixed(c)) return true;
            markup = true;
        } else if (is_text(c) && !is_blank(c.value())) {
            text = true;
        }
    }
    return text && markup;
}

// Works on the tree behind the handle, so the nodes it removes are really gone; GetDoc therefore
// passes a copy. Whether the node has markup children is settled first, because blank text may
// come before the first of them.
void strip_layout(pugi::xml_node node) {
    bool has_markup = false;
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
        if (is_markup(c)) { has_markup = true; break; }
    }
    for (pugi::xml_node c = node.first_child(); c;) {
        pugi::xml_node next = c.next_sibling();
        if (c.type() == pugi::node_element) {
            // Blank text goes only when it sits beside markup: the space in `<a> </a>` is data and
            // stays, and so does a blank CDATA section.
            strip_layout(c);
        } else if (has_markup && c.type() == pugi::node_pcdata && is_blank(c.value())) {
            node.remove_child(c);
        }
        c = next;
    }
}

bool write_all(int fd, const std::string& data) {
    size_t off = 0;
    // A single write may take less than asked. With 10 bytes and a first write of 4, the next call
    // offers the remaining 6 from offset 4.
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// The cursor handles point into m_doc, so they are cleared together with it. The error text is
// cleared too, so a caller with a reason to report sets it afterwards.
void CMarkup::reset(LoadStatus status) {
    m_doc.reset();
    m_parent = pugi::xml_node();
    m_pos = pugi::xml_node();
    m_status = status;
    m_error.clear();
}

bool CMarkup::parse(const char* data, size_t size) {
    // load_buffer copies the input, so the caller's buffer need not outlive the call. It also
    // discards the previous tree, which leaves the old cursor handles unusable until one of the
    // two exits below resets them.
    pugi::xml_parse_result r = m_doc.load_buffer(data, size, kParseFlags);
    std::string why;
    if (!r) {
        why = std::string(r.description()) + " at offset " + std::to_string(r.offset);
    } else {
        // pugixml accepts several roots; XML does not
        int roots = 0;
        for (pugi::xml_node n = m_doc.first_child(); n; n = n.next_sibling()) {
            if (n.type() == pugi::node_element) ++roots;
        }
        if (roots == 0) why = "no root element";
        if (roots > 1) why = "more than one root element";
    }
    if (!why.empty()) {
        reset(kMalformed);
        m_error = why;
        return false;
    }
    m_parent = pugi::xml_node();
    m_pos = pugi::xml_node();
    m_status = kLoaded;
    m_error.clear();
    return true;
}

bool CMarkup::Load(const std::string& path) {
    try {
        int fd = Ferrolite::os_open_read(path);
        if (fd < 0) {
            // errno is examined before any other call can change it. ENOTDIR counts as missing
            // because a path component that is a plain file means nothing can exist below it.
            reset((errno == ENOENT || errno == ENOTDIR) ? kMissing : kUnreadable);
            return false;
        }
        std::vector<char> buf;
        struct stat st {};
        // On POSIX a directory can be opened for reading, so the type check is what turns it into
        // kUnreadable.
        bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        if (ok) {
            char chunk[65536];
            for (;;) {
                ssize_t n = ::read(fd, chunk, sizeof(chunk));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) { ok = false; break; }
                if (n == 0) break;
                buf.insert(buf.end(), chunk, chunk + n);
            }
        }
        ::close(fd);
        if (!ok) {
            reset(kUnreadable);
            return false;
        }
        // An empty file arrives here with size 0 and fails in parse, unlike empty text given to
        // SetDoc.
        return parse(buf.data(), buf.size());
    } catch (...) {
        reset(kUnreadable);
        return false;
    }
}

bool CMarkup::SetDoc(const std::string& text) {
    try {
        // parse would reject this for want of a root element, so the empty starting document is
        // made directly.
        if (text.empty()) {
            reset(kLoaded);
            return true;
        }
        return parse(text.data(), text.size());
    } catch (...) {
        reset(kMalformed);
        return false;
    }
}

bool CMarkup::IsWellFormed() const {
    return static_cast<bool>(m_doc.document_element());
}

bool CMarkup::FindElem(const std::string& name) {
    pugi::xml_node parent = m_parent ? m_parent : static_cast<pugi::xml_node>(m_doc);
    // The search starts after the current element, so repeated calls walk the matches. Among
    // children a, b, a, looking for "a" finds the first, then the third, then fails and stays
    // there; ResetMainPos starts over.
    pugi::xml_node n = m_pos ? m_pos.next_sibling() : parent.first_child();
    for (; n; n = n.next_sibling()) {
        if (n.type() == pugi::node_element && (name.empty() || name == n.name())) {
            m_pos = n;
            return true;
        }
    }
    return false;
}

void CMarkup::ResetMainPos() {
    m_pos = pugi::xml_node();
}

bool CMarkup::IntoElem() {
    if (!m_pos) return false;
    m_parent = m_pos;
    m_pos = pugi::xml_node();
    return true;
}

bool CMarkup::OutOfElem() {
    if (!m_parent) return false;
    // The position lands on the element just left, so the next FindElem continues with its
    // following sibling.
    m_pos = m_parent;
    pugi::xml_node up = m_parent.parent();
    // The document node is stored as null, because AddElem recognises the top level by an empty
    // m_parent.
    m_parent = (up && up.type() != pugi::node_document) ? up : pugi::xml_node();
    return true;
}

std::string CMarkup::GetTagName() const {
    try {
        return m_pos ? std::string(m_pos.name()) : std::string();
    } catch (...) {
        return std::string();
    }
}

std::string CMarkup::GetData() const {
    try {
        std::string out;
        if (!m_pos) return out;
        // blanks beside a comment only lay it out, as the indenting writer does
        bool commented = false;
        // A first pass is needed since the comment may follow the blank text. In `<a> <!-- c
        // -->5</a>` the leading space is dropped and the result is "5".
        for (pugi::xml_node c = m_pos.first_child(); c; c = c.next_sibling()) {
            if (c.type() == pugi::node_comment) commented = true;
        }
        for (pugi::xml_node c = m_pos.first_child(); c; c = c.next_sibling()) {
            if (!is_text(c)) continue;
            if (commented && c.type() == pugi::node_pcdata && is_blank(c.value())) continue;
            out += c.value();
        }
        return out;
    } catch (...) {
        return std::string();
    }
}

std::string CMarkup::GetAttrib(const std::string& name) const {
    try {
        if (!m_pos) return std::string();
        // A missing attribute yields a null handle whose value is "", so callers can't tell it
        // from an empty one.
        return m_pos.attribute(name.c_str()).value();
    } catch (...) {
        return std::string();
    }
}

bool CMarkup::AddElem(const std::string& name, const std::string& data) {
    if (!valid_name(name)) return false;
    pugi::xml_node parent = m_parent ? m_parent : static_cast<pugi::xml_node>(m_doc);
    if (!m_parent && m_doc.document_element()) return false;
    pugi::xml_node n;
    // Inserting after the position and then moving there keeps successive AddElem calls in
    // document order.
    if (m_pos) {
        n = parent.insert_child_after(pugi::node_element, m_pos);
    } else if (!m_parent && m_doc.first_child().type() == pugi::node_declaration) {
        // nothing may precede the declaration
        n = parent.insert_child_after(pugi::node_element, m_doc.first_child());
    } else {
        n = parent.prepend_child(pugi::node_element);
    }
    if (!n) return false;
    // If the name or text can't be stored, the half-built node is taken out again and the cursor
    // hasn't moved.
    if (!n.set_name(name.c_str()) || (!data.empty() && !n.text().set(data.c_str()))) {
        parent.remove_child(n);
        return false;
    }
    m_pos = n;
    return true;
}

bool CMarkup::AddChildElem(const std::string& name, const std::string& data) {
    if (!m_pos || !valid_name(name)) return false;
    pugi::xml_node n = m_pos.append_child(pugi::node_element);
    if (!n) return false;
    if (!n.set_name(name.c_str()) || (!data.empty() && !n.text().set(data.c_str()))) {
        m_pos.remove_child(n);
        return false;
    }
    return true;
}

bool CMarkup::SetAttrib(const std::string& name, const std::string& value) {
    if (!m_pos || !valid_name(name)) return false;
    // An existing attribute is changed in place and keeps its order among the others.
    pugi::xml_attribute a = m_pos.attribute(name.c_str());
    if (!a) a = m_pos.append_attribute(name.c_str());
    return a && a.set_value(value.c_str());
}

bool CMarkup::SetData(const std::string& data) {
    if (!m_pos) return false;
    // Checked before anything is removed, so a refusal leaves the element untouched.
    for (pugi::xml_node c = m_pos.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element) return false;
    }
    // the element's comments stay; its text is replaced
    for (pugi::xml_node c = m_pos.first_child(); c;) {
        pugi::xml_node next = c.next_sibling();
        if (c.type() != pugi::node_comment) m_pos.remove_child(c);
        c = next;
    }
    if (data.empty()) return true;
    // The new text follows the kept comments: `<p>80<!-- c --></p>` set to 90 becomes `<p><!-- c
    // -->90</p>`.
    pugi::xml_node t = m_pos.append_child(pugi::node_pcdata);
    return t && t.set_value(data.c_str());
}

bool CMarkup::RemoveElem() {
    if (!m_pos) return false;
    pugi::xml_node parent = m_pos.parent();
    // The comments right before an element (after the previous element) are
    // its own and go with it; the layout between them too.
    pugi::xml_node first = m_pos;
    // Blank text is stepped over without moving first, so the layout before the earliest comment
    // stays. Any other node ends the walk.
    for (pugi::xml_node n = m_pos.previous_sibling(); n; n = n.previous_sibling()) {
        if (n.type() == pugi::node_comment) {
            first = n;
        } else if (n.type() != pugi::node_pcdata || !is_blank(n.value())) {
            break;
        }
    }
    // Found before the removals, while the sibling links still exist. With a, b, c and b removed,
    // the position is a and the next FindElem gives c; with a removed it is null and gives b.
    pugi::xml_node prev = first.previous_sibling();
    while (prev && prev.type() != pugi::node_element) prev = prev.previous_sibling();
    for (pugi::xml_node n = first; n != m_pos;) {
        pugi::xml_node next = n.next_sibling();
        parent.remove_child(n);
        n = next;
    }
    if (!parent.remove_child(m_pos)) return false;
    m_pos = prev;
    return true;
}

std::string CMarkup::GetDoc() const {
    try {
        std::ostringstream out;
        if (has_mixed(m_doc)) {
            // the layout read with the file stands; the declaration and the
            // comments around the root still get lines of their own
            for (pugi::xml_node n = m_doc.first_child(); n; n = n.next_sibling()) {
                n.print(out, "", pugi::format_raw, pugi::encoding_utf8);
                out << '\n';
            }
            return out.str();
        }
        pugi::xml_document copy;
        // A deep copy, because stripping would alter the loaded tree and could destroy nodes in a
        // const method.
        copy.reset(m_doc);
        strip_layout(copy);
        // format_no_declaration only stops pugixml adding a default declaration; one held in the
        // document is still written.
        copy.save(out, "\t", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
        return out.str();
    } catch (...) {
        return std::string();
    }
}

bool CMarkup::Save(const std::string& path) const {
    try {
        if (path.empty()) return false;
        std::string text = GetDoc();
        if (text.empty()) return false;
        // Staying in the same directory keeps the later rename within one file system.
        // os_make_temp replaces the XXXXXX in tmp with the real name.
        std::string tmp = path + ".XXXXXX";
        int fd = Ferrolite::os_make_temp(tmp);
        if (fd < 0) return false;
        // keep the mode of the file being replaced; mkstemp's 0600 would hide it
        struct stat st {};
        // The mask drops the file type bits: 0100640 becomes 0640. A file that doesn't exist yet
        // gets 0644.
        mode_t mode = (Ferrolite::os_stat(path, st) == 0) ? (st.st_mode & 07777) : 0644;
        // The data reaches the disk before the rename, so the new name doesn't point at unwritten
        // content after a crash.
        bool ok = write_all(fd, text) && Ferrolite::os_settle_file(fd, int(mode));
        // close comes first in the expression so that it runs even after a failed write, and its
        // own failure also cancels the replacement.
        ok = (::close(fd) == 0) && ok;
        if (ok && Ferrolite::os_replace_file(tmp, path)) return true;
        Ferrolite::os_unlink(tmp);
        return false;
    } catch (...) {
        return false;
    }
}
