/* A C test on an installed emulated build: the emulator reached through the
 * installed plug-in with tamber_emulator_loader.h, linking nothing but the
 * dynamic loader. Exits 0 when an adapter attached through the loader
 * answers for itself (a stale or NULL one reads 0) and is not open. */
#include <stdio.h>
#include <tamber_emulator_loader.h>

int main(void) {
    tamber_emu_loader emu;
    if (!tamber_emu_load(&emu, NULL)) {
        fprintf(stderr, "emulator_from_c: %s\n", emu.error);
        return 1;
    }
    emu.reset();
    tamber_emu_adapter* adapter = emu.attach(NULL, 0);
    emu.set_counter(adapter, 1000000u);
    int ok = adapter != NULL && emu.counter(adapter) >= 1000000u && emu.is_open(adapter) == 0;
    emu.unplug(adapter);
    emu.reset();
    tamber_emu_unload(&emu);
    if (ok) printf("emulator_from_c: attached and unplugged an adapter in the plug-in's emulator\n");
    return ok ? 0 : 1;
}
