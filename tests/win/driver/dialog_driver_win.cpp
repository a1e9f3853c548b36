// Drives the main dialog of another process through window messages.
// Reads one command a line on standard input (UTF-8) and answers one line
// "ok ..." or "err ..." for each:
//   desktop NAME          look for the dialog on the wine desktop NAME
//   window                wait for the main dialog (up to 20 s)
//   set ID TEXT           WM_SETTEXT (TEXT may be empty)
//   get ID                WM_GETTEXT; line ends shown as \r \n
//   check ID 0|1          BM_SETCHECK
//   click ID              BM_CLICK, posted: the handler may open a box
//   box                   wait for a message box (or the About box) of the
//                         dialog: caption \t text
//   nobox                 ok when no message box is open
//   answer ID             press button ID of the open message box
//   visible               1 or 0
//   lvcount / lvitem N    the log list
//   lvdbl N               double click on line N of the log list
//   tree                  root items: text|children \t ...
//   children N            the texts of root item N's children, \t apart
//   treedbl N             double click on root item N
//   treedblchild N M      double click on child M of root item N
//   key esc|enter         a key press on the RTMP port field
//   tray EVENT            the tray callback with EVENT (lbuttonup, rbuttonup)
//   command ID            WM_COMMAND ID to the dialog (the tray menu's items)
//   syscommand ID         WM_SYSCOMMAND ID (16: the About box)
//   screen                the dialog's rectangle and the screen's: l t r b / w h
//   gone                  wait until the dialog's window has gone (up to 20 s)
#include <windows.h>

#include <commctrl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "win/resource.h"

namespace {

HWND g_main = nullptr;

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
    return w;
}

std::string escaped(const std::string& s) {
    std::string o;
    for (char c : s) {
        if (c == '\r') o += "\\r";
        else if (c == '\n') o += "\\n";
        else if (c == '\t') o += "\\t";
        else o += c;
    }
    return o;
}

void reply(const std::string& line) {
    std::string l = line + "\n";
    DWORD n;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), l.data(), DWORD(l.size()), &n, nullptr);
}

bool read_line(std::string& line) {
    line.clear();
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char c;
    DWORD n;
    while (ReadFile(in, &c, 1, &n, nullptr) && n == 1) {
        if (c == '\n') return true;
        if (c != '\r') line += c;
    }
    return !line.empty();
}

std::wstring window_text(HWND h) {
    wchar_t buf[4096] = {};
    LRESULT n = SendMessageW(h, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(buf));
    return std::wstring(buf, size_t(n > 0 ? n : 0));
}

std::wstring class_of(HWND h) {
    wchar_t buf[64] = {};
    GetClassNameW(h, buf, 64);
    return buf;
}

bool wait_for(int ms, bool (*pred)()) {
    for (int waited = 0; waited <= ms; waited += 50) {
        if (pred()) return true;
        Sleep(50);
    }
    return false;
}

BOOL CALLBACK find_main(HWND h, LPARAM) {
    if (class_of(h) == L"#32770" && window_text(h).rfind(L"lumen_castd 直播服务器 --- ", 0) == 0) {
        g_main = h;
        return FALSE;
    }
    return TRUE;
}

HWND g_box = nullptr;
BOOL CALLBACK find_box(HWND h, LPARAM) {
    // message boxes and the About box: dialogs owned by the main one
    if (h != g_main && class_of(h) == L"#32770" && GetWindow(h, GW_OWNER) == g_main && IsWindowVisible(h)) {
        g_box = h;
        return FALSE;
    }
    return TRUE;
}
HWND message_box() {
    g_box = nullptr;
    EnumWindows(find_box, 0);
    return g_box;
}

