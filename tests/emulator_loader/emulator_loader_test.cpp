/*
 * Checks that the emulator's functions can be loaded at run time from the plug-in library, and
 * that a failed load leaves an empty loader with a telling error. Both tests walk a table of
 * cases: each sets QT_PLUGIN_PATH for its scope, loads, and counts the members that were resolved.
 * The count and the expected total come from the same macro list. The second test also shows that
 * the loaded emulator and the one linked into this program keep separate state.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tamber_emulator_loader.h"

namespace {

const std::string pluginFile = TAMBER_PLUGIN_FILE;
// The folder above "canbus", which is what QT_PLUGIN_PATH lists: "/b/plugins/canbus/libx.so" gives
// "/b/plugins".
const std::string pluginDir = pluginFile.substr(0, pluginFile.rfind("/canbus/"));

// Sets QT_PLUGIN_PATH (unset for nullptr) while it lives.
class PluginPath {
  public:
    explicit PluginPath(const char* value) {
        const char* old = getenv("QT_PLUGIN_PATH");
        // Copied before the variable is changed, as setenv may invalidate the text getenv
        // returned.
        if (old != nullptr) saved = old;
        hadOld = old != nullptr;
        if (value != nullptr)
            setenv("QT_PLUGIN_PATH", value, 1);
        else
            unsetenv("QT_PLUGIN_PATH");
    }
    ~PluginPath() {
        if (hadOld)
            setenv("QT_PLUGIN_PATH", saved.c_str(), 1);
        else
            unsetenv("QT_PLUGIN_PATH");
    }

  private:
    std::string saved;
    // Tells an unset variable from an empty one, so that the destructor puts back the right one of
    // the two.
    bool hadOld = false;
};

int resolvedMembers(const tamber_emu_loader& loader) {
    int count = 0;
// Expands to one statement per listed function, each adding 1 for a resolved pointer and 0 for a
// null one.
#define TAMBER_EMU_COUNT(name) count += loader.name != nullptr;
    TAMBER_EMU_FUNCTIONS(TAMBER_EMU_COUNT)
#undef TAMBER_EMU_COUNT
    return count;
}

// Expands to 0 +1 +1 and so on, one for each listed function, so the total follows the list by
// itself.
constexpr int declaredFunctions = 0
#define TAMBER_EMU_ONE(name) +1
    TAMBER_EMU_FUNCTIONS(TAMBER_EMU_ONE)
#undef TAMBER_EMU_ONE
    ;

TEST(EmulatorLoader, FailsClearlyAndHoldsNothing) {
    struct Case {
        const char* what;
        const char* file;        // nullptr: search QT_PLUGIN_PATH
        const char* pluginPath;  // nullptr: unset
        const char* errorNames;  // a part of the error text
    };
    const Case cases[] = {
        {"a file that is not there", "/nonexistent/libqttamberfdcanbus.so", "", "/nonexistent/"},
        {"a library without the emulator", "libm.so.6", "", "tamber_emu_attach"},
        {"QT_PLUGIN_PATH unset", nullptr, nullptr, "not set"},
        {"QT_PLUGIN_PATH without the plug-in", nullptr, ":/nonexistent::", "/nonexistent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PluginPath path(c.pluginPath);
        tamber_emu_loader loader;
        EXPECT_EQ(tamber_emu_load(&loader, c.file), 0);
        EXPECT_NE(std::string(loader.error).find(c.errorNames), std::string::npos) << loader.error;
        EXPECT_EQ(loader.library, nullptr);
        EXPECT_EQ(resolvedMembers(loader), 0);
        tamber_emu_unload(&loader);  // harmless after a failed load
    }
}

TEST(EmulatorLoader, ResolvesEveryFunctionFromThePluginFile) {
    struct Case {
        const char* what;
        const char* file;
        std::string pluginPath;
    };
    const Case cases[] = {
        {"by its path", pluginFile.c_str(), ""},
        {"through QT_PLUGIN_PATH, past empty and missing folders", nullptr, "::/nonexistent:" + pluginDir},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PluginPath path(c.pluginPath.c_str());
        tamber_emu_loader loader;
        ASSERT_EQ(tamber_emu_load(&loader, c.file), 1) << loader.error;
        EXPECT_STREQ(loader.error, "");
        EXPECT_EQ(resolvedMembers(loader), declaredFunctions);

        // Not this program's own copy of the emulator, but the plug-in's.
        EXPECT_NE(loader.attach, &tamber_emu_attach);
        Dl_info info{};
        // dladdr names the library that holds the function. Both paths go through realpath, so
        // links or relative spellings make no difference; it allocates its results, hence the
        // frees.
        ASSERT_NE(dladdr(reinterpret_cast<void*>(loader.attach), &info), 0);
        char* where = realpath(info.dli_fname, nullptr);
        char* expected = realpath(pluginFile.c_str(), nullptr);
        ASSERT_NE(where, nullptr);
        ASSERT_NE(expected, nullptr);
        EXPECT_STREQ(where, expected);
        free(where);
        free(expected);

        // The two copies are apart: what one attaches, the other never sees.
        loader.reset();
        tamber_emu_reset();
        tamber_emu_adapter* adapter = loader.attach(nullptr, 0);
        EXPECT_EQ(loader.is_open(adapter), 0);
        EXPECT_EQ(loader.outstanding_reads(adapter), 0u);
        tamber_list* list = nullptr;
        ASSERT_EQ(tamber_list_scan(&list), 1);
        EXPECT_EQ(list->count, 0);
        tamber_list_free(list);
        loader.reset();

        // The last call through the loader's pointers must come before this, which clears them
        // all.
        tamber_emu_unload(&loader);
        EXPECT_EQ(loader.library, nullptr);
        EXPECT_EQ(resolvedMembers(loader), 0);
    }
}

}  // namespace
