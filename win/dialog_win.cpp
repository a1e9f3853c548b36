/*
 * Puts the dialog model on a Win32 window: messages arrive in DialogProc, Handle passes them to
 * one method each, and that method asks the model or the listing and then updates the controls.
 * Log lines take another path, from the logger's callback into the model's queue and from there by
 * timer into the list. Closing or pressing Escape only hides the window; the exit command destroys
 * it, and OnDestroy then stops the services and releases the resources. Setup must finish before
 * the first timer message, so it runs inside window creation.
 */
#include "win/dialog_win.h"

#include <shellapi.h>

#include <deque>
#include <vector>

#include "win/resource.h"

using namespace lumen_win;

namespace {

constexpr UINT_PTR kLogTimer = 1;        // queued log lines into the list
constexpr UINT_PTR kStartTimer = 2;      // the command line's delayed start
constexpr UINT_PTR kTrayTimer = 3;       // the running animation
// Equals the bound of LogQueue, so one full batch can replace the whole list.
constexpr int kLogListMax = 500;
const wchar_t kBoxCaption[] = L"lumen_castd";

// Indexed by PortField, and the next table by Switch, so the order must follow those enums; a
// swapped pair would store one service's port as another's.
const int kPortControls[kPortCount] = {IDC_RTMP_PORT, IDC_RTSP_PORT, IDC_HTTP_PORT, IDC_HTTPS_PORT,
                                       IDC_TURN_PORT, IDC_SRT_PORT,  IDC_SIP_PORT,  IDC_IMS_PORT};
const int kSwitchControls[kSwitchCount] = {IDC_RTSP_ON, IDC_HTTP_ON, IDC_HTTPS_ON, IDC_TURN_ON,
                                           IDC_SRT_ON,  IDC_SIP_ON,  IDC_IMS_ON};
// images 0 to 5 of the tree, in DialogModel's image numbering
const int kTreeIcons[] = {IDI_TREE_APP, IDI_TREE_SESSION, IDI_TREE_MEDIA, IDI_TREE_PLAYER, IDI_TREE_PUSH, IDI_TREE_COUNT};

std::wstring ansi_wide(const char* text) {
    if (!text || !*text) return {};
    // With a length of -1 the count includes the terminator: "abc" in a single-byte code page
    // gives 4, and the resize below cuts it back to 3. A result of 1 or less means empty text or a
    // failed conversion.
    int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (n <= 1) return {};
    std::wstring w(size_t(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, w.data(), n);
    w.resize(size_t(n - 1));
    return w;
}

HICON load_icon(int id, int size) {
    return static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
}

INT_PTR CALLBACK about_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM) {
    if (msg == WM_INITDIALOG) return TRUE;
    if (msg == WM_COMMAND && (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL)) {
        EndDialog(hwnd, LOWORD(wp));
        return TRUE;
    }
    return FALSE;
}

}  // namespace

void CAboutDlg::DoModal(HWND owner) {
    DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_ABOUTBOX), owner, about_proc, 0);
}

// The model is created here, before any window exists, because the setup and the log callback both
// use it. It keeps a reference to the host, so the host must outlive the dialog.
CLumen_CastdDlg::CLumen_CastdDlg(const std::wstring& cmdline, DialogHost& host, ServiceTable services,
                                 StreamListing& listing)
    : m_cmdline(cmdline), m_host(host), m_listing(listing),
      m_model(std::make_unique<DialogModel>(host, std::move(services))) {}

CLumen_CastdDlg::~CLumen_CastdDlg() {
    // Destroying a window that is still open sends WM_DESTROY through Handle, so the services stop
    // while the members still exist.
    if (m_hWnd) DestroyWindow(m_hWnd);
}

// The user pointer is the dialog handed to open(). Only the locked queue is touched, not a
// control, so a line logged on another thread does not have to wait for the window.
void CLumen_CastdDlg::AppendLogLine(int32_t, const char* text, void* dialog) {
    auto* self = static_cast<CLumen_CastdDlg*>(dialog);
    self->m_model->log().push(ansi_wide(text));
}

