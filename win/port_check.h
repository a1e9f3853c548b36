#pragma once
// The port check of the Windows build: "tcp PORT" or "udp PORT" on the
// command line tells whether the port can be bound, on the parent's console
// and in the exit code, and ends the process before any window exists.
#include <cstdint>
#include <string>

struct port_check_args {
    enum kind_t { not_a_check, bad_parameter, bad_range, tcp, udp };
    kind_t kind = not_a_check;
    uint16_t port = 0;
};

// exit codes; -1 is seen as 255 by a POSIX parent
constexpr int kPortIdle = 0;
constexpr int kPortUsed = 1;
constexpr int kPortBadArgs = -1;

// The command line as the program received it, without the program's name:
// a first word in quotes ends at the closing quote, else at the first blank;
// the blanks after it go too.
std::wstring command_tail(const wchar_t* full);

// text is the command tail, already narrow and lower-case. A port check
// begins with "tcp" or "udp"; it must be exactly two words split at single
// spaces, the first "tcp" or "udp", the second decimal digits only, 1 to 65535.
port_check_args parse_port_check(const std::string& text);

// Runs the check the command tail asks for: false when it is not a port
// check; else true with the line to print (line end included) and the exit
// code.
bool run_port_check(const std::wstring& tail, std::string& line, int& code);

// Called first by the application object: returns only when the command
// tail is not a port check, otherwise prints the line to the parent's
// console and ends the process with the check's code.
void CheckPortInUse(const std::wstring& tail);
