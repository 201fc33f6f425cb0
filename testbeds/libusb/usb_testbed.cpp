/*
 * Answers usbfs ioctls for devices that umockdev publishes, so that a real libusb can open, claim
 * and exchange URBs with emulated adapter models. Plugging an adapter creates its sysfs entry, a
 * FIFO in place of its device node and an ioctl handler, which then serves clients on umockdev's
 * thread. Control and bulk OUT URBs finish during submission, while bulk IN URBs wait until the
 * model has data; a finished URB is queued for its client, and draining the FIFO wakes that client
 * to reap it. One mutex guards this state, taken by some methods and expected from the caller by
 * others.
 */
#include "usb_testbed.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "device_path.h"
#include "ms_os_descriptors.h"

namespace tamber::usb::testbed {

namespace {

constexpr uint8_t ms_vendor_code = 0x20;  // none of the adapter's own requests
constexpr char guid[] = "{c15b4308-0d88-11e6-b3ea-6057189e6443}";
// Device addresses are never reused, as in a long-running kernel: once a
// bus's are used up, devices go on the next bus.
constexpr unsigned addresses_per_bus = 126;

// The reference in `urb` is taken at submission and given back with release() once: when the
// client reaps the URB, when the client vanishes, or when the URB's type is refused.
struct Urb {
    UMockdevIoctlData* urb;     // the client's usbdevfs_urb, referenced
    UMockdevIoctlData* buffer;  // its buffer, owned by `urb`
};

usbdevfs_urb* urb_of(UMockdevIoctlData* data) { return reinterpret_cast<usbdevfs_urb*>(data->data); }

// What an ioctl's pointer argument points to, copied from the client.
UMockdevIoctlData* pointee(UMockdevIoctlData* arg, gsize size) {
    // Null when there is no argument, when it is too short to hold a pointer, or when the client's
    // memory cannot be copied. Callers in handle() then break to its closing EINVAL.
    if (arg == nullptr || arg->data_len < static_cast<gint>(sizeof(void*))) return nullptr;
    GError* error = nullptr;
    UMockdevIoctlData* target = umockdev_ioctl_data_resolve(arg, 0, size, &error);
    g_clear_error(&error);
    return target;
}

// Fills the two fields the kernel would fill: status is 0 or a negative errno, and actual_length
// counts data bytes. A stalled control transfer, for example, gets -EPIPE and 0.
void set_result(const Urb& urb, int status, int actual_length) {
    umockdev_ioctl_data_update(urb.urb, offsetof(usbdevfs_urb, status), reinterpret_cast<guint8*>(&status),
                               sizeof status);
    umockdev_ioctl_data_update(urb.urb, offsetof(usbdevfs_urb, actual_length),
                               reinterpret_cast<guint8*>(&actual_length), sizeof actual_length);
}

}  // namespace

// One emulated device through its whole life. A replug gives it a new address, node and handler
// but keeps this object, with its model, faults and open count, so pointers held by callers stay
// good.
class Adapter {
  public:
    Adapter(emu::VirtualBus* bus, uint8_t model_bus) : model(bus, model_bus) {}

    AdapterOptions options;
    UsbfsFaults faults;
    uint8_t bus = 1;
    // 0 until present() gives it one.
    uint8_t port = 0;
    std::string syspath;
    std::string node;
    // Readiness as usbfs signals it: a client polls the node for writability, so a full FIFO means
    // nothing to reap and an empty one means that URBs are waiting.
    int fifo = -1;
    bool fifo_full = false;
    bool unplugged = false;
    bool current = true;  // attached since the last clear
    UMockdevIoctlBase* handler = nullptr;
    emu::DeviceModel model;
    Bytes device, configuration, bos, os20, os10_string, os10_properties;

    std::deque<std::pair<UMockdevIoctlClient*, Urb>> reads;  // bulk IN URBs in submit order
    // Finished URBs by client, in the order they finished. A client's queue may be empty and still
    // have its key here.
    std::map<UMockdevIoctlClient*, std::deque<Urb>> reapable;
    UMockdevIoctlClient* claimed_by = nullptr;
    // Counts connections to the node over all replugs; it does not go down when a client closes.
    uint32_t opens = 0;
    bool driver_bound = false;
};

// Shared by umockdev's thread and the test's threads. The member functions below take no lock
// themselves: whoever calls them already holds `mutex`, which is not recursive.
struct Testbed::Impl {
    std::mutex mutex;
    UMockdevTestbed* testbed = nullptr;
    emu::VirtualBus bus;
    std::vector<std::unique_ptr<Adapter>> adapters;
    bool defaults_done = false;  // attached, or no longer wanted
    unsigned plugs = 0;          // devices plugged so far, for their addresses
    std::vector<Adapter*> defaults;

