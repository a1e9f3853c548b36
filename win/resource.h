#pragma once
// Resource and control ids of the main dialog, shared by the resource
// script, the dialog and its test driver.

#define IDM_ABOUTBOX 0x0010
#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_LUMEN_CASTD_DIALOG 102
#define IDR_MAINFRAME 128
#define IDR_TRAY_MENU 130
#define IDI_TRAY_RUN2 132
#define IDI_TRAY_STOP 133
#define IDI_TREE_APP 136
#define IDI_TREE_SESSION 137
#define IDI_TREE_PLAYER 138
#define IDI_TREE_PUSH 139
#define IDI_TREE_MEDIA 140
#define IDI_TREE_COUNT 144

#define IDC_START_STOP 1000
#define IDC_RTMP_PORT 1001
#define IDC_LINK_HOME 1002
#define IDC_HTTP_PORT 1003
#define IDC_HTTP_ON 1004
#define IDC_STATUS 1005
#define IDC_LINK_SITE 1006
#define IDC_LOG_LIST 1007
#define IDC_TOGGLE_VIEW 1010
#define IDC_STREAM_TREE 1011
#define IDC_BACKGROUND 1012
#define IDC_RTSP_PORT 1014
#define IDC_RTSP_ON 1015
#define IDC_HTTPS_PORT 1016
#define IDC_HTTPS_ON 1017
#define IDC_FEEDBACK 1018
#define IDC_SRT_PORT 1019
#define IDC_SRT_ON 1020
#define IDC_SIP_PORT 1022
#define IDC_TURN_ON 1024
#define IDC_SIP_ON 1028
#define IDC_IMS_PORT 1029
#define IDC_IMS_ON 1030
#define IDC_TURN_PORT 1031
#define IDC_LINK_API 1033
#define IDC_LINK_WHIP 1039
#define IDC_LINK_ROOMS 1040

#define ID_TRAY_EXIT 32773
#define IDC_STATIC_TEXT -1

// the notification-area icon and its callback message
#define TRAY_ICON_ID 10000
#define WM_TRAY_NOTIFY (WM_USER + 100)