// Returns -1 when the window cannot be created, otherwise 0 once the loop ends. OnInitDialog has
// already run when the creation call returns, so m_autoStart is decided before the window would be
// shown.
int CLumen_CastdDlg::DoModal() {
    m_hWnd = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_LUMEN_CASTD_DIALOG), nullptr,
                                DialogProc, reinterpret_cast<LPARAM>(this));
    if (!m_hWnd) return -1;
    if (!m_autoStart) ShowWindow(m_hWnd, SW_SHOW);
    MSG msg;
    // GetMessageW gives 0 for WM_QUIT and -1 for an error; both end the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        // Must come before IsDialogMessageW, which would turn Enter into a button press and Escape
        // into IDCANCEL.
        if (PreTranslateMessage(msg)) continue;
        if (m_hWnd && IsDialogMessageW(m_hWnd, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}

bool CLumen_CastdDlg::PreTranslateMessage(MSG& msg) {
    if (msg.message != WM_KEYDOWN || !m_hWnd) return false;
    if (msg.hwnd != m_hWnd && !IsChild(m_hWnd, msg.hwnd)) return false;
    // Enter is swallowed, so pressing it in a port field does not start or stop the services.
    if (msg.wParam == VK_RETURN) return true;
    if (msg.wParam == VK_ESCAPE) {
        OnBackground();
        return true;
    }
    return false;
}

INT_PTR CALLBACK CLumen_CastdDlg::DialogProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    CLumen_CastdDlg* self;
    if (msg == WM_INITDIALOG) {
        self = reinterpret_cast<CLumen_CastdDlg*>(lp);
        SetWindowLongPtrW(hwnd, DWLP_USER, lp);
        // Set here because OnInitDialog needs the handle before CreateDialogParamW has returned
        // it.
        self->m_hWnd = hwnd;
    } else {
        self = reinterpret_cast<CLumen_CastdDlg*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    }
    // Some messages, such as WM_SETFONT, arrive before WM_INITDIALOG, when no object is attached
    // yet; they get the default handling.
    return self ? self->Handle(msg, wp, lp) : FALSE;
}

INT_PTR CLumen_CastdDlg::Handle(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_INITDIALOG: return OnInitDialog();
        case WM_COMMAND:
            switch (LOWORD(wp)) {
                case IDC_START_STOP: OnStartStop(); return TRUE;
                case IDC_TOGGLE_VIEW: OnToggleView(); return TRUE;
                case IDC_BACKGROUND:
                case IDCANCEL: OnBackground(); return TRUE;
                case IDOK: return TRUE;
                case ID_TRAY_EXIT: OnExitService(); return TRUE;
                case IDC_FEEDBACK: OnLink(IDC_FEEDBACK); return TRUE;
                default: return FALSE;
            }
        case WM_CLOSE: OnBackground(); return TRUE;
        case WM_TIMER: OnTimer(wp); return TRUE;
        case WM_NOTIFY: {
            auto* hdr = reinterpret_cast<NMHDR*>(lp);
            if (hdr->idFrom == IDC_STREAM_TREE && hdr->code == NM_DBLCLK) {
                OnTreeDblClk();
                // handled: the tree does not toggle the item on its own
                SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, TRUE);
                return TRUE;
            }
            if (hdr->idFrom == IDC_LOG_LIST && hdr->code == NM_DBLCLK) {
                OnLogDblClk(reinterpret_cast<NMITEMACTIVATE*>(lp)->iItem);
                return TRUE;
            }
            // The list and the tree send clicks too, so their ids also reach OnLink. Nothing opens
            // unless the host has an address for that id.
            if (hdr->code == NM_CLICK || hdr->code == NM_RETURN) {
                OnLink(int(hdr->idFrom));
                return TRUE;
            }
            return FALSE;
        }
        case WM_TRAY_NOTIFY: OnTrayNotification(wp, lp); return TRUE;
        case WM_SYSCOMMAND:
            // Windows uses the low four bits of this value itself, so they are masked off before
            // the comparison.
            if ((wp & 0xFFF0) == IDM_ABOUTBOX) {
                OnSysCommand(wp, lp);
                return TRUE;
            }
            return FALSE;
        case WM_PAINT:
            if (!IsIconic(m_hWnd)) return FALSE;
            OnPaint();
            return TRUE;
        case WM_QUERYDRAGICON: return reinterpret_cast<INT_PTR>(m_hIcon);
        // FALSE lets the default handling go on with the flags as changed here.
        case WM_WINDOWPOSCHANGING: OnWindowPosChanging(reinterpret_cast<WINDOWPOS*>(lp)); return FALSE;
        case WM_DESTROY: OnDestroy(); return TRUE;
        // The last message a window gets. Clearing the handle keeps the destructor from destroying
        // the window again, and the quit message ends the loop in DoModal.
        case WM_NCDESTROY:
            m_hWnd = nullptr;
            PostQuitMessage(0);
            return FALSE;
        default: return FALSE;
    }
}