    // Bulk IN URBs ended and not yet reaped by their client.
    struct Ended {
        UMockdevIoctlClient* client;
        const void* urb;
        // Taken from `ends`, so the deque stays in rising order even when an entry is erased from
        // its middle. settle() relies on that when it looks at the front alone.
        uint64_t serial;
    };
    std::deque<Ended> ended;
    uint64_t ends = 0;
    std::condition_variable settled;

    void make_ready(Adapter& adapter);
    void present(Adapter& adapter);
    void withdraw(Adapter& adapter);
    void end_urb(Adapter& adapter, UMockdevIoctlClient* client, const Urb& urb, int status, int length);
    void pump(Adapter& adapter);
    bool control(Adapter& adapter, const Urb& urb);
    void handle(Adapter& adapter, UMockdevIoctlClient* client);
    void vanished(Adapter& adapter, UMockdevIoctlClient* client);
    void reaped(UMockdevIoctlClient* client, const void* urb);
};

namespace {

// Writes until the FIFO takes no more: it then polls not writable.
void fill(Adapter& adapter) {
    static const char page[4096] = {};
    // The FIFO is opened with O_NONBLOCK, so a full one makes write return -1 and ends the loop; a
    // blocking write would hang here with the mutex held.
    while (write(adapter.fifo, page, sizeof page) > 0) {
    }
    adapter.fifo_full = true;
}

// An empty FIFO polls writable, which is what tells a client's event loop to come and reap.
void drain(Adapter& adapter) {
    char page[4096];
    while (read(adapter.fifo, page, sizeof page) > 0) {
    }
    adapter.fifo_full = false;
}

// Whether a fault refuses this bulk URB; counts down the posts still taken.
bool refused(UsbfsFaults& faults, bool in) { return in ? faults.refuse_post() : faults.refuse_write(); }

// Looks through the queues of all clients, because they share the one FIFO: filling it while
// another client still had a finished URB would hide that URB from its poll.
bool nothing_to_reap(const Adapter& adapter) {
    for (const auto& [client, urbs] : adapter.reapable) {
        if (!urbs.empty()) return false;
    }
    return true;
}

void release(const Urb& urb) { g_object_unref(urb.urb); }

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data);
void on_vanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data);

// Tells the signal handlers which adapter a request belongs to. present() makes a new one for each
// node it creates.
struct HandlerContext {
    Testbed::Impl* impl;
    Adapter* adapter;
};

}  // namespace

// The flag spares a read on a FIFO that an earlier result already emptied; it stays empty until
// nothing is left to reap.
void Testbed::Impl::make_ready(Adapter& adapter) {
    if (adapter.fifo_full) drain(adapter);
}

// Finishes a bulk URB: result, client's queue, wake-up. Bulk IN URBs, with bit 0x80 in the
// endpoint address (0x81, not 0x02), are also noted in `ended` for settle(). Control URBs do not
// pass through here; handle() queues them itself.
void Testbed::Impl::end_urb(Adapter& adapter, UMockdevIoctlClient* client, const Urb& urb, int status,
                            int length) {
    set_result(urb, status, length);
    const usbdevfs_urb* header = urb_of(urb.urb);
    if (header->type == USBDEVFS_URB_TYPE_BULK && (header->endpoint & 0x80) != 0) {
        ended.push_back({client, urb.urb, ++ends});
    }
    adapter.reapable[client].push_back(urb);
    make_ready(adapter);
}

// Strikes a bulk IN URB off the list settle() waits on. Control and bulk OUT URBs were not entered
// there, so for them the search finds nothing and nothing changes.
void Testbed::Impl::reaped(UMockdevIoctlClient* client, const void* urb) {
    for (auto e = ended.begin(); e != ended.end(); ++e) {
        if (e->client == client && e->urb == urb) {
            ended.erase(e);
            settled.notify_all();
            return;
        }
    }
}

// Pairs the oldest waiting read with data queued in the model until one of the two runs out. With
// two reads waiting and data for one, the second read stays in place.
void Testbed::Impl::pump(Adapter& adapter) {
    while (!adapter.reads.empty() && adapter.model.queued() > 0) {
        // A copy, not a reference: pop_front destroys the entry on the next line.
        const auto [client, urb] = adapter.reads.front();
        adapter.reads.pop_front();
        const uint32_t bytes =
            adapter.model.bulk_in(urb.buffer->data, static_cast<uint32_t>(urb.buffer->data_len));
        umockdev_ioctl_data_update(urb.buffer, 0, urb.buffer->data, static_cast<gint>(bytes));
        end_urb(adapter, client, urb, 0, static_cast<int>(bytes));
    }
}

