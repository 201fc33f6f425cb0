// The wire between emulated adapters: every adapter joins under a bus number,
// and a frame put on a bus number reaches every other adapter that joined
// under it. Not locked, like the models it carries.
#ifndef TAMBER_EMULATED_VIRTUAL_BUS_H
#define TAMBER_EMULATED_VIRTUAL_BUS_H

#include <cstdint>
#include <vector>

#include "tamber.h"

namespace tamber::emu {

class DeviceModel;

class VirtualBus {
  public:
    void join(DeviceModel* member);
    void leave(DeviceModel* member);

    // Hands `frame` to every member on `bus_number` except `sender` (null for
    // a node that is not one of the members).
    void transmit(const DeviceModel* sender, uint8_t bus_number, const tamber_frame& frame);

  private:
    std::vector<DeviceModel*> members_;
};

}  // namespace tamber::emu

#endif  // TAMBER_EMULATED_VIRTUAL_BUS_H
