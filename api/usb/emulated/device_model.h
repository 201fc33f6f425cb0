// The adapter as seen from the USB cable: it answers setup packets, takes
// bulk OUT transfers, queues frame records for bulk IN and runs its own
// microsecond counter. It knows nothing of handles, events or slots, so any
// host-side emulation (the emulated platform, a faked usbfs) can sit on top.
//
// Not locked: whoever drives the models serialises all access to the models
// sharing one VirtualBus.
#ifndef TAMBER_EMULATED_DEVICE_MODEL_H
#define TAMBER_EMULATED_DEVICE_MODEL_H

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "bus_timing.h"
#include "fifo.h"
#include "tamber.h"
#include "usb/common/bounded_log.h"

namespace tamber::emu {

class VirtualBus;

struct Endpoint {
    uint8_t type;     // USB transfer type: 0 control, 1 isochronous, 2 bulk, 3 interrupt
    uint8_t address;  // bit 7 set for IN
};

struct ControlEntry {
    uint8_t setup[8];
    uint16_t length;  // OUT payload or IN reply actually sent
    uint8_t data[64];
};

struct ControlResult {
    bool ok;
    uint32_t transferred;
};

struct ChannelState {
    bool started = false;
    uint32_t flags = 0;
    tamber_timing timing{};
    tamber_timing data_timing{};
    uint8_t termination = 0;
    uint8_t clksrc = 0;
};

class DeviceModel {
  public:
    static constexpr size_t in_queue_capacity = 8192;

    // Joins `bus` (may be null: a lone adapter) under `bus_number`.
    DeviceModel(VirtualBus* bus, uint8_t bus_number);
    ~DeviceModel();
    DeviceModel(const DeviceModel&) = delete;
    DeviceModel& operator=(const DeviceModel&) = delete;

    // --- Descriptors ---
    uint8_t interface_number() const { return interface_number_; }
    const std::vector<Endpoint>& endpoints() const { return endpoints_; }
    void set_interface_number(uint8_t number) { interface_number_ = number; }
    void set_endpoints(std::vector<Endpoint> endpoints) { endpoints_ = std::move(endpoints); }
    bool has_endpoint(uint8_t type, uint8_t address) const;

    // --- Stored limits and configuration ---
    void set_limits(const tamber_capability* nominal, const tamber_capability* data);
    void set_config(const tamber_device_config& config) { config_ = config; }
    const ChannelState& channel(uint8_t index) const { return channels_[index]; }

    // --- Counter ---
    uint32_t counter() const;
    void set_counter(uint32_t now_us);

    // --- Endpoint 0 ---
    // One control transfer: `setup` in wire order, `data` the buffer of
    // `buffer_length` bytes holding the OUT payload or taking the IN reply.
    // A stall gives ok false. Every transfer is logged.
    ControlResult control(const uint8_t setup[8], uint8_t* data, uint32_t buffer_length);
    void stall_request(uint8_t request) { stalled_.insert(request); }
    void short_reply(uint8_t request, uint16_t length) { short_replies_[request] = length; }
    // IN request `request` answers these bytes instead, whatever it is.
    void set_reply(uint8_t request, const uint8_t* bytes, uint16_t length) {
        replies_[request].assign(bytes, bytes + length);
    }
    void clear_faults();

    // --- Bulk ---
    // One bulk OUT transfer. Only a whole 80-byte record is acted on. True
    // when the record goes on to the bus, in *to_bus with its echo id; the
    // caller hands it to the other adapters there (so it can do that outside
    // this model's lock) and queues its echo (at once, or once a paced bus
    // has carried it). A loop-back channel's frame and echo are queued here.
    bool bulk_out(const uint8_t* bytes, uint32_t length, tamber_frame* to_bus);
    // The same, queuing the echo and handing the record to the bus the model joined.
    void bulk_out(const uint8_t* bytes, uint32_t length);
    // The echo of a frame that bulk_out put on the bus, stamped now.
    void echo(const tamber_frame& sent);
    // Takes up to capacity / 80 whole records (at most 6) off the IN queue
    // into `buffer`; returns the bytes written.
    uint32_t bulk_in(uint8_t* buffer, uint32_t capacity);
    size_t queued() const { return in_queue_.size(); }
    void drop_queued() { in_queue_.clear(); }
    uint32_t dropped() const { return dropped_; }

    // A frame seen on the bus, from another adapter or node. It reaches the
    // host only on a started channel, one started with CAN FD for an FD
    // frame, and, when `sender` is given (a paced bus), one whose rates
    // match the sender's; a frame refused for any of these is counted.
    void receive_from_bus(const tamber_frame& frame, const ChannelRates* sender = nullptr);
    uint32_t bus_errors() const { return bus_errors_; }
    // The rates `channel` runs at from its stored timings.
    ChannelRates rates(uint8_t channel) const;

    // A removed adapter takes no traffic and is no longer on its bus.
    void unplug();
    bool unplugged() const { return unplugged_; }
    uint8_t bus_number() const { return bus_number_; }

    // --- Logs ---
    // The newest transfers and records, every one of them counted.
    using ControlLog = usb::BoundedLog<ControlEntry, 1024>;
    using SentLog = usb::BoundedLog<tamber_frame, 4096>;
    const ControlLog& control_log() const { return control_log_; }
    const SentLog& sent_frames() const { return sent_frames_; }
    void clear_logs();

  private:
    bool handle_request(const uint8_t setup[8], uint8_t* data, uint32_t length, uint32_t* reply);
    bool answer(uint8_t request, const uint8_t* bytes, uint32_t size, uint8_t* data, uint32_t length,
                uint32_t* reply) const;
    void log_control(const uint8_t setup[8], const uint8_t* data, uint32_t length);
    void queue_for_host(const tamber_frame& frame);

    VirtualBus* bus_;
    uint8_t bus_number_;
    bool unplugged_ = false;
    uint8_t interface_number_ = 0;
    std::vector<Endpoint> endpoints_;
    tamber_device_config config_{};
    tamber_capability nominal_{};
    tamber_capability data_{};
    uint32_t byte_order_ = 0;
    uint8_t swcan_value_ = 0;
    uint8_t swcan_bytes_[2] = {0, 0};
    uint8_t swcan_dm_ = 0;
    std::array<ChannelState, 256> channels_{};

    std::chrono::steady_clock::time_point attached_;
    uint32_t counter_offset_ = 0;
    uint32_t next_echo_id_ = 0;

    Fifo<tamber_frame> in_queue_;
    uint32_t dropped_ = 0;
    uint32_t bus_errors_ = 0;

    std::set<uint8_t> stalled_;
    std::map<uint8_t, uint16_t> short_replies_;
    std::map<uint8_t, std::vector<uint8_t>> replies_;

    ControlLog control_log_;
    SentLog sent_frames_;
};

}  // namespace tamber::emu

#endif  // TAMBER_EMULATED_DEVICE_MODEL_H