// A block of memory in the dialog's process for the list and tree messages,
// which carry pointers the system does not copy across processes.
class Remote {
public:
    explicit Remote(size_t size) : m_size(size) {
        DWORD pid = 0;
        GetWindowThreadProcessId(g_main, &pid);
        m_proc = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
        if (m_proc) m_mem = VirtualAllocEx(m_proc, nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    }
    ~Remote() {
        if (m_mem) VirtualFreeEx(m_proc, m_mem, 0, MEM_RELEASE);
        if (m_proc) CloseHandle(m_proc);
    }
    bool ok() const { return m_mem != nullptr; }
    char* at(size_t off) const { return static_cast<char*>(m_mem) + off; }
    bool write(size_t off, const void* data, size_t n) {
        return WriteProcessMemory(m_proc, at(off), data, n, nullptr);
    }
    bool read(size_t off, void* data, size_t n) { return ReadProcessMemory(m_proc, at(off), data, n, nullptr); }

private:
    size_t m_size;
    HANDLE m_proc = nullptr;
    void* m_mem = nullptr;
};

constexpr size_t kTextOff = 512;
constexpr int kTextMax = 2048;

std::wstring list_item(int index) {
    Remote r(kTextOff + kTextMax * sizeof(wchar_t));
    if (!r.ok()) return L"";
    LVITEMW item{};
    item.iSubItem = 0;
    item.pszText = reinterpret_cast<wchar_t*>(r.at(kTextOff));
    item.cchTextMax = kTextMax;
    r.write(0, &item, sizeof item);
    SendDlgItemMessageW(g_main, IDC_LOG_LIST, LVM_GETITEMTEXTW, WPARAM(index), reinterpret_cast<LPARAM>(r.at(0)));
    std::vector<wchar_t> buf(kTextMax, 0);
    r.read(kTextOff, buf.data(), buf.size() * sizeof(wchar_t));
    buf.back() = 0;
    return buf.data();
}

HWND tree() { return GetDlgItem(g_main, IDC_STREAM_TREE); }

HTREEITEM next_item(HTREEITEM item, UINT how) {
    return reinterpret_cast<HTREEITEM>(SendMessageW(tree(), TVM_GETNEXTITEM, how, reinterpret_cast<LPARAM>(item)));
}

std::vector<HTREEITEM> items_below(HTREEITEM parent) {
    std::vector<HTREEITEM> out;
    for (HTREEITEM i = parent ? next_item(parent, TVGN_CHILD) : next_item(nullptr, TVGN_ROOT); i;
         i = next_item(i, TVGN_NEXT))
        out.push_back(i);
    return out;
}

std::wstring tree_text(HTREEITEM h) {
    Remote r(kTextOff + kTextMax * sizeof(wchar_t));
    if (!r.ok()) return L"";
    TVITEMW item{};
    item.mask = TVIF_TEXT;
    item.hItem = h;
    item.pszText = reinterpret_cast<wchar_t*>(r.at(kTextOff));
    item.cchTextMax = kTextMax;
    r.write(0, &item, sizeof item);
    SendMessageW(tree(), TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(r.at(0)));
    std::vector<wchar_t> buf(kTextMax, 0);
    r.read(kTextOff, buf.data(), buf.size() * sizeof(wchar_t));
    buf.back() = 0;
    return buf.data();
}

bool double_click(HTREEITEM h) {
    SendMessageW(tree(), TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(h));
    Remote r(sizeof(RECT));
    if (!r.ok()) return false;
    // the item goes in where the rectangle comes back
    RECT rect{};
    static_assert(sizeof(HTREEITEM) <= sizeof(RECT));
    memcpy(&rect, &h, sizeof h);
    r.write(0, &rect, sizeof rect);
    if (!SendMessageW(tree(), TVM_GETITEMRECT, TRUE, reinterpret_cast<LPARAM>(r.at(0)))) return false;
    r.read(0, &rect, sizeof rect);
    LPARAM pt = MAKELPARAM((rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2);
    PostMessageW(tree(), WM_LBUTTONDBLCLK, MK_LBUTTON, pt);
    PostMessageW(tree(), WM_LBUTTONUP, 0, pt);
    return true;
}

std::string arg(const std::string& line, size_t index) {
    size_t pos = 0;
    for (size_t i = 0; i < index; ++i) {
        pos = line.find(' ', pos);
        if (pos == std::string::npos) return {};
        ++pos;
    }
    return line.substr(pos, line.find(' ', pos) == std::string::npos ? std::string::npos : line.find(' ', pos) - pos);
}
// everything after the index-th blank
std::string rest(const std::string& line, size_t index) {
    size_t pos = 0;
    for (size_t i = 0; i < index; ++i) {
        pos = line.find(' ', pos);
        if (pos == std::string::npos) return {};
        ++pos;
    }
    return line.substr(pos);
}

std::string run(const std::string& line) {
    std::string cmd = arg(line, 0);
    if (cmd == "desktop") {
        std::wstring name = wide(arg(line, 1));
        HDESK desk = nullptr;
        for (int waited = 0; waited < 20000 && !desk; waited += 100) {
            desk = OpenDesktopW(name.c_str(), 0, FALSE, GENERIC_ALL);
            if (!desk) Sleep(100);
        }
        if (!desk) return "err no desktop";
        return SetThreadDesktop(desk) ? "ok" : "err desktop refused";
    }
    if (cmd == "window") {
        if (!wait_for(20000, [] {
                g_main = nullptr;
                EnumWindows(find_main, 0);
                return g_main != nullptr;
            }))
            return "err no dialog";
        return "ok " + escaped(utf8(window_text(g_main)));
    }
    if (!g_main) return "err no window yet";
    int id = std::atoi(arg(line, 1).c_str());
    if (cmd == "set") {
        std::wstring text = wide(rest(line, 2));
        SendMessageW(GetDlgItem(g_main, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
        return "ok";
    }
    if (cmd == "get") return "ok " + escaped(utf8(window_text(GetDlgItem(g_main, id))));
    if (cmd == "check") {
        SendMessageW(GetDlgItem(g_main, id), BM_SETCHECK, arg(line, 2) == "1" ? BST_CHECKED : BST_UNCHECKED, 0);
        return "ok";
    }
    if (cmd == "click") {
        HWND b = GetDlgItem(g_main, id);
        if (!b) return "err no control";
        PostMessageW(b, BM_CLICK, 0, 0);
        return "ok";
    }
    if (cmd == "box") {
        if (!wait_for(10000, [] { return message_box() != nullptr; })) return "err no box";
        HWND box = message_box();
        return "ok " + escaped(utf8(window_text(box))) + "\t" + escaped(utf8(window_text(GetDlgItem(box, 0xFFFF))));
    }
    if (cmd == "nobox") return message_box() ? "err a box is open" : "ok";
    if (cmd == "answer") {
        HWND box = message_box();
        if (!box) return "err no box";
        PostMessageW(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, id)));
        static HWND s_box;
        s_box = box;
        if (!wait_for(10000, [] { return !IsWindow(s_box); })) return "err box stays";
        return "ok";
    }
    if (cmd == "visible") return IsWindowVisible(g_main) ? "ok 1" : "ok 0";
    if (cmd == "lvcount") return "ok " + std::to_string(SendDlgItemMessageW(g_main, IDC_LOG_LIST, LVM_GETITEMCOUNT, 0, 0));
    if (cmd == "lvitem") return "ok " + escaped(utf8(list_item(id)));
    if (cmd == "lvdbl") {
        HWND list = GetDlgItem(g_main, IDC_LOG_LIST);
        Remote r(sizeof(RECT));
        if (!r.ok()) return "err no memory";
        RECT rect{};
        rect.left = LVIR_LABEL;
        r.write(0, &rect, sizeof rect);
        if (!SendMessageW(list, LVM_GETITEMRECT, WPARAM(id), reinterpret_cast<LPARAM>(r.at(0)))) return "err no item";
        r.read(0, &rect, sizeof rect);
        LPARAM pt = MAKELPARAM(rect.left + 4, (rect.top + rect.bottom) / 2);
        PostMessageW(list, WM_LBUTTONDBLCLK, MK_LBUTTON, pt);
        PostMessageW(list, WM_LBUTTONUP, 0, pt);
        return "ok";
    }
    if (cmd == "tree") {
        std::string out = "ok";
        bool first = true;
        for (HTREEITEM h : items_below(nullptr)) {
            out += first ? " " : "\t";
            first = false;
            out += escaped(utf8(tree_text(h))) + "|" + std::to_string(items_below(h).size());
        }
        return out;
    }
    auto root = [&](int n) -> HTREEITEM {
        auto roots = items_below(nullptr);
        return n >= 0 && size_t(n) < roots.size() ? roots[size_t(n)] : nullptr;
    };
    if (cmd == "children") {
        HTREEITEM r = root(id);
        if (!r) return "err no item";
        std::string out = "ok";
        bool first = true;
        for (HTREEITEM h : items_below(r)) {
            out += first ? " " : "\t";
            first = false;
            out += escaped(utf8(tree_text(h)));
        }
        return out;
    }
    if (cmd == "treedbl") {
        HTREEITEM r = root(id);
        return r && double_click(r) ? "ok" : "err no item";
    }
    if (cmd == "treedblchild") {
        HTREEITEM r = root(id);
        if (!r) return "err no item";
        auto kids = items_below(r);
        size_t m = size_t(std::atoi(arg(line, 2).c_str()));
        return m < kids.size() && double_click(kids[m]) ? "ok" : "err no child";
    }
    if (cmd == "key") {
        std::string k = arg(line, 1);
        WPARAM vk = k == "esc" ? VK_ESCAPE : k == "enter" ? VK_RETURN : 0;
        if (!vk) return "err key";
        HWND field = GetDlgItem(g_main, IDC_RTMP_PORT);
        PostMessageW(field, WM_KEYDOWN, vk, 1);
        PostMessageW(field, WM_KEYUP, vk, LPARAM(0xC0000001));
        return "ok";
    }
    if (cmd == "tray") {
        std::string e = arg(line, 1);
        LPARAM ev = e == "lbuttonup" ? WM_LBUTTONUP : e == "rbuttonup" ? WM_RBUTTONUP : 0;
        if (!ev) return "err event";
        PostMessageW(g_main, WM_TRAY_NOTIFY, TRAY_ICON_ID, ev);
        return "ok";
    }
    if (cmd == "command") {
        PostMessageW(g_main, WM_COMMAND, MAKEWPARAM(id, 0), 0);
        return "ok";
    }
    if (cmd == "screen") {
        RECT r{};
        GetWindowRect(g_main, &r);
        char buf[128];
        std::snprintf(buf, sizeof buf, "ok %ld %ld %ld %ld / %d %d", long(r.left), long(r.top), long(r.right),
                      long(r.bottom), GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
        return buf;
    }
    if (cmd == "syscommand") {
        PostMessageW(g_main, WM_SYSCOMMAND, WPARAM(id), 0);
        return "ok";
    }
    if (cmd == "gone") {
        if (!wait_for(20000, [] { return !IsWindow(g_main); })) return "err still there";
        return "ok";
    }
    return "err unknown command";
}

}  // namespace

int main() {
    std::string line;
    while (read_line(line)) {
        if (line == "quit") break;
        reply(run(line));
    }
    return 0;
}
