/*
 * Keeps a flat list of model pointers it does not own and delivers frames by direct calls in join
 * order, reading each member's bus number at delivery, not at join.
 */
#include "virtual_bus.h"

#include <algorithm>

#include "device_model.h"

namespace tamber::emu {

void VirtualBus::join(DeviceModel* member) { members_.push_back(member); }

void VirtualBus::leave(DeviceModel* member) {
    members_.erase(std::remove(members_.begin(), members_.end(), member), members_.end());
}

void VirtualBus::transmit(const DeviceModel* sender, uint8_t bus_number, const tamber_frame& frame) {
    for (DeviceModel* member : members_) {
        if (member != sender && member->bus_number() == bus_number) member->receive_from_bus(frame);
    }
}

}  // namespace tamber::emu
