// Linked into every Windows test program: a fault no test body catches (one
// on a thread of its own, say) ends the program with the exception's code.
// Under wine the default path starts the debugger, which ends the process
// with status 0, and the crash would pass as a success.
#include <windows.h>

#include <cstdio>

namespace {

LONG WINAPI end_with_code(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* rec = info ? info->ExceptionRecord : nullptr;
    const DWORD code = rec ? rec->ExceptionCode : 1;
    std::fprintf(stderr, "unhandled exception 0x%08lx at %p: the test program ends\n", static_cast<unsigned long>(code),
                 rec ? rec->ExceptionAddress : nullptr);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), code);
    return EXCEPTION_EXECUTE_HANDLER;
}

const struct install {
    install() { SetUnhandledExceptionFilter(end_with_code); }
} s_install;

}  // namespace
