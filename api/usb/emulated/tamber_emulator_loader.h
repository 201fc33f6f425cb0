/*
 * tamber_emulator_loader.h - reaches the emulator inside the loaded Qt plug-in.
 *
 * The plug-in carries its own copy of the access library and so of the
 * emulated adapters. A test that links libtamber would drive a second
 * emulator that the plug-in never sees; this header instead resolves every
 * tamber_emu_* function from the plug-in file itself, the one file that Qt
 * maps when the application asks QCanBus for the plug-in. Header only: link
 * nothing but the platform's dynamic loader (-ldl where it is separate, or
 * the CMake target tamber::emulator_loader).
 *
 *     tamber_emu_loader emu;
 *     if (!tamber_emu_load(&emu, NULL)) { fprintf(stderr, "%s\n", emu.error); ... }
 *     emu.reset();
 *     tamber_emu_adapter* adapter = emu.attach(NULL, 0);
 *     ...
 *     tamber_emu_unload(&emu);
 *
 * Every member has the type of the tamber_emu_* function of the same name
 * (emu.attach is tamber_emu_attach) and the meaning documented in
 * tamber_emulator.h. Loading before or after Qt loads the plug-in reaches the
 * same copy: the dynamic loader maps a file once. The file then stays mapped
 * until the process ends, as Qt keeps its plug-ins, so the emulator's
 * adapters and faults outlive tamber_emu_unload. For POSIX systems (dlopen);
 * C with GCC or Clang (__typeof__), or C++.
 */
#ifndef TAMBER_EMULATOR_LOADER_H
#define TAMBER_EMULATOR_LOADER_H

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tamber_emulator.h"
#include "tamber_emulator_functions.h" /* TAMBER_EMU_FUNCTIONS, made from tamber_emulator.h */

#ifdef __cplusplus
#define TAMBER_EMU_TYPEOF(expression) decltype(expression)
extern "C" {
#else
#define TAMBER_EMU_TYPEOF(expression) __typeof__(expression)
#endif

/* The plug-in's file name inside a canbus folder of QT_PLUGIN_PATH. */
#define TAMBER_EMU_PLUGIN_FILE "libqttamberfdcanbus.so"

typedef struct tamber_emu_loader {
    void* library; /* the plug-in file, held open until tamber_emu_unload */
    char error[512];
#define TAMBER_EMU_MEMBER(name) TAMBER_EMU_TYPEOF(&tamber_emu_##name) name;
    TAMBER_EMU_FUNCTIONS(TAMBER_EMU_MEMBER)
#undef TAMBER_EMU_MEMBER
} tamber_emu_loader;

/* Holds the plug-in file open and fills every member.
 * plugin_file: the plug-in's path; NULL looks for canbus/TAMBER_EMU_PLUGIN_FILE
 * in each folder of QT_PLUGIN_PATH, in order, as Qt does.
 * 1 on success. 0 with loader->error saying why (no such file, a build that
 * is not emulated, a function missing): every member is then NULL and nothing
 * is held. */
static inline int tamber_emu_load(tamber_emu_loader* loader, const char* plugin_file) {
    memset(loader, 0, sizeof *loader);
    if (plugin_file != NULL) {
        loader->library = dlopen(plugin_file, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (loader->library == NULL) snprintf(loader->error, sizeof loader->error, "%s", dlerror());
    } else {
        const char* folders = getenv("QT_PLUGIN_PATH");
        const char* folder = folders != NULL ? folders : "";
        snprintf(loader->error, sizeof loader->error, "no canbus/%s in QT_PLUGIN_PATH (%s)",
                 TAMBER_EMU_PLUGIN_FILE, folders != NULL ? folders : "not set");
        while (loader->library == NULL && *folder != '\0') {
            size_t length = strcspn(folder, ":");
            char path[4096];
            if (length > 0 && length < sizeof path - sizeof "/canbus/" TAMBER_EMU_PLUGIN_FILE) {
                snprintf(path, sizeof path, "%.*s/canbus/%s", (int)length, folder, TAMBER_EMU_PLUGIN_FILE);
                loader->library = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
            }
            folder += length + (folder[length] == ':');
        }
    }
    if (loader->library == NULL) return 0;

    /* memcpy: ISO C has no cast from dlsym's object pointer to a function pointer. */
    const char* missing = NULL;
#define TAMBER_EMU_RESOLVE(name)                                              \
    {                                                                         \
        void* symbol = dlsym(loader->library, "tamber_emu_" #name);           \
        memcpy(&loader->name, &symbol, sizeof symbol);                        \
        if (symbol == NULL && missing == NULL) missing = "tamber_emu_" #name; \
    }
    TAMBER_EMU_FUNCTIONS(TAMBER_EMU_RESOLVE)
#undef TAMBER_EMU_RESOLVE
    if (missing != NULL) {
        dlclose(loader->library);
        memset(loader, 0, sizeof *loader);
        snprintf(loader->error, sizeof loader->error,
                 "%s is not in the plug-in: not a build on the emulated USB layer?", missing);
        return 0;
    }
    loader->error[0] = '\0';
    return 1;
}

/* Drops this hold on the plug-in file and clears every member; the file
 * stays mapped, with the emulator's state. */
static inline void tamber_emu_unload(tamber_emu_loader* loader) {
    if (loader->library != NULL) dlclose(loader->library);
    memset(loader, 0, sizeof *loader);
}

#ifdef __cplusplus
}
#endif

#endif /* TAMBER_EMULATOR_LOADER_H */
