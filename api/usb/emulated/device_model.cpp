/*
 * Emulates one USB CAN adapter in memory: control requests set up its channels, and frames written
 * by the host come back as echoes and go out to a virtual bus. A channel must be started by a mode
 * request before bulk_out() accepts its frames or receive_from_bus() hears any. Echoes, looped
 * frames and received frames share one bounded queue, which bulk_in() drains in order. Scripted
 * stalls, short replies and canned replies change how control() answers. Nothing here takes a
 * lock, so the caller must keep calls from overlapping.
 */
#include "device_model.h"

#include <algorithm>
#include <cstring>

#include "virtual_bus.h"

namespace tamber::emu {
namespace {

constexpr tamber_capability default_nominal{0, 48000000, 1, 256, 1, 128, 128, 1, 512, 1};
constexpr tamber_capability default_data{0, 48000000, 1, 32, 1, 16, 16, 1, 32, 1};

// What the adapter accepts on endpoint 0. A request addressed to a channel
// carries it in wValue and is stalled for a channel the adapter lacks.
struct RequestRow {
    // For an OUT request `size` is the least payload accepted; for an IN request it is the full
    // reply, which must fit the 40-byte state buffer in handle_request().
    uint8_t request;
    bool in;
    uint16_t size;  // payload or reply
    bool per_channel;
};

constexpr RequestRow requests[] = {
    {TAMBER_REQ_BYTE_ORDER, false, 4, false},    {TAMBER_REQ_TIMING, false, 20, true},
    {TAMBER_REQ_MODE, false, 8, true},           {TAMBER_REQ_CAPABILITIES, true, 40, true},
    {TAMBER_REQ_DEVICE_CONFIG, true, 12, false}, {TAMBER_REQ_TIMESTAMP, true, 4, false},
    {TAMBER_REQ_DATA_TIMING, false, 20, true},   {TAMBER_REQ_DATA_CAPABILITIES, true, 40, true},
    {TAMBER_REQ_SWCAN, false, 2, false},         {TAMBER_REQ_TERMINATION, false, 1, true},
    {TAMBER_REQ_CLKSRC, false, 1, true},         {TAMBER_REQ_SWCAN_DM, false, 1, false},
};

const RequestRow* find_request(uint8_t request) {
    for (const RequestRow& row : requests) {
        if (row.request == request) return &row;
    }
    return nullptr;
}

uint16_t get_u16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }

uint32_t get_u32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Bit 7 of the setup packet's first byte gives the direction and bits 5 and 6 the type, so 0xC1 is
// a vendor request that reads from the adapter.
constexpr uint8_t request_type_direction_in = 0x80;
constexpr uint8_t request_type_kind_mask = 0x60;
constexpr uint8_t request_type_vendor = 0x40;

}  // namespace

DeviceModel::DeviceModel(VirtualBus* bus, uint8_t bus_number)
    : bus_(bus),
      bus_number_(bus_number),
      endpoints_{{2, 0x81}, {2, 0x02}},
      nominal_(default_nominal),
      data_(default_data),
      attached_(std::chrono::steady_clock::now()) {
    // Joining comes last, when the members are initialised, because the bus may deliver frames
    // from then on.
    if (bus_ != nullptr) bus_->join(this);
}

DeviceModel::~DeviceModel() {
    // After unplug() this is a second leave() for the same model, so the bus has to accept one
    // that has already left.
    if (bus_ != nullptr) bus_->leave(this);
}

bool DeviceModel::has_endpoint(uint8_t type, uint8_t address) const {
    return std::any_of(endpoints_.begin(), endpoints_.end(),
                       [&](const Endpoint& e) { return e.type == type && e.address == address; });
}

// A null argument keeps the present limits. The clock_hz given here also feeds rates(), so
// changing it changes which senders a channel hears.
void DeviceModel::set_limits(const tamber_capability* nominal, const tamber_capability* data) {
    if (nominal != nullptr) nominal_ = *nominal;
    if (data != nullptr) data_ = *data;
}

// Microseconds since construction plus the offset, cut to 32 bits, so the value wraps to 0 after
// about 71.6 minutes.
uint32_t DeviceModel::counter() const {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - attached_);
    return static_cast<uint32_t>(static_cast<uint64_t>(elapsed.count()) + counter_offset_);
}

// Relies on unsigned wrap-around to move the counter either way: from 1000 to 200 it adds
// 4294966496, and the next sum, cut to 32 bits, is 200 plus the time passed.
void DeviceModel::set_counter(uint32_t now_us) { counter_offset_ += now_us - counter(); }

void DeviceModel::clear_faults() {
    stalled_.clear();
    short_replies_.clear();
    replies_.clear();
}

void DeviceModel::clear_logs() {
    control_log_.clear();
    sent_frames_.clear();
}

