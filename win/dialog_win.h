#pragma once
// The Win32 main dialog: maps dialog 102's controls onto DialogModel.

#include <windows.h>

#include <commctrl.h>

#include <memory>
#include <string>

#include "win/dialog_model.h"

// The About box (dialog 100): the main icon, the version text and OK.
class CAboutDlg {
public:
    static void DoModal(HWND owner);
};

class CLumen_CastdDlg {
public:
    CLumen_CastdDlg(const std::wstring& cmdline, lumen_win::DialogHost& host, lumen_win::ServiceTable services,
                    lumen_win::StreamListing& listing);
    ~CLumen_CastdDlg();
    CLumen_CastdDlg(const CLumen_CastdDlg&) = delete;
    CLumen_CastdDlg& operator=(const CLumen_CastdDlg&) = delete;

    // Runs the dialog until its window is destroyed; 0, or -1 when it could
    // not be created.
    int DoModal();

    // the logger's subscriber: queues the line, touches no control
    static void AppendLogLine(int32_t level, const char* text, void* dialog);

private:
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    INT_PTR Handle(UINT msg, WPARAM wp, LPARAM lp);
    // Enter and Escape never reach the dialog manager
    bool PreTranslateMessage(MSG& msg);

    BOOL OnInitDialog();
    void OnStartStop();
    void OnToggleView();
    void OnBackground();
    void OnTimer(UINT_PTR id);
    void OnTreeDblClk();
    void OnLogDblClk(int item);
    void OnTrayNotification(WPARAM id, LPARAM event);
    void OnExitService();
    void OnSysCommand(WPARAM cmd, LPARAM lp);
    void OnPaint();
    void OnWindowPosChanging(WINDOWPOS* pos);
    void OnDestroy();
    void OnLink(int control);

    void StopAllServices();
    void ShowTray(const lumen_win::TrayState& state);
    void ReadFields(lumen_win::DialogFields& fields);
    void FillFields(const lumen_win::DialogSettings& settings);
    std::wstring Text(int control);
    HTREEITEM InsertTreeItem(HTREEITEM parent, const lumen_win::TreeItem& item);

    std::wstring m_cmdline;
    lumen_win::DialogHost& m_host;
    lumen_win::StreamListing& m_listing;
    std::unique_ptr<lumen_win::DialogModel> m_model;
    HWND m_hWnd = nullptr;
    HICON m_hIcon = nullptr, m_hIconSmall = nullptr, m_trayStop = nullptr, m_trayRun2 = nullptr;
    HIMAGELIST m_images = nullptr;
    bool m_trayAdded = false;
    bool m_trayAnimated = false;
    bool m_trayFrame = false;
    bool m_viewTree = false;
    bool m_autoStart = false;
};

// The dialog over a given host and service table (the server's own, or a
// test's): returns when the dialog has ended.
int run_dialog(const std::wstring& cmdline, lumen_win::DialogHost& host, lumen_win::ServiceTable services,
               lumen_win::StreamListing& listing);
