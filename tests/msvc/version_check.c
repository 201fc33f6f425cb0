/* A C program as MSVC builds one, linked against tamber.lib, the Windows
 * archive's MSVC import library, and against no C runtime: the C interface
 * needs none. It checks that the tamber.dll it loads is the version of the
 * header it was built with, and says so on standard output. */
#include "tamber.h"

static void say(const char* text) {
    DWORD length = 0;
    while (text[length] != 0) ++length;
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, NULL);
}

/* "major.minor.patch" of a tamber_version() value, into a buffer of 16. */
static void version_text(uint32_t version, char* out) {
    const uint32_t parts[3] = {version >> 16, (version >> 8) & 0xFF, version & 0xFF};
    char* at = out;
    for (int i = 0; i < 3; ++i) {
        char digits[4];
        int count = 0;
        uint32_t value = parts[i] & 0xFFFF;
        do {
            digits[count++] = (char)('0' + value % 10);
            value /= 10;
        } while (value != 0 && count < 3);
        while (count > 0) *at++ = digits[--count];
        *at++ = i < 2 ? '.' : '\0';
    }
}

/* The entry point itself, as there is no runtime to call main. */
void __stdcall start(void) {
    const uint32_t header = (TAMBER_VERSION_MAJOR << 16) | (TAMBER_VERSION_MINOR << 8) | TAMBER_VERSION_PATCH;
    const uint32_t library = tamber_version();
    char text[16];
    version_text(library, text);
    say("tamber.dll ");
    say(text);
    say(library == header ? ": the header's version\r\n" : ": NOT the header's version\r\n");
    ExitProcess(library == header ? 0 : 1);
}
