#pragma once
// Integer results of the IM service beside the shared ones of core/result.h.
namespace im {

constexpr int kImOk = 0;
constexpr int kImFraming = 110;         // framing, JSON or loss-list error
constexpr int kImNoPackage = 1001;      // a task without a message
constexpr int kImNoHandler = 1002;      // no handler; registration on a gone connection
constexpr int kImNoMemory = 1005;       // block pool exhausted: the connection closes
constexpr int kImFileOpen = 1006;       // the task's file cannot be opened
constexpr int kImUnknownFileCmd = 1009;  // unknown file command or task kind
constexpr int kImPoolRefused = 1010;    // the task pool refused the message
constexpr int kImUnknownOpenCmd = 2003;  // unknown "cmd" in a file open
constexpr int kImChunkRange = 2009;     // chunk number or length outside the file
constexpr int kImUnknownPeer = 2017;    // unknown connection or file task
constexpr int kImFileIo = 2018;         // file read, seek or write failure
constexpr int kImShutDown = 2020;       // reader shut down; chunk without open file
constexpr int kImRegistered = 2024;     // task or relay registration refused
constexpr int kImKeep = -2;             // the handler keeps the message

}  // namespace im
