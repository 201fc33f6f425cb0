// One table row per vendor request and one function that sends a row.
#include "control.h"

#include "last_error.h"
#include "usb/usb.h"

namespace tamber::control {
namespace {

// Where wValue comes from: the fixed 1 of the interface-level reads, the
// caller's channel or single-wire value, or 0.
enum class Value : uint8_t { one, argument, zero };
// Where wIndex comes from: the record's interface number, or 0.
enum class Index : uint8_t { interface_number, zero };

// A row fixes everything about a request except its argument and payload, so a new request needs
// only a row and a thin wrapper around send.
struct Request {
    uint8_t request_type;
    uint8_t request;
    Value value;
    Index index;
    // Serves both as wLength and as the buffer size given to the transfer, so each wrapper must
    // pass a buffer of at least this many bytes.
    uint16_t length;
    tamber_err failure;
};

constexpr Request byte_order{
    TAMBER_REQTYPE_OUT,       TAMBER_REQ_BYTE_ORDER, Value::one, Index::interface_number, 4,
    TAMBER_ERR_SET_BYTE_ORDER};
constexpr Request timing{TAMBER_REQTYPE_OUT,   TAMBER_REQ_TIMING, Value::argument, Index::zero, 20,
                         TAMBER_ERR_SET_TIMING};
// Eight bytes are the two 32-bit words that set_mode packs: the mode, then the flags.
constexpr Request mode{TAMBER_REQTYPE_OUT, TAMBER_REQ_MODE, Value::argument, Index::interface_number, 8,
                       TAMBER_ERR_SET_MODE};
constexpr Request capabilities{
    TAMBER_REQTYPE_IN,          TAMBER_REQ_CAPABILITIES, Value::argument, Index::zero, 40,
    TAMBER_ERR_GET_CAPABILITIES};
constexpr Request device_config{
    TAMBER_REQTYPE_IN,           TAMBER_REQ_DEVICE_CONFIG, Value::one, Index::interface_number, 12,
    TAMBER_ERR_GET_DEVICE_CONFIG};
constexpr Request timestamp{
    TAMBER_REQTYPE_IN,       TAMBER_REQ_TIMESTAMP, Value::one, Index::interface_number, 4,
    TAMBER_ERR_GET_TIMESTAMP};
constexpr Request data_timing{
    TAMBER_REQTYPE_OUT, TAMBER_REQ_DATA_TIMING, Value::argument, Index::zero, 20, TAMBER_ERR_SET_DATA_TIMING};
constexpr Request data_capabilities{TAMBER_REQTYPE_IN,
                                    TAMBER_REQ_DATA_CAPABILITIES,
                                    Value::argument,
                                    Index::zero,
                                    40,
                                    TAMBER_ERR_GET_DATA_CAPABILITIES};
constexpr Request swcan{TAMBER_REQTYPE_OUT,  TAMBER_REQ_SWCAN, Value::argument, Index::interface_number, 2,
                        TAMBER_ERR_SET_SWCAN};
constexpr Request termination{
    TAMBER_REQTYPE_OUT, TAMBER_REQ_TERMINATION, Value::argument, Index::zero, 1, TAMBER_ERR_SET_TERMINATION};
constexpr Request clksrc{TAMBER_REQTYPE_OUT,   TAMBER_REQ_CLKSRC, Value::argument, Index::zero, 1,
                         TAMBER_ERR_SET_CLKSRC};
// The value travels in the payload here, so wValue stays 0. The failure code is the one swcan
// uses, so last_error alone does not tell the two requests apart.
constexpr Request swcan_dm{TAMBER_REQTYPE_OUT,  TAMBER_REQ_SWCAN_DM, Value::zero, Index::interface_number, 1,
                           TAMBER_ERR_SET_SWCAN};

// `buffer` is the payload of an OUT request or the destination of an IN
// reply, row.length bytes either way.
bool send(tamber_device* device, const Request& row, uint8_t argument, void* buffer) {
    usb::SetupPacket setup{};
    setup.request_type = row.request_type;
    setup.request = row.request;
    // Only Value::argument rows look at `argument`; for the others the 0 their wrappers pass is
    // ignored.
    setup.value = row.value == Value::one ? 1 : row.value == Value::argument ? argument : 0;
    setup.index = row.index == Index::interface_number ? device->interface_number : 0;
    setup.length = row.length;
    uint32_t transferred = 0;  // a short reply is not a failure
    const bool ok = usb::control_transfer(device->winusb_handle, setup, buffer, row.length, &transferred);
    // The row's own failure code goes along with the result, which is how the wrappers can return
    // this value without setting an error themselves.
    return outcome(device, ok, row.failure);
}

// Writes the low byte first whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
void put_u32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

bool set_byte_order(tamber_device* device) {
    uint8_t word[4];
    put_u32(word, TAMBER_BYTE_ORDER_WORD);
    return send(device, byte_order, 0, word);
}

// The timing record goes out from the caller's record unchanged; the platform
// only reads an OUT payload.
bool set_timing(tamber_device* device, uint8_t channel, const tamber_timing* record) {
    // The cast is needed because send takes one non-const buffer for both directions, and IN
    // requests write through it.
    return send(device, timing, channel, const_cast<tamber_timing*>(record));
}

bool set_data_timing(tamber_device* device, uint8_t channel, const tamber_timing* record) {
    return send(device, data_timing, channel, const_cast<tamber_timing*>(record));
}

// Starting a channel sends 1 with the caller's flags, stopping it sends 0 and 0. With flags 0x10,
// a start goes out as 01 00 00 00 10 00 00 00. The parameter is not called `mode` because that
// would hide the row of that name.
bool set_mode(tamber_device* device, uint8_t channel, uint32_t mode_value, uint32_t flags) {
    uint8_t payload[8];
    put_u32(payload, mode_value);
    put_u32(payload + 4, flags);
    return send(device, mode, channel, payload);
}

// The reply lands directly in the caller's record, which must hold 40 bytes; no field is converted
// or checked here.
bool get_capabilities(tamber_device* device, uint8_t channel, tamber_capability* destination) {
    return send(device, capabilities, channel, destination);
}

bool get_data_capabilities(tamber_device* device, uint8_t channel, tamber_capability* destination) {
    return send(device, data_capabilities, channel, destination);
}

bool get_device_config(tamber_device* device, tamber_device_config* destination) {
    return send(device, device_config, 0, destination);
}

// The four reply bytes are stored as they arrive, with no counterpart to put_u32 to reorder them.
bool get_timestamp(tamber_device* device, uint32_t* destination) {
    return send(device, timestamp, 0, destination);
}

// The first value goes into wValue and only the two bytes form the payload, in the order given.
bool set_swcan(tamber_device* device, uint8_t value, uint8_t byte0, uint8_t byte1) {
    uint8_t payload[2] = {byte0, byte1};
    return send(device, swcan, value, payload);
}

// The by-value parameter itself is the one-byte buffer. It is sent as given;
// tamber_channel_set_termination has already turned any nonzero enable into TAMBER_TERMINATION_ON.
bool set_termination(tamber_device* device, uint8_t channel, uint8_t payload) {
    return send(device, termination, channel, &payload);
}

bool set_clksrc(tamber_device* device, uint8_t channel, uint8_t byte) {
    return send(device, clksrc, channel, &byte);
}

bool set_swcan_dm(tamber_device* device, uint8_t value) { return send(device, swcan_dm, 0, &value); }

}  // namespace tamber::control
