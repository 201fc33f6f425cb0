// The vendor control requests, one operation per request. Each sends one
// synchronous control transfer on the record's interface handle, stores its
// outcome in last_error (TAMBER_ERR_OK or the request's own code) and
// returns it. IN replies are written straight into their destination; a
// short reply counts as success and leaves the rest of it as it was.
#ifndef TAMBER_CONTROL_H
#define TAMBER_CONTROL_H

#include <cstdint>

#include "tamber.h"

namespace tamber::control {

bool set_byte_order(tamber_device* device);
bool set_timing(tamber_device* device, uint8_t channel, const tamber_timing* timing);
bool set_data_timing(tamber_device* device, uint8_t channel, const tamber_timing* timing);
bool set_mode(tamber_device* device, uint8_t channel, uint32_t mode, uint32_t flags);
bool get_capabilities(tamber_device* device, uint8_t channel, tamber_capability* destination);
bool get_data_capabilities(tamber_device* device, uint8_t channel, tamber_capability* destination);
bool get_device_config(tamber_device* device, tamber_device_config* destination);
bool get_timestamp(tamber_device* device, uint32_t* destination);
bool set_swcan(tamber_device* device, uint8_t value, uint8_t byte0, uint8_t byte1);
bool set_termination(tamber_device* device, uint8_t channel, uint8_t payload);
bool set_clksrc(tamber_device* device, uint8_t channel, uint8_t clksrc);
bool set_swcan_dm(tamber_device* device, uint8_t value);

}  // namespace tamber::control

#endif  // TAMBER_CONTROL_H
