// The version the library was built as, from the one number the project
// declares: tamber.h repeats it for callers, and a difference fails here.
#include "tamber.h"

static_assert(TAMBER_VERSION_MAJOR == TAMBER_PROJECT_VERSION_MAJOR &&
                  TAMBER_VERSION_MINOR == TAMBER_PROJECT_VERSION_MINOR &&
                  TAMBER_VERSION_PATCH == TAMBER_PROJECT_VERSION_PATCH,
              "TAMBER_VERSION_* in tamber.h differ from the project version in CMakeLists.txt");

extern "C" {

uint32_t tamber_version(void) {
    return (uint32_t{TAMBER_VERSION_MAJOR} << 16) | (uint32_t{TAMBER_VERSION_MINOR} << 8) |
           uint32_t{TAMBER_VERSION_PATCH};
}

}  // extern "C"
