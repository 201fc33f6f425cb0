// One adapter attached to a fresh emulator and its record copied out of a
// scan, for one fuzz input. The destructor closes and frees whatever is left
// and checks that no handle stays open.
#ifndef TAMBER_FUZZ_EMULATED_RECORD_H
#define TAMBER_FUZZ_EMULATED_RECORD_H

#include "fuzz_input.h"
#include "tamber.h"
#include "tamber_emulator.h"

namespace tamber_fuzz {

class EmulatedRecord {
  public:
    EmulatedRecord() {
        tamber_emu_reset();
        adapter = tamber_emu_attach(nullptr, 0);
        TAMBER_FUZZ_CHECK(adapter != nullptr);
        TAMBER_FUZZ_CHECK(tamber_list_scan(&list) == 1);
        TAMBER_FUZZ_CHECK(tamber_dev_get(list, 0, &device) == 1);
    }
    ~EmulatedRecord() {
        tamber_dev_close(device);
        tamber_dev_free(device);
        tamber_list_free(list);
        TAMBER_FUZZ_CHECK(tamber_emu_live_handles() == 0);
    }
    EmulatedRecord(const EmulatedRecord&) = delete;
    EmulatedRecord& operator=(const EmulatedRecord&) = delete;

    tamber_emu_adapter* adapter = nullptr;
    tamber_list* list = nullptr;
    tamber_device* device = nullptr;
};

}  // namespace tamber_fuzz

#endif  // TAMBER_FUZZ_EMULATED_RECORD_H