// Runs one endpoint 0 transfer and logs it, stalled or not; after unplug() it fails without a log
// entry. The length is the smaller of wLength and the caller's buffer, and 0 when there is no data
// pointer.
ControlResult DeviceModel::control(const uint8_t setup[8], uint8_t* data, uint32_t buffer_length) {
    if (unplugged_) return {false, 0};
    const uint32_t length = data == nullptr ? 0u : std::min<uint32_t>(get_u16(setup + 6), buffer_length);
    const bool in = (setup[0] & request_type_direction_in) != 0;
    uint32_t reply = 0;
    // The stall check comes first, so a stalled request changes no adapter state.
    const bool ok = stalled_.count(setup[1]) == 0 && handle_request(setup, data, length, &reply);
    // A stalled IN request sent no reply; an OUT request's payload was sent
    // whatever the adapter made of it.
    log_control(setup, data, in ? (ok ? reply : 0) : length);
    return {ok, in ? reply : (ok ? length : 0)};
}

bool DeviceModel::handle_request(const uint8_t setup[8], uint8_t* data, uint32_t length, uint32_t* reply) {
    if ((setup[0] & request_type_direction_in) != 0) {
        // Canned replies are looked up before the table, so they also answer requests the table
        // lacks or channels the adapter does not have.
        const auto set = replies_.find(setup[1]);
        if (set != replies_.end()) {
            return answer(setup[1], set->second.data(), static_cast<uint32_t>(set->second.size()), data,
                          length, reply);
        }
    }
    const RequestRow* row = find_request(setup[1]);
    if (row == nullptr) return false;
    if ((setup[0] & request_type_kind_mask) != request_type_vendor) return false;
    if (((setup[0] & request_type_direction_in) != 0) != row->in) return false;
    const uint16_t value = get_u16(setup + 2);
    if (row->per_channel && value > config_.max_channel_index) return false;
    // Requests that are not per channel may carry any wValue, so the index is masked to one byte;
    // their cases do not touch `channel`.
    ChannelState& channel = channels_[value & 0xFF];

    if (!row->in) {
        // A short payload is refused before any state changes, and bytes beyond the row's size are
        // ignored.
        if (length < row->size) return false;
        switch (row->request) {
            case TAMBER_REQ_BYTE_ORDER:
                byte_order_ = get_u32(data);
                break;
            case TAMBER_REQ_TIMING:
                std::memcpy(&channel.timing, data, sizeof channel.timing);
                break;
            case TAMBER_REQ_DATA_TIMING:
                std::memcpy(&channel.data_timing, data, sizeof channel.data_timing);
                break;
            case TAMBER_REQ_MODE:
                // Only mode 1 starts the channel; any other value stops it, and the flags are
                // stored either way.
                channel.started = get_u32(data) == 1;
                channel.flags = get_u32(data + 4);
                break;
            case TAMBER_REQ_SWCAN:
                swcan_value_ = static_cast<uint8_t>(value);
                std::memcpy(swcan_bytes_, data, 2);
                break;
            case TAMBER_REQ_TERMINATION:
                channel.termination = data[0];
                break;
            case TAMBER_REQ_CLKSRC:
                channel.clksrc = data[0];
                break;
            case TAMBER_REQ_SWCAN_DM:
                swcan_dm_ = data[0];
                break;
            default:
                return false;
        }
        return true;
    }

    uint8_t state[40] = {};
    switch (row->request) {
        case TAMBER_REQ_CAPABILITIES:
            std::memcpy(state, &nominal_, sizeof nominal_);
            break;
        case TAMBER_REQ_DATA_CAPABILITIES:
            std::memcpy(state, &data_, sizeof data_);
            break;
        case TAMBER_REQ_DEVICE_CONFIG:
            std::memcpy(state, &config_, sizeof config_);
            break;
        case TAMBER_REQ_TIMESTAMP: {
            const uint32_t now = counter();
            std::memcpy(state, &now, sizeof now);
            break;
        }
        default:
            return false;
    }
    return answer(row->request, state, row->size, data, length, reply);
}

// An IN reply of `size` bytes, cut to the length asked and to a short reply.
bool DeviceModel::answer(uint8_t request, const uint8_t* bytes, uint32_t size, uint8_t* data, uint32_t length,
                         uint32_t* reply) const {
    // With 40 bytes to send and 64 asked, n is 40; a short reply of 12 cuts it to 12. The request
    // still succeeds, so the caller must check the count.
    uint32_t n = std::min(size, length);
    const auto cut = short_replies_.find(request);
    if (cut != short_replies_.end()) n = std::min<uint32_t>(n, cut->second);
    if (n > 0) std::memcpy(data, bytes, n);
    *reply = n;
    return true;
}

void DeviceModel::log_control(const uint8_t setup[8], const uint8_t* data, uint32_t length) {
    ControlEntry entry{};
    std::memcpy(entry.setup, setup, sizeof entry.setup);
    // The full length is kept even when the entry's data holds only the first part; it fits 16
    // bits because wLength does.
    entry.length = static_cast<uint16_t>(length);
    if (length > 0) std::memcpy(entry.data, data, std::min<uint32_t>(length, sizeof entry.data));
    control_log_.push(entry);
}

void DeviceModel::queue_for_host(const tamber_frame& frame) {
    // When the queue is full the new frame is dropped and counted, and the older ones stay.
    if (in_queue_.size() >= in_queue_capacity) {
        ++dropped_;
        return;
    }
    in_queue_.push_back(frame);
}