BOOL CLumen_CastdDlg::OnInitDialog() {
    wchar_t about[128] = {};
    if (LoadStringW(GetModuleHandleW(nullptr), IDS_ABOUTBOX, about, 128) > 0) {
        HMENU sys = GetSystemMenu(m_hWnd, FALSE);
        if (sys) {
            AppendMenuW(sys, MF_SEPARATOR, 0, nullptr);
            AppendMenuW(sys, MF_STRING, IDM_ABOUTBOX, about);
        }
    }
    m_hIcon = load_icon(IDR_MAINFRAME, GetSystemMetrics(SM_CXICON));
    m_hIconSmall = load_icon(IDR_MAINFRAME, GetSystemMetrics(SM_CXSMICON));
    SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIconSmall));
    // Applies to the whole process, not just to the dialog's thread.
    SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS);

    m_trayStop = load_icon(IDI_TRAY_STOP, GetSystemMetrics(SM_CXSMICON));
    m_trayRun2 = load_icon(IDI_TRAY_RUN2, GetSystemMetrics(SM_CXSMICON));
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = m_hWnd;
    nid.uID = TRAY_ICON_ID;
    nid.uFlags = NIF_ICON | NIF_MESSAGE;
    nid.uCallbackMessage = WM_TRAY_NOTIFY;
    nid.hIcon = m_trayStop;
    // The result is kept because adding can fail; later tray updates and the removal are skipped
    // when there is no icon. The tooltip follows in ShowTray.
    m_trayAdded = Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
    ShowTray(m_model->tray_state());

    HWND list = GetDlgItem(m_hWnd, IDC_LOG_LIST);
    SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
    LVCOLUMNW col{};
    col.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT;
    col.fmt = LVCFMT_LEFT;
    col.cx = 1000;
    col.pszText = const_cast<wchar_t*>(L"日志信息");
    SendMessageW(list, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&col));

    // Lines logged from here on wait in the queue until the first tick of the log timer, half a
    // second later at the earliest.
    m_host.open(&CLumen_CastdDlg::AppendLogLine, this);
    SetTimer(m_hWnd, kLogTimer, 500, nullptr);

    m_images = ImageList_Create(16, 16, ILC_COLOR32 | ILC_MASK, 6, 0);
    for (int id : kTreeIcons) {
        HICON icon = load_icon(id, 16);
        ImageList_AddIcon(m_images, icon);
        // The image list keeps its own copy, so the loaded icon can go at once.
        DestroyIcon(icon);
    }
    HWND tree = GetDlgItem(m_hWnd, IDC_STREAM_TREE);
    SendMessageW(tree, TVM_SETIMAGELIST, TVSIL_NORMAL, reinterpret_cast<LPARAM>(m_images));
    ShowWindow(tree, SW_HIDE);

    std::string built = m_host.build_time_text();
    // Widens byte by byte, which is right only as long as the build time is plain ASCII.
    std::wstring title = L"lumen_castd 直播服务器 --- " + std::wstring(built.begin(), built.end()) + L" ";
    SetWindowTextW(m_hWnd, title.c_str());

    // Comes before FillFields because "restore" replaces the configuration, and the delayed start
    // reads its ports from the fields filled below.
    if (m_model->apply_command_line(m_cmdline)) {
        m_autoStart = true;
        // Starting by timer lets the setup finish and the message loop run first, so a slow or
        // failing start does not hold up the creation of the window.
        SetTimer(m_hWnd, kStartTimer, 1000, nullptr);
    }
    FillFields(m_host.current_settings());
    SetDlgItemTextW(m_hWnd, IDC_STATUS, m_model->status_text().c_str());
    return TRUE;
}