// Standard requests and the OS descriptors are the device's; the rest goes
// to the model, which answers the adapter's vendor requests.
bool Testbed::Impl::control(Adapter& adapter, const Urb& urb) {
    // The buffer begins with the 8-byte setup packet, its 16-bit fields little-endian, and the
    // data stage follows at offset 8. Bytes 0x12 and 0x01 at 6 and 7 make a length of 0x0112 =
    // 274.
    uint8_t* buffer = urb.buffer->data;
    const uint16_t length = static_cast<uint16_t>(buffer[6] | buffer[7] << 8);
    // Keeps replies within the client's buffer: a request for 18 bytes needs 26 in all. A false
    // from this function becomes a stall, -EPIPE, in handle().
    if (urb.buffer->data_len < 8 + length) return false;
    const uint8_t type = buffer[0];
    const uint8_t request = buffer[1];
    const uint16_t value = static_cast<uint16_t>(buffer[2] | buffer[3] << 8);
    const uint16_t index = static_cast<uint16_t>(buffer[4] | buffer[5] << 8);
    const Bytes* reply = nullptr;
    // GET_DESCRIPTOR carries the descriptor type in the high byte of value and its index in the
    // low one: 0x0100 asks for the device descriptor, 0x0F00 for the BOS. Types not listed leave
    // reply null and stall.
    if (type == 0x80 && request == 6) {
        switch (value >> 8) {
            case 1:
                reply = &adapter.device;
                break;
            case 2:
                reply = &adapter.configuration;
                break;
            case 0x0F:
                reply = &adapter.bos;
                break;
            case 3:
                if ((value & 0xFF) == os10_string_index) reply = &adapter.os10_string;
                break;
        }
    } else if (type == 0xC0 && request == ms_vendor_code && index == os20_set_index) {
        // 0xC0 is a vendor read addressed to the device, and 0xC1 in the next branch one addressed
        // to an interface. The model sees such a request only if its code or index differs from
        // these.
        reply = &adapter.os20;
    } else if (type == 0xC1 && request == ms_vendor_code && index == os10_properties_index) {
        reply = &adapter.os10_properties;
    } else {
        const emu::ControlResult result = adapter.model.control(buffer, buffer + 8, length);
        if (!result.ok) return false;
        // A read reports as many bytes as the model produced; a write reports the whole data stage
        // as taken.
        const uint32_t sent = (type & 0x80) != 0 ? result.transferred : length;
        umockdev_ioctl_data_update(urb.buffer, 8, buffer + 8, static_cast<gint>(result.transferred));
        set_result(urb, 0, static_cast<int>(sent));
        return true;
    }
    // An empty descriptor is one this adapter was not built with, such as the BOS without OS 2.0
    // descriptors. The request then stalls, as on a device that lacks it.
    if (reply == nullptr || reply->empty()) return false;
    // A host often asks for the header first: 9 bytes of a 32-byte configuration give 9, and a
    // request for 255 gives 32.
    const size_t n = std::min<size_t>(length, reply->size());
    umockdev_ioctl_data_update(urb.buffer, 8, const_cast<guint8*>(reply->data()), static_cast<gint>(n));
    set_result(urb, 0, static_cast<int>(n));
    return true;
}

