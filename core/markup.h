#pragma once
#include <string>

#include <pugixml.hpp>

// XML reader and writer of every configuration file, with a cursor:
// a current parent and a current element among that parent's children.
// At the top level the parent is the document itself, so FindElem finds the
// root element there. The declaration and comments are kept from load to
// save; the cursor passes over comments. No exception leaves this class.
class CMarkup {
public:
    // Outcome of the last Load or SetDoc.
    enum LoadStatus {
        kLoaded = 0,      // parsed (SetDoc of the empty text too)
        kMissing = 1,     // no such file
        kUnreadable = 2,  // exists but cannot be read (permissions, a directory, ...)
        kMalformed = 3,   // read, but not well-formed XML (an empty file included)
    };

    CMarkup() = default;
    CMarkup(const CMarkup&) = delete;
    CMarkup& operator=(const CMarkup&) = delete;

    // True only for kLoaded; GetStatus tells the other cases apart. On any
    // failure the document is empty and the cursor at the top level.
    bool Load(const std::string& path);
    // Replaces the document with the given text; the empty text gives an empty
    // document to build on (and true). False for malformed text, which leaves
    // the document empty.
    bool SetDoc(const std::string& text);
    LoadStatus GetStatus() const { return m_status; }
    // Why the last parse failed, with the byte offset; empty otherwise.
    const std::string& GetError() const { return m_error; }
    // The document has a root element.
    bool IsWellFormed() const;

    // Next element named `name` (any element for the empty name) among the
    // current parent's children after the current position; on failure the
    // position stays where it was.
    bool FindElem(const std::string& name = std::string());
    // Before the first child of the current parent.
    void ResetMainPos();
    // The current element becomes the parent, positioned before its first child.
    bool IntoElem();
    // The parent becomes the current element again.
    bool OutOfElem();

    std::string GetTagName() const;
    // Text of the current element (all its direct text and CDATA pieces),
    // entities decoded, whitespace kept (but for blank pieces beside a
    // comment); empty without a current element.
    std::string GetData() const;
    // Empty when the attribute is absent or there is no current element.
    std::string GetAttrib(const std::string& name) const;

    // Inserted after the current position (first child when before the first),
    // and becomes the current element. A second root element is refused.
    bool AddElem(const std::string& name, const std::string& data = std::string());
    // Appended as the last child of the current element; the cursor stays.
    bool AddChildElem(const std::string& name, const std::string& data = std::string());
    bool SetAttrib(const std::string& name, const std::string& value);
    // Refused on an element that has child elements; comments inside stay.
    bool SetData(const std::string& data);
    // Removes the current element with the comments right before it (back to
    // the previous element); the position moves to the element before it.
    bool RemoveElem();

    // The document as indented text (tabs); empty for an empty document.
    std::string GetDoc() const;
    // Writes GetDoc() to a temporary file beside `path`, then renames it over
    // `path`, so readers never see a half-written file. False for an empty
    // document or any failure, which leaves `path` as it was.
    bool Save(const std::string& path) const;

private:
    void reset(LoadStatus status);
    bool parse(const char* data, size_t size);

    pugi::xml_document m_doc;
    pugi::xml_node m_parent;  // null means the document node
    pugi::xml_node m_pos;     // null means before the first child
    LoadStatus m_status{kMissing};
    std::string m_error;
};