std::wstring CLumen_CastdDlg::Text(int control) {
    HWND h = GetDlgItem(m_hWnd, control);
    int n = GetWindowTextLengthW(h);
    // One character more than the length leaves room for the terminator; the second call's count
    // then sets the real size, and 0 gives an empty text.
    std::wstring t(size_t(n) + 1, L'\0');
    n = GetWindowTextW(h, t.data(), n + 1);
    t.resize(size_t(n > 0 ? n : 0));
    return t;
}

void CLumen_CastdDlg::ReadFields(DialogFields& fields) {
    for (int i = 0; i < kPortCount; ++i) fields.port[i] = Text(kPortControls[i]);
    for (int i = 0; i < kSwitchCount; ++i) fields.on[i] = IsDlgButtonChecked(m_hWnd, kSwitchControls[i]) == BST_CHECKED;
}

void CLumen_CastdDlg::FillFields(const DialogSettings& s) {
    DialogFields f = fields_of(s);
    for (int i = 0; i < kPortCount; ++i) SetDlgItemTextW(m_hWnd, kPortControls[i], f.port[i].c_str());
    for (int i = 0; i < kSwitchCount; ++i)
        CheckDlgButton(m_hWnd, kSwitchControls[i], f.on[i] ? BST_CHECKED : BST_UNCHECKED);
}

// Shows a state from its first picture on. Setting a timer whose id is already in use replaces it,
// so repeated calls do not pile up timers.
void CLumen_CastdDlg::ShowTray(const TrayState& state) {
    m_trayAnimated = state.animated;
    m_trayFrame = false;
    if (state.animated)
        SetTimer(m_hWnd, kTrayTimer, 1000, nullptr);
    else
        KillTimer(m_hWnd, kTrayTimer);
    if (!m_trayAdded) return;
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = m_hWnd;
    nid.uID = TRAY_ICON_ID;
    nid.uFlags = NIF_ICON | NIF_TIP;
    nid.hIcon = state.icon == IDI_TRAY_RUN2 ? m_trayRun2 : m_trayStop;
    // Cuts a long tooltip to the field's size and always terminates it.
    lstrcpynW(nid.szTip, state.tip.c_str(), ARRAYSIZE(nid.szTip));
    Shell_NotifyIconW(NIM_MODIFY, &nid);
}

void CLumen_CastdDlg::OnStartStop() {
    // The button's caption decides between start and stop, so the caption in the dialog resource
    // must equal kStartText exactly, or the first press would ask to stop. The delayed start goes
    // through here too.
    if (Text(IDC_START_STOP) == kStartText) {
        DialogFields fields;
        ReadFields(fields);
        DialogModel::StartResult r = m_model->start(fields);
        // The caption, status and fields stay as they are after a failure, so the user can correct
        // a port and press again.
        if (!r.ok) {
            MessageBoxW(m_hWnd, r.message.c_str(), kBoxCaption, MB_OK);
            return;
        }
    } else {
        if (MessageBoxW(m_hWnd, kStopQuestion, L"Warning", MB_ICONINFORMATION | MB_YESNO) != IDYES) return;
        StopAllServices();
    }
    ShowTray(m_model->tray_state());
    SetDlgItemTextW(m_hWnd, IDC_STATUS, m_model->status_text().c_str());
    SetDlgItemTextW(m_hWnd, IDC_START_STOP, m_model->button_text());
}

void CLumen_CastdDlg::StopAllServices() { m_model->stop_all(); }