// Answers one ioctl. Each path completes the client exactly once, either itself before returning
// or by breaking out to the EINVAL at the end. A new case must keep to this, since a client
// without a completion stays blocked in its ioctl.
void Testbed::Impl::handle(Adapter& adapter, UMockdevIoctlClient* client) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // A removed device still hands back the URBs it ended; nothing else.
    if (adapter.unplugged && request != USBDEVFS_REAPURBNDELAY && request != USBDEVFS_REAPURB) {
        // The client letting go of a removed device holds it no longer.
        if (request == USBDEVFS_RELEASEINTERFACE && adapter.claimed_by == client)
            adapter.claimed_by = nullptr;
        // The answer is ENODEV even where the release just took effect.
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return;
    }
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            // The one capability offered lets libusb submit a large bulk transfer as a single URB
            // instead of cutting it into 16 KiB pieces.
            uint32_t caps = USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
            UMockdevIoctlData* target = pointee(arg, sizeof caps);
            if (target == nullptr) break;
            umockdev_ioctl_data_update(target, 0, reinterpret_cast<guint8*>(&caps), sizeof caps);
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE: {
            unsigned int number = 0;
            UMockdevIoctlData* target = pointee(arg, sizeof number);
            if (target == nullptr) break;
            std::memcpy(&number, target->data, sizeof number);
            if (number != adapter.options.shape.interface_number) break;
            if (request == USBDEVFS_CLAIMINTERFACE) {
                // Busy while a kernel driver holds the interface, while another client has claimed
                // it, or when the fault is set. The client that already holds the claim may claim
                // again.
                if (adapter.faults.claim || adapter.driver_bound ||
                    (adapter.claimed_by != nullptr && adapter.claimed_by != client)) {
                    umockdev_ioctl_client_complete(client, -1, EBUSY);
                    return;
                }
                adapter.claimed_by = client;
            } else if (adapter.claimed_by == client) {
                adapter.claimed_by = nullptr;
            } else {
                break;
            }
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
        case USBDEVFS_SUBMITURB: {
            UMockdevIoctlData* urb_data = pointee(arg, sizeof(usbdevfs_urb));
            if (urb_data == nullptr) break;
            const usbdevfs_urb* header = urb_of(urb_data);
            GError* error = nullptr;
            // A negative buffer_length counts as 0; cast directly, -1 would become an enormous
            // size.
            UMockdevIoctlData* buffer =
                umockdev_ioctl_data_resolve(urb_data, offsetof(usbdevfs_urb, buffer),
                                            static_cast<gsize>(std::max(header->buffer_length, 0)), &error);
            if (buffer == nullptr) {
                g_clear_error(&error);
                break;
            }
            const bool bulk = header->type == USBDEVFS_URB_TYPE_BULK;
            // Checked before the reference is taken, so a refused URB needs no release. The test
            // for bulk comes first because refused() may use up one of the posts still allowed,
            // which a control URB must not do.
            if (bulk && refused(adapter.faults, (header->endpoint & 0x80) != 0)) {
                umockdev_ioctl_client_complete(client, -1, EIO);
                return;
            }
            // The URB outlives this ioctl: without the extra reference it could be gone before the
            // client reaps it.
            const Urb urb{static_cast<UMockdevIoctlData*>(g_object_ref(urb_data)), buffer};
            if (header->type == USBDEVFS_URB_TYPE_CONTROL) {
                // A failed request still counts as submitted: the ioctl returns 0 and the client
                // finds -EPIPE in the URB's status when it reaps it.
                if (!control(adapter, urb)) set_result(urb, -EPIPE, 0);
                adapter.reapable[client].push_back(urb);
                make_ready(adapter);
            } else if (header->type == USBDEVFS_URB_TYPE_BULK && (header->endpoint & 0x80) == 0) {
                adapter.model.bulk_out(buffer->data, static_cast<uint32_t>(buffer->data_len));
                end_urb(adapter, client, urb, 0, buffer->data_len);
                // The write may have put frames on the virtual bus that other adapters receive, so
                // their waiting reads are served too, not just this adapter's.
                for (const auto& each : adapters) pump(*each);
            } else if (header->type == USBDEVFS_URB_TYPE_BULK) {
                adapter.reads.emplace_back(client, urb);
                // Data may have been queued before this read was posted; nothing else would
                // complete the read until the next pump.
                pump(adapter);
            } else {
                release(urb);
                break;
            }
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
        case USBDEVFS_DISCARDURB: {
            // Here the argument is the URB's client address itself, so it is compared with the
            // waiting reads instead of being followed through pointee().
            if (arg == nullptr || arg->data_len < static_cast<gint>(sizeof(gulong))) break;
            gulong address = 0;
            std::memcpy(&address, arg->data, sizeof address);
            for (auto read = adapter.reads.begin(); read != adapter.reads.end(); ++read) {
                if (read->first == client && read->second.urb->client_addr == address) {
                    const Urb urb = read->second;
                    adapter.reads.erase(read);
                    // A discarded URB does not disappear: it finishes with -ENOENT and must still
                    // be reaped. One that had already finished is no longer in `reads`, so
                    // discarding it ends in EINVAL, as in the kernel.
                    end_urb(adapter, client, urb, -ENOENT, 0);
                    umockdev_ioctl_client_complete(client, 0, 0);
                    return;
                }
            }
            break;
        }
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: {
            auto& urbs = adapter.reapable[client];
            if (urbs.empty()) {
                // Neither form of reaping blocks here. EAGAIN means that more may come; ENODEV,
                // after an unplug, means that the last ended URB has been handed over.
                umockdev_ioctl_client_complete(client, -1, adapter.unplugged ? ENODEV : EAGAIN);
                return;
            }
            // Resolved before the URB leaves the queue, so that a bad argument does not lose it.
            UMockdevIoctlData* slot = pointee(arg, sizeof(void*));
            if (slot == nullptr) break;
            const Urb urb = urbs.front();
            urbs.pop_front();
            umockdev_ioctl_data_set_ptr(slot, 0, urb.urb);
            umockdev_ioctl_client_complete(client, 0, 0);
            reaped(client, urb.urb);
            release(urb);
            // The node stops polling writable once no client has anything left to reap. Left
            // empty, the FIFO would keep waking event loops for nothing.
            if (nothing_to_reap(adapter)) fill(adapter);
            return;
        }
        case USBDEVFS_GETDRIVER: {
            UMockdevIoctlData* target = pointee(arg, sizeof(usbdevfs_getdriver));
            if (target == nullptr) break;
            usbdevfs_getdriver driver{};
            std::memcpy(&driver, target->data, sizeof driver);
            // ENODATA is how usbfs says that no driver is bound to the interface.
            if (!adapter.driver_bound || driver.interface != adapter.options.shape.interface_number) {
                umockdev_ioctl_client_complete(client, -1, ENODATA);
                return;
            }
            std::snprintf(driver.driver, sizeof driver.driver, "tamber_test");
            umockdev_ioctl_data_update(target, 0, reinterpret_cast<guint8*>(&driver), sizeof driver);
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
        case USBDEVFS_IOCTL: {
            // Detaching (DISCONNECT) and reattaching (CONNECT) the driver.
            UMockdevIoctlData* target = pointee(arg, sizeof(usbdevfs_ioctl));
            if (target == nullptr) break;
            usbdevfs_ioctl command{};
            std::memcpy(&command, target->data, sizeof command);
            if (command.ifno != adapter.options.shape.interface_number) break;
            // Detaching needs a bound driver, and attaching needs an adapter that has one and an
            // interface nobody claims. Anything else gets ENODATA, so a second detach in a row
            // fails that way.
            if (command.ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT) && adapter.driver_bound) {
                if (adapter.options.driver == KernelDriver::undetachable) {
                    umockdev_ioctl_client_complete(client, -1, EBUSY);
                    return;
                }
                adapter.driver_bound = false;
            } else if (command.ioctl_code == static_cast<int>(USBDEVFS_CONNECT) &&
                       adapter.options.driver != KernelDriver::none && adapter.claimed_by == nullptr) {
                adapter.driver_bound = true;
            } else {
                umockdev_ioctl_client_complete(client, -1, ENODATA);
                return;
            }
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
    }
    umockdev_ioctl_client_complete(client, -1, EINVAL);
}

// Drops what a departed client leaves behind: its claim, its waiting reads and its finished URBs,
// which nobody will reap now. Its entries in `ended` go as well, or settle() would wait for them
// until its time limit.
void Testbed::Impl::vanished(Adapter& adapter, UMockdevIoctlClient* client) {
    if (adapter.claimed_by == client) adapter.claimed_by = nullptr;
    for (auto read = adapter.reads.begin(); read != adapter.reads.end();) {
        if (read->first == client) {
            release(read->second);
            read = adapter.reads.erase(read);
        } else {
            ++read;
        }
    }
    const auto reapable = adapter.reapable.find(client);
    if (reapable != adapter.reapable.end()) {
        for (const Urb& urb : reapable->second) release(urb);
        adapter.reapable.erase(reapable);
    }
    // The departed client's URBs may have been all that kept the FIFO empty for the others.
    if (nothing_to_reap(adapter) && !adapter.fifo_full) fill(adapter);
    ended.erase(
        std::remove_if(ended.begin(), ended.end(), [client](const Ended& e) { return e.client == client; }),
        ended.end());
    settled.notify_all();
}

namespace {

// Called on umockdev's thread, hence the lock. TRUE tells umockdev that the request is dealt with;
// handle() has completed it by then.
gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto* context = static_cast<HandlerContext*>(data);
    std::lock_guard<std::mutex> lock(context->impl->mutex);
    context->impl->handle(*context->adapter, client);
    return TRUE;
}

void on_vanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto* context = static_cast<HandlerContext*>(data);
    std::lock_guard<std::mutex> lock(context->impl->mutex);
    context->impl->vanished(*context->adapter, client);
}

