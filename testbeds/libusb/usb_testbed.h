// A umockdev testbed whose USB devices are the emulated adapters' device
// model: each adapter is a sysfs device with its descriptors and a device
// node whose usbfs requests (URBs for control and bulk, reaping, discarding,
// claiming, capabilities) are answered from its model. Programs using it run
// under umockdev-wrapper, and the real libusb reaches the adapters as it
// reaches hardware.
//
// libusb polls a usbfs descriptor for writability to learn that a URB can be
// reaped. Each node is a FIFO kept full while its adapter has nothing to
// reap, and drained while it has, so that poll reports exactly that.
#ifndef TAMBER_LIBUSB_TESTBED_USB_TESTBED_H
#define TAMBER_LIBUSB_TESTBED_USB_TESTBED_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "descriptor_builder.h"
#include "device_model.h"
#include "device_path.h"
#include "model_calls.h"
#include "virtual_bus.h"

namespace tamber::usb::testbed {

enum class OsDescriptors : uint8_t { os20, os10, none };

// A kernel driver bound to the adapter's interface, as one may be on a host.
enum class KernelDriver : uint8_t { none, detachable, undetachable };

struct AdapterOptions {
    DeviceShape shape;
    OsDescriptors os = OsDescriptors::os20;
    KernelDriver driver = KernelDriver::none;
    uint8_t port = 0;  // of bus 1; 0: the next port never used
    // A name of the test's own that the libusb layer opens and lists instead
    // of the port's path; empty: none.
    std::u16string alias;
};

// Faults a test injects through usbfs: those of bulk URBs, and a refused
// claim of the interface.
struct UsbfsFaults : testbeds::BulkFaults {
    bool claim = false;
    // Nobody may open the device node, as without the udev rule: its mode
    // is 0 (see deny_access).
    bool open_denied = false;
};

// Whether the calling thread keeps the capabilities that let root open any
// file whatever its mode (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH): without
// them, root meets a device node it may not open as a user does.
void bypass_file_modes(bool bypass);

class Adapter;

class Testbed {
  public:
    // The process's testbed, made on first use. Null outside umockdev-wrapper,
    // and in a process started inside another process's testbed.
    static Testbed* instance();

    // A process starts with two adapters on virtual bus 0, plugged in when
    // the libusb layer first starts libusb (its hooks, layer_hooks.h),
    // unless a test has attached or cleared adapters before. A test's first
    // attach or clear unplugs them.
    void attach_defaults_once();

    // Plugs an adapter into the next free port of bus 1; its model joins
    // `bus_number` of the virtual bus.
    Adapter* attach(const AdapterOptions& options, uint8_t bus_number = 0);
    // The adapter vanishes: every URB ends, every later request fails, and
    // it is gone from sysfs.
    void unplug(Adapter* adapter);
    // Removes every adapter.
    void clear();
    // The adapter's device re-enumerates with descriptors made from its
    // current options (as a device does after a firmware change), keeping
    // its model; only while no client has it claimed. False when claimed.
    bool replug(Adapter* adapter);
    // `adapter` when it was attached since the last clear, else null.
    Adapter* find(const void* adapter);

    // Set and read with the mutex held.
    AdapterOptions& options(Adapter* adapter);
    UsbfsFaults& faults(Adapter* adapter);
    // Gives the device node the mode faults(adapter).open_denied asks for;
    // call with the mutex held.
    void apply_node_mode(Adapter* adapter);
    bool claimed(const Adapter* adapter);

    // Guards every model; held while the caller touches one.
    std::mutex& mutex();
    emu::DeviceModel& model(Adapter* adapter);
    emu::VirtualBus& bus();
    // The adapter's path as the libusb layer names it.
    std::u16string path(const Adapter* adapter) const;
    // How often a client has opened the adapter's node.
    uint32_t opens(const Adapter* adapter);
    // Whether the kernel driver is bound to the interface now.
    bool driver_bound(const Adapter* adapter);
    // Bulk IN URBs submitted and neither completed nor discarded.
    size_t outstanding_reads(const Adapter* adapter);
    // Completes bulk IN URBs from the IN queues; call with the mutex held
    // after putting frames into a model.
    void pump();
    // Ends the oldest outstanding bulk IN URB with `bytes`, or in failure
    // (null bytes, or more than the URB takes). False when none was
    // outstanding. Call with the mutex held.
    bool complete_oldest(Adapter* adapter, const void* bytes, uint32_t length, bool ok);

    // --- Completions as the client sees them ---
    // Returns once every bulk IN URB ended so far has been reaped by the
    // client that submitted it (or a generous limit has passed), so that a
    // call of the test interface that completed reads returns only once the
    // library has taken them from usbfs. Its callback then signals the read
    // moments later, on the library's event thread, as on hardware.
    void settle();

    // The adapter attached under `alias`, if any, as its bus and ports.
    bool resolve(const std::u16string& alias, UsbLocation* location);
    // The alias of the adapter present at `location`, empty when none.
    std::u16string alias_at(const UsbLocation& location);

    struct Impl;

  private:
    Testbed();
    Adapter* plug(const AdapterOptions& options, uint8_t bus_number);
    void take_over();
    std::unique_ptr<Impl> impl_;
};

// The names of the adapters a test attached under paths of its own, for the
// libusb layer (layer_hooks.h), which opens and lists each as its port's path
// would be; none outside a testbed.
bool resolve_alias(const tamber_wchar* path, size_t max_units, UsbLocation* location);
std::u16string alias_at(const UsbLocation& location);

}  // namespace tamber::usb::testbed

#endif  // TAMBER_LIBUSB_TESTBED_USB_TESTBED_H