void CLumen_CastdDlg::OnToggleView() {
    HWND list = GetDlgItem(m_hWnd, IDC_LOG_LIST);
    HWND tree = GetDlgItem(m_hWnd, IDC_STREAM_TREE);
    if (m_viewTree) {
        m_viewTree = false;
        ShowWindow(list, SW_SHOW);
        ShowWindow(tree, SW_HIDE);
        SetDlgItemTextW(m_hWnd, IDC_TOGGLE_VIEW, kToTreeText);
        return;
    }
    m_viewTree = true;
    SetDlgItemTextW(m_hWnd, IDC_TOGGLE_VIEW, kToLogText);
    // The streams are read anew each time the tree is opened and are not refreshed while it shows;
    // toggling twice updates them.
    std::vector<TreeItem> roots = tree_roots(m_listing.rtmp_urls(), m_listing.whip_names());
    RECT r;
    GetWindowRect(list, &r);
    // GetWindowRect gives screen coordinates, but MoveWindow expects them relative to the dialog.
    // The rectangle is converted as two points, so the tree lands exactly where the list was.
    MapWindowPoints(nullptr, m_hWnd, reinterpret_cast<POINT*>(&r), 2);
    ShowWindow(list, SW_HIDE);
    MoveWindow(tree, r.left, r.top, r.right - r.left, r.bottom - r.top, FALSE);
    SendMessageW(tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(TVI_ROOT));
    ShowWindow(tree, SW_SHOW);
    for (const TreeItem& item : roots) InsertTreeItem(TVI_ROOT, item);
}

HTREEITEM CLumen_CastdDlg::InsertTreeItem(HTREEITEM parent, const TreeItem& item) {
    TVINSERTSTRUCTW ins{};
    ins.hParent = parent;
    ins.hInsertAfter = TVI_LAST;
    ins.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_CHILDREN;
    ins.item.pszText = const_cast<wchar_t*>(item.text.c_str());
    ins.item.iImage = item.image;
    ins.item.iSelectedImage = item.image;
    // A 1 makes the tree draw an expand button although no child exists yet; the children are
    // fetched on a double click.
    ins.item.cChildren = item.has_children ? 1 : 0;
    return reinterpret_cast<HTREEITEM>(SendDlgItemMessageW(m_hWnd, IDC_STREAM_TREE, TVM_INSERTITEMW, 0,
                                                           reinterpret_cast<LPARAM>(&ins)));
}

// The hidden window still receives its timer and tray messages, so the log goes on filling and the
// services keep running.
void CLumen_CastdDlg::OnBackground() { ShowWindow(m_hWnd, SW_HIDE); }

void CLumen_CastdDlg::OnTimer(UINT_PTR id) {
    if (id == kLogTimer) {
        HWND list = GetDlgItem(m_hWnd, IDC_LOG_LIST);
        // New rows go in at the top, so the oldest are at the bottom and are deleted from there:
        // with 501 rows, the one at index 500 goes.
        auto trim = [list] {
            int n = int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
            while (n > kLogListMax) SendMessageW(list, LVM_DELETEITEM, WPARAM(--n), 0);
        };
        std::deque<std::wstring> lines = m_model->log().take();
        if (lines.empty()) return;
        // one repaint per batch: a list redrawn per line freezes the window
        // for seconds when a burst arrives
        SendMessageW(list, WM_SETREDRAW, FALSE, 0);
        for (std::wstring& line : lines) {
            LVITEMW item{};
            item.mask = LVIF_TEXT;
            item.iItem = 0;
            item.pszText = line.data();
            SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
            trim();
        }
        trim();
        SendMessageW(list, WM_SETREDRAW, TRUE, 0);
        // Turning redraw on again does not paint what changed in between, so the list is
        // invalidated as a whole.
        InvalidateRect(list, nullptr, TRUE);
    } else if (id == kStartTimer) {
        // Stopped before the start, because a message box in OnStartStop runs its own message loop
        // and the timer would fire again behind it.
        KillTimer(m_hWnd, kStartTimer);
        OnStartStop();
        // Cleared only after the start, so the window cannot appear while it runs; from here on a
        // click on the tray icon can show it.
        m_autoStart = false;
        ShowWindow(m_hWnd, SW_HIDE);
    } else if (id == kTrayTimer) {
        if (!m_trayAdded || !m_trayAnimated) return;
        // ShowTray has just shown the stop picture with the frame at false, so the first tick
        // switches to the second picture, and the two then alternate.
        m_trayFrame = !m_trayFrame;
        NOTIFYICONDATAW nid{};
        nid.cbSize = sizeof nid;
        nid.hWnd = m_hWnd;
        nid.uID = TRAY_ICON_ID;
        nid.uFlags = NIF_ICON;
        nid.hIcon = m_trayFrame ? m_trayRun2 : m_trayStop;
        Shell_NotifyIconW(NIM_MODIFY, &nid);
    }
}