void on_connected(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer data) {
    auto* context = static_cast<HandlerContext*>(data);
    std::lock_guard<std::mutex> lock(context->impl->mutex);
    ++context->adapter->opens;
}

void free_context(gpointer data, GClosure*) { delete static_cast<HandlerContext*>(data); }

// Runs on every present(), so a shape changed in the options reaches clients at the next replug
// and not before.
void build_descriptors(Adapter& adapter) {
    const DeviceShape& shape = adapter.options.shape;
    adapter.device = device_descriptor(shape);
    adapter.configuration = configuration_descriptor(shape);
    switch (adapter.options.os) {
        case OsDescriptors::os20:
            adapter.os20 = os20_set(os20_function_subset(
                shape.interface_number, os20_property(reg_multi_sz, "DeviceInterfaceGUIDs", {guid})));
            // The BOS states the length of the OS 2.0 set, so the set has to be built first.
            adapter.bos = bos_with_os20(ms_vendor_code, static_cast<uint16_t>(adapter.os20.size()));
            break;
        case OsDescriptors::os10:
            adapter.os10_string = os10_string(ms_vendor_code);
            adapter.os10_properties = os10_properties(reg_sz, "DeviceInterfaceGUID", {guid});
            break;
        case OsDescriptors::none:
            break;
    }
}

}  // namespace