// True means that the caller still has to echo the frame and put it on the bus. False covers both
// refused frames and loopback, where the work is already done.
bool DeviceModel::bulk_out(const uint8_t* bytes, uint32_t length, tamber_frame* to_bus) {
    if (unplugged_ || length != TAMBER_FRAME_SIZE) return false;
    tamber_frame frame;
    std::memcpy(&frame, bytes, sizeof frame);
    // Logged before the channel checks, so the log also holds frames that are then refused.
    sent_frames_.push(frame);
    if (frame.channel > config_.max_channel_index) return false;
    const ChannelState& channel = channels_[frame.channel];
    if (!channel.started) return false;

    // The received marker is skipped when numbering, or the host would take an echo of its own
    // frame for a received one.
    if (next_echo_id_ == TAMBER_ECHO_ID_RECEIVED) next_echo_id_ = 0;
    frame.echo_id = next_echo_id_++;

    // Loopback queues the echo first and then a received copy with the same timestamp; nothing
    // reaches the bus.
    if ((channel.flags & TAMBER_MODE_LOOP_BACK) != 0) {
        tamber_frame echoed = frame;
        echoed.timestamp_us = counter();
        queue_for_host(echoed);
        tamber_frame looped = echoed;
        looped.echo_id = TAMBER_ECHO_ID_RECEIVED;
        queue_for_host(looped);
        return false;
    }
    *to_bus = frame;
    return true;
}

void DeviceModel::bulk_out(const uint8_t* bytes, uint32_t length) {
    tamber_frame frame;
    if (!bulk_out(bytes, length, &frame)) return;
    // Echoing before transmitting puts the sender's echo in its queue ahead of anything the
    // transmission brings back.
    echo(frame);
    if (bus_ != nullptr) bus_->transmit(this, bus_number_, frame);
}

void DeviceModel::echo(const tamber_frame& sent) {
    tamber_frame echo = sent;
    echo.timestamp_us = counter();
    queue_for_host(echo);
}

namespace {

// The 1 is the fixed synchronisation quantum. At 48 MHz with brp 6 and segments 6, 7 and 2, a bit
// takes 6 * 16 = 96 clocks, giving 500000 bit/s. A brp of 0 gives rate 0.
double bitrate(uint32_t clock_hz, const tamber_timing& t) {
    const uint64_t quanta = uint64_t{t.brp} * (1 + uint64_t{t.prop_seg} + t.phase_seg1 + t.phase_seg2);
    return t.brp == 0 ? 0.0 : static_cast<double>(clock_hz) / static_cast<double>(quanta);
}

// Two controllers hear each other while their bit times differ by less than
// a real bus's clock tolerance allows.
bool same_rate(double a, double b) { return a == b || (a > 0 && b > 0 && a < b * 1.01 && b < a * 1.01); }

}  // namespace

ChannelRates DeviceModel::rates(uint8_t channel) const {
    const ChannelState& state = channels_[channel];
    return {bitrate(nominal_.clock_hz, state.timing), bitrate(data_.clock_hz, state.data_timing),
            (state.flags & TAMBER_MODE_FD) != 0};
}

// A null sender skips the rate comparison. Frames for a missing channel are ignored, while an
// unheard frame on an existing one counts as a bus error.
void DeviceModel::receive_from_bus(const tamber_frame& frame, const ChannelRates* sender) {
    if (unplugged_ || frame.channel > config_.max_channel_index) return;
    const ChannelRates own = rates(frame.channel);
    const bool fd = (frame.flags & TAMBER_FLAG_FD) != 0;
    // A receiver at 500000 bit/s hears a sender at 504000, within 1 percent, but not one at
    // 250000. The data rate matters only for FD frames, which also need FD mode on this channel.
    const bool heard = channels_[frame.channel].started && (!fd || own.fd) &&
                       (sender == nullptr || (same_rate(own.nominal, sender->nominal) &&
                                              (!fd || same_rate(own.data, sender->data))));
    if (!heard) {
        ++bus_errors_;
        return;
    }
    tamber_frame received = frame;
    received.echo_id = TAMBER_ECHO_ID_RECEIVED;
    received.timestamp_us = counter();
    queue_for_host(received);
}

// Copies whole frames only: a buffer smaller than one frame gets 0 bytes and the queue keeps its
// frames.
uint32_t DeviceModel::bulk_in(uint8_t* buffer, uint32_t capacity) {
    const size_t count =
        std::min<size_t>({capacity / TAMBER_FRAME_SIZE, TAMBER_RX_MAX_FRAMES, in_queue_.size()});
    for (size_t i = 0; i < count; ++i) {
        std::memcpy(buffer + i * TAMBER_FRAME_SIZE, &in_queue_.front(), TAMBER_FRAME_SIZE);
        in_queue_.pop_front();
    }
    return static_cast<uint32_t>(count * TAMBER_FRAME_SIZE);
}

// Frames not yet read are lost, but the logs and channel settings stay readable.
void DeviceModel::unplug() {
    unplugged_ = true;
    in_queue_.clear();
    if (bus_ != nullptr) bus_->leave(this);
}

}  // namespace tamber::emu