void CLumen_CastdDlg::OnTreeDblClk() {
    HWND tree = GetDlgItem(m_hWnd, IDC_STREAM_TREE);
    // Works on the selected item. Its text, and whether it has a parent or children, is all
    // tree_action needs, so nothing else is stored per item.
    auto sel = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0));
    if (!sel) return;
    wchar_t buf[1024] = {};
    TVITEMW item{};
    item.mask = TVIF_TEXT;
    item.hItem = sel;
    item.pszText = buf;
    item.cchTextMax = 1024;
    SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
    bool has_parent = SendMessageW(tree, TVM_GETNEXTITEM, TVGN_PARENT, reinterpret_cast<LPARAM>(sel)) != 0;
    bool has_child = SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CHILD, reinterpret_cast<LPARAM>(sel)) != 0;
    TreeAction a = tree_action(buf, has_parent, has_child);
    switch (a.kind) {
        case TreeAction::kCopy: {
            if (!OpenClipboard(m_hWnd)) return;
            if (!EmptyClipboard()) {
                CloseClipboard();
                return;
            }
            size_t bytes = (a.name.size() + 1) * sizeof(wchar_t);
            // The clipboard needs movable memory. Once SetClipboardData succeeds the system owns
            // the block, so it is freed here only on failure. The size includes the terminator.
            HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, bytes);
            if (mem) {
                memcpy(GlobalLock(mem), a.name.c_str(), bytes);
                GlobalUnlock(mem);
                if (!SetClipboardData(CF_UNICODETEXT, mem)) GlobalFree(mem);
            }
            CloseClipboard();
            // Shown after the clipboard is closed, so other programs are not locked out of it
            // while the box is open.
            MessageBoxW(m_hWnd, kCopiedText, L"提示", MB_OK);
            return;
        }
        case TreeAction::kRtmpDetails:
            // A stream without entries adds nothing, so its item stays childless and the next
            // double click asks the listing again.
            for (const TreeItem& child : rtmp_children(m_listing.rtmp_details(a.name))) InsertTreeItem(sel, child);
            SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(sel));
            return;
        case TreeAction::kWhipDetails:
            InsertTreeItem(sel, whip_child(m_listing.whip_details(a.name)));
            SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(sel));
            return;
        default: return;
    }
}

void CLumen_CastdDlg::OnLogDblClk(int index) {
    // A double click below the last row reports -1.
    if (index < 0) return;
    wchar_t buf[1024] = {};
    LVITEMW item{};
    item.iSubItem = 0;
    item.pszText = buf;
    item.cchTextMax = 1024;
    SendDlgItemMessageW(m_hWnd, IDC_LOG_LIST, LVM_GETITEMTEXTW, WPARAM(index), reinterpret_cast<LPARAM>(&item));
    MessageBoxW(m_hWnd, buf, kBoxCaption, MB_OK);
}

void CLumen_CastdDlg::OnTrayNotification(WPARAM id, LPARAM event) {
    if (id != TRAY_ICON_ID) return;
    if (LOWORD(event) == WM_LBUTTONUP) {
        ShowWindow(m_hWnd, IsWindowVisible(m_hWnd) ? SW_HIDE : SW_SHOW);
        if (IsWindowVisible(m_hWnd)) SetForegroundWindow(m_hWnd);
    } else if (LOWORD(event) == WM_RBUTTONUP) {
        HMENU menu = LoadMenuW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_TRAY_MENU));
        if (!menu) return;
        HMENU popup = GetSubMenu(menu, 0);
        SetMenuDefaultItem(popup, 0, TRUE);
        POINT pt;
        GetCursorPos(&pt);
        // Without the foreground the menu would stay open when the user clicks elsewhere. The
        // empty message posted after it completes the switch, so the next menu does not vanish at
        // once.
        SetForegroundWindow(m_hWnd);
        // The chosen entry comes back as WM_COMMAND with its id, such as ID_TRAY_EXIT, so the menu
        // itself can be destroyed right afterwards.
        TrackPopupMenu(popup, TPM_RIGHTBUTTON, pt.x, pt.y, 0, m_hWnd, nullptr);
        PostMessageW(m_hWnd, WM_NULL, 0, 0);
        DestroyMenu(menu);
    }
}