Testbed* Testbed::instance() {
    // umockdev-wrapper preloads the library that redirects /sys and /dev;
    // without it a testbed would fake nothing. A process started inside a
    // testbed (UMOCKDEV_DIR set) uses that one and makes none of its own.
    const char* preload = std::getenv("LD_PRELOAD");
    // Decided on the first call and kept for the life of the process; later changes to the
    // environment do not matter. Null outside umockdev-wrapper, so callers check the result. It is
    // not deleted, as umockdev's thread may still be using it at exit.
    static Testbed* const testbed = preload != nullptr &&
                                            std::strstr(preload, "umockdev-preload") != nullptr &&
                                            std::getenv("UMOCKDEV_DIR") == nullptr
                                        ? new Testbed
                                        : nullptr;
    return testbed;
}

Testbed::Testbed() : impl_(std::make_unique<Impl>()) {
    // umockdev answers the nodes' requests on a thread of its own, whatever
    // the test's threads are doing.
    impl_->testbed = umockdev_testbed_new();
}

void Testbed::attach_defaults_once() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->defaults_done) return;
        // Set before the plugging, which needs the lock released because plug() takes it again. A
        // second caller arriving meanwhile returns at once and adds no further pair.
        impl_->defaults_done = true;
    }
    Adapter* first = plug(AdapterOptions{}, 0);
    Adapter* second = plug(AdapterOptions{}, 0);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->defaults = {first, second};
}

// Removes the default adapters and keeps them from being plugged later. The swap empties the list
// under the lock, so a repeated call has nothing to unplug; unplug() takes the lock itself and so
// runs after it is released.
void Testbed::take_over() {
    std::vector<Adapter*> defaults;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->defaults_done = true;
        defaults.swap(impl_->defaults);
    }
    for (Adapter* adapter : defaults) unplug(adapter);
}

// The defaults go first, so that a test finds only the adapters it attached itself.
Adapter* Testbed::attach(const AdapterOptions& options, uint8_t model_bus) {
    take_over();
    return plug(options, model_bus);
}

Adapter* Testbed::plug(const AdapterOptions& options, uint8_t model_bus) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Allocated on its own so that its address survives growth of the vector: the handler context
    // and the caller both keep the pointer.
    auto adapter = std::make_unique<Adapter>(&impl_->bus, model_bus);
    adapter->options = options;
    adapter->driver_bound = options.driver != KernelDriver::none;
    adapter->model.set_interface_number(options.shape.interface_number);
    std::vector<emu::Endpoint> endpoints;
    for (const EndpointShape& endpoint : options.shape.endpoints) {
        // The low two bits are the transfer type: attributes of 0x0A give 2, bulk.
        endpoints.push_back({static_cast<uint8_t>(endpoint.attributes & 3), endpoint.address});
    }
    adapter->model.set_endpoints(endpoints);
    // Comes before the adapter joins the list, so the port search in present() looks at the other
    // adapters alone.
    impl_->present(*adapter);
    impl_->adapters.push_back(std::move(adapter));
    return impl_->adapters.back().get();
}

