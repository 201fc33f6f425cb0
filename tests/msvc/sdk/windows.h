/* The little of the Windows SDK's windows.h that tamber.h and the program
 * use, written for this check: no Windows SDK is at hand where it runs, and
 * mingw-w64's headers do not build in MSVC mode. The types have the SDK's
 * sizes on 64-bit Windows, which tamber.h's layout checks hold them to. */
#ifndef TAMBER_MSVC_CHECK_WINDOWS_H
#define TAMBER_MSVC_CHECK_WINDOWS_H

typedef int BOOL;
typedef unsigned long DWORD;
typedef unsigned __int64 ULONG_PTR;
typedef void* HANDLE;
typedef void* PVOID;
typedef wchar_t WCHAR;

typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        } DUMMYSTRUCTNAME;
        PVOID Pointer;
    } DUMMYUNIONNAME;
    HANDLE hEvent;
} OVERLAPPED;

#define STD_OUTPUT_HANDLE ((DWORD)-11)

__declspec(dllimport) HANDLE __stdcall GetStdHandle(DWORD handle);
__declspec(dllimport) BOOL __stdcall WriteFile(HANDLE file, const void* buffer, DWORD length, DWORD* written,
                                               OVERLAPPED* overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);

#endif