void CLumen_CastdDlg::OnExitService() {
    if (MessageBoxW(m_hWnd, kExitQuestion, L"提示", MB_ICONQUESTION | MB_OKCANCEL) != IDOK) return;
    m_host.log_info("the admin exit service.");
    // Runs OnDestroy before it returns, so the services are stopped by the time this line is done.
    DestroyWindow(m_hWnd);
}

void CLumen_CastdDlg::OnSysCommand(WPARAM, LPARAM) { CAboutDlg::DoModal(m_hWnd); }

// Reached only while the window is minimized; draws the icon in the middle of the client area.
void CLumen_CastdDlg::OnPaint() {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(m_hWnd, &ps);
    SendMessageW(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT r;
    GetClientRect(m_hWnd, &r);
    int cx = GetSystemMetrics(SM_CXICON), cy = GetSystemMetrics(SM_CYICON);
    DrawIcon(dc, (r.right - r.left - cx + 1) / 2, (r.bottom - r.top - cy + 1) / 2, m_hIcon);
    EndPaint(m_hWnd, &ps);
}

void CLumen_CastdDlg::OnWindowPosChanging(WINDOWPOS* pos) {
    // Takes the show flag out of each position change while a command line start is pending, so
    // nothing can make the window flash up before it is hidden.
    if (m_autoStart) pos->flags &= ~UINT(SWP_SHOWWINDOW);
}

void CLumen_CastdDlg::OnLink(int control) {
    std::wstring target = m_host.link_target(control);
    if (!target.empty()) ShellExecuteW(m_hWnd, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

// The order matters: the tray icon is removed while its window handle is still valid, the timers
// end before the services stop, and the log sink closes last of these, so messages from the
// shutdown still reach the logger.
void CLumen_CastdDlg::OnDestroy() {
    if (m_trayAdded) {
        NOTIFYICONDATAW nid{};
        nid.cbSize = sizeof nid;
        nid.hWnd = m_hWnd;
        nid.uID = TRAY_ICON_ID;
        Shell_NotifyIconW(NIM_DELETE, &nid);
        m_trayAdded = false;
    }
    KillTimer(m_hWnd, kLogTimer);
    KillTimer(m_hWnd, kStartTimer);
    KillTimer(m_hWnd, kTrayTimer);
    // Also runs when nothing is started; then only the stop of RTMP is called.
    StopAllServices();
    m_host.log_info("release all service...");
    Sleep(1000);
    m_host.close();
    // The tree does not own the list it was given, so it is released here.
    if (m_images) ImageList_Destroy(m_images);
    m_images = nullptr;
    for (HICON* icon : {&m_hIcon, &m_hIconSmall, &m_trayStop, &m_trayRun2}) {
        if (*icon) DestroyIcon(*icon);
        *icon = nullptr;
    }
}

int run_dialog(const std::wstring& cmdline, DialogHost& host, ServiceTable services, StreamListing& listing) {
    INITCOMMONCONTROLSEX icc{sizeof(INITCOMMONCONTROLSEX),
                             ICC_WIN95_CLASSES | ICC_LISTVIEW_CLASSES | ICC_TREEVIEW_CLASSES | ICC_LINK_CLASS};
    // Registers the list, tree and link classes that the dialog uses; without them the window
    // could not be created and DoModal would return -1.
    InitCommonControlsEx(&icc);
    CLumen_CastdDlg dlg(cmdline, host, std::move(services), listing);
    return dlg.DoModal();
}