// Adds the adapter's device, with a device address never used before, at
// its port, or at the next port of its bus never used when it has none yet.
void Testbed::Impl::present(Adapter& adapter) {
    // Plug 0 gets bus 1, address 2; plug 125 gets bus 1, address 127; plug 126 starts bus 2 at
    // address 2.
    const unsigned plug = plugs++;
    const uint8_t bus_number = static_cast<uint8_t>(1 + plug / addresses_per_bus);
    const unsigned address = 2 + plug % addresses_per_bus;  // 1 is the root hub's
    // A replug on the same bus keeps the port, and with it the device path. Otherwise the options'
    // port is used, or one above the highest on the bus: ports 1 and 2 taken give 3. Unplugged
    // adapters count too, as they stay in the list.
    if (adapter.port == 0 || adapter.bus != bus_number) {
        uint8_t port = adapter.options.port;
        if (port == 0) {
            port = 1;
            for (const auto& other : adapters) {
                if (other->bus == bus_number)
                    port = std::max<uint8_t>(port, static_cast<uint8_t>(other->port + 1));
            }
        }
        adapter.port = port;
    }
    // Assigned after the port is settled, because the condition above compares the old bus with
    // the new one.
    adapter.bus = bus_number;
    build_descriptors(adapter);

    const std::string busnum = std::to_string(bus_number) + "\n";
    const std::string devnum = std::to_string(address) + "\n";
    char node[32], bus_text[4];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", bus_number, address);
    std::snprintf(bus_text, sizeof bus_text, "%03u", bus_number);
    adapter.node = node;
    UsbLocation location;
    location.bus = bus_number;
    location.depth = 1;
    location.ports[0] = adapter.port;
    const std::string name = sysfs_name(location);
    // The first null ends the sysfs attributes, the second the udev properties. DEVNUM is the tail
    // of the node's path: /dev/bus/usb/001/002 gives 002.
    gchar* syspath = umockdev_testbed_add_device(
        testbed, "usb", name.c_str(), nullptr, "busnum", busnum.c_str(), "devnum", devnum.c_str(), "speed",
        "480\n", "bConfigurationValue", "1\n", "bNumConfigurations", "1\n", nullptr, "DEVNAME", node,
        "DEVTYPE", "usb_device", "BUSNUM", bus_text, "DEVNUM", node + std::strlen(node) - 3, nullptr);
    adapter.syspath = syspath;
    g_free(syspath);
    // The kernel's descriptors attribute has the same layout: the device descriptor, then the
    // configuration.
    const Bytes descriptors = join(adapter.device, adapter.configuration);
    umockdev_testbed_set_attribute_binary(testbed, adapter.syspath.c_str(), "descriptors",
                                          const_cast<guint8*>(descriptors.data()),
                                          static_cast<gint>(descriptors.size()));

    gchar* root = umockdev_testbed_get_root_dir(testbed);
    const std::string fifo = std::string(root) + adapter.node;
    g_free(root);
    g_mkdir_with_parents(fifo.substr(0, fifo.rfind('/')).c_str(), 0755);
    unlink(fifo.c_str());
    mkfifo(fifo.c_str(), 0666);
    if (adapter.fifo >= 0) close(adapter.fifo);
    // Opening a FIFO for both reading and writing does not wait for a peer on Linux, and this
    // descriptor alone can fill and drain it.
    adapter.fifo = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // One page holds it full, so filling and draining take a call or two.
    fcntl(adapter.fifo, F_SETPIPE_SZ, 4096);
    fill(adapter);
    // The FIFO is new after a replug, so a denial still in force has to be applied again. It
    // follows the open, whose descriptor keeps working whatever the mode.
    if (adapter.faults.open_denied) chmod(fifo.c_str(), 0);

    // A handler of its own per device node: a client of a withdrawn node
    // still talks to the old one.
    adapter.handler = umockdev_ioctl_base_new();
    auto* context = new HandlerContext{this, &adapter};
    // The closure of this first signal owns the context and frees it through free_context; the two
    // connections below borrow the same pointer.
    g_signal_connect_data(adapter.handler, "handle-ioctl", G_CALLBACK(on_ioctl), context, free_context,
                          GConnectFlags{});
    g_signal_connect(adapter.handler, "client-vanished", G_CALLBACK(on_vanished), context);
    g_signal_connect(adapter.handler, "client-connected", G_CALLBACK(on_connected), context);
    // Attached before the uevent is sent, so that a client opening the node on that news already
    // has its requests answered.
    umockdev_testbed_attach_ioctl(testbed, adapter.node.c_str(), adapter.handler, nullptr);
    // A libusb already running learns of the device as of a hot-plugged one.
    umockdev_testbed_uevent(testbed, adapter.syspath.c_str(), "add");
}

// The event goes out while the sysfs entry it names still exists. The FIFO and the handler are
// left alone, so a client with the node open can still reap what has ended.
void Testbed::Impl::withdraw(Adapter& adapter) {
    umockdev_testbed_uevent(testbed, adapter.syspath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed, adapter.syspath.c_str());
}

void Testbed::unplug(Adapter* adapter) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // A second call changes nothing, which lets clear() go over adapters that a test has already
    // unplugged.
    if (adapter->unplugged) return;
    adapter->unplugged = true;
    adapter->model.unplug();
    // As the kernel does, every read still outstanding ends with ENODEV,
    // which libusb reports as the device gone.
    while (!adapter->reads.empty()) {
        const auto [client, urb] = adapter->reads.front();
        adapter->reads.pop_front();
        impl_->end_urb(*adapter, client, urb, -ENODEV, 0);
    }
    impl_->withdraw(*adapter);
}

void Testbed::clear() {
    take_over();
    std::vector<Adapter*> all;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // Pointers are gathered under the lock and unplugged without it, since unplug() locks
        // again. The adapters stay allocated afterwards, because handlers of old nodes still refer
        // to them; losing `current` is what hides them from find().
        for (const auto& adapter : impl_->adapters) all.push_back(adapter.get());
    }
    for (Adapter* adapter : all) unplug(adapter);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const auto& adapter : impl_->adapters) adapter->current = false;
}

// Refused while a client holds the claim. Options changed beforehand then stay unseen until a
// later replug succeeds.
bool Testbed::replug(Adapter* adapter) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (adapter->unplugged || adapter->claimed_by != nullptr) return false;
    impl_->withdraw(*adapter);
    impl_->present(*adapter);
    return true;
}

// Compares addresses and does not follow the argument, so a pointer from before the last clear(),
// or null, just gives null. An adapter that is unplugged but not cleared is still found.
Adapter* Testbed::find(const void* adapter) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const auto& each : impl_->adapters) {
        if (each.get() == adapter && each->current) return each.get();
    }
    return nullptr;
}

// Takes no lock, and neither do faults(), apply_node_mode(), claimed(), complete_oldest(),
// model(), bus() and pump(). Callers hold mutex() around them and for as long as they use a
// returned reference.
AdapterOptions& Testbed::options(Adapter* adapter) { return adapter->options; }
UsbfsFaults& Testbed::faults(Adapter* adapter) { return adapter->faults; }

void Testbed::apply_node_mode(Adapter* adapter) {
    gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);
    const std::string node = std::string(root) + adapter->node;
    g_free(root);
    // Modes are checked when a file is opened, so clients that already have the node open are not
    // affected.
    chmod(node.c_str(), adapter->faults.open_denied ? 0 : 0666);
}
bool Testbed::claimed(const Adapter* adapter) { return adapter->claimed_by != nullptr; }

// True means that a read was waiting, not that it succeeded. A failed delivery, or 100 bytes for a
// 64-byte buffer, ends the read with -EPROTO and still returns true. The bytes go straight to the
// client, past the model.
bool Testbed::complete_oldest(Adapter* adapter, const void* bytes, uint32_t length, bool ok) {
    if (adapter->reads.empty()) return false;
    const auto [client, urb] = adapter->reads.front();
    adapter->reads.pop_front();
    if (!ok || length > static_cast<uint32_t>(urb.buffer->data_len)) {
        impl_->end_urb(*adapter, client, urb, -EPROTO, 0);
        return true;
    }
    if (length > 0) {
        umockdev_ioctl_data_update(urb.buffer, 0, static_cast<guint8*>(const_cast<void*>(bytes)),
                                   static_cast<gint>(length));
    }
    impl_->end_urb(*adapter, client, urb, 0, static_cast<int>(length));
    return true;
}

// Waits until the bulk IN URBs that had ended by the time of the call are reaped; later ones do
// not prolong it. With `last` at 7, a front serial of 6 keeps it waiting and one of 8 lets it go.
// Call it without the lock, which the reaping needs.
void Testbed::settle() {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    const uint64_t last = impl_->ends;
    // Only a read the library never reports (a lost callback) meets the limit.
    impl_->settled.wait_for(lock, std::chrono::seconds(5), [this, last] {
        return impl_->ended.empty() || impl_->ended.front().serial > last;
    });
}

bool Testbed::resolve(const std::u16string& alias, UsbLocation* location) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const auto& adapter : impl_->adapters) {
        // An empty alias matches nothing, as it would otherwise pick any adapter that was given
        // none. On failure *location is left as it was.
        if (adapter->current && !adapter->unplugged && !alias.empty() && adapter->options.alias == alias) {
            location->bus = adapter->bus;
            location->depth = 1;
            location->ports[0] = adapter->port;
            return true;
        }
    }
    return false;
}

std::u16string Testbed::alias_at(const UsbLocation& location) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const auto& adapter : impl_->adapters) {
        // Devices here sit directly on a root hub, so a location deeper than one port cannot be
        // theirs. Unplugged adapters are skipped because a newer one may have been given the same
        // port.
        if (!adapter->unplugged && location.depth == 1 && adapter->bus == location.bus &&
            adapter->port == location.ports[0]) {
            return adapter->options.alias;
        }
    }
    return {};
}

uint32_t Testbed::opens(const Adapter* adapter) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return adapter->opens;
}

bool Testbed::driver_bound(const Adapter* adapter) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return adapter->driver_bound;
}

size_t Testbed::outstanding_reads(const Adapter* adapter) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return adapter->reads.size();
}

std::mutex& Testbed::mutex() { return impl_->mutex; }
emu::DeviceModel& Testbed::model(Adapter* adapter) { return adapter->model; }
emu::VirtualBus& Testbed::bus() { return impl_->bus; }

// The path made from bus and port, whatever the alias. It changes when a replug moves the adapter
// to another bus.
std::u16string Testbed::path(const Adapter* adapter) const {
    UsbLocation location;
    location.bus = adapter->bus;
    location.depth = 1;
    location.ports[0] = adapter->port;
    return format_device_path(location);
}

// Covers all adapters, since a frame put on the bus may be queued at several of them.
void Testbed::pump() {
    for (const auto& adapter : impl_->adapters) impl_->pump(*adapter);
}

bool resolve_alias(const tamber_wchar* path, size_t max_units, UsbLocation* location) {
    Testbed* testbed = Testbed::instance();
    if (testbed == nullptr || path == nullptr) return false;
    std::u16string alias;
    // Stops at the terminator or after max_units, whichever comes first, so an unterminated path
    // is not read beyond its limit.
    for (size_t i = 0; i < max_units && path[i] != 0; ++i) alias.push_back(static_cast<char16_t>(path[i]));
    return testbed->resolve(alias, location);
}

std::u16string alias_at(const UsbLocation& location) {
    Testbed* testbed = Testbed::instance();
    return testbed != nullptr ? testbed->alias_at(location) : std::u16string();
}

}  // namespace tamber::usb::testbed
