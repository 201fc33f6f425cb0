// A WinUSB testbed: a winusb.dll of its own, loaded under wine in place of
// the system's, whose adapters are the emulated adapters' device model. The
// shipped WinUSB layer reaches them through wine's own SetupAPI and
// CreateFileW: each adapter is a set of registry keys that discovery lists,
// and a node file in a folder of its own (C:\tamber\<serial>) that its
// device paths lead to through links in the prefix's dosdevices. The
// WinUsb_* calls then answer from the adapter's model.
//
// The models live in the process that loaded the DLL. The keys and nodes
// live in the wine prefix, so other processes there list the adapters too,
// and an adapter held by one process is refused to another at
// WinUsb_Initialize (wine lets the second CreateFileW through).
#ifndef TAMBER_WINUSB_TESTBED_TESTBED_H
#define TAMBER_WINUSB_TESTBED_TESTBED_H

#include <windows.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device_model.h"
#include "model_calls.h"
#include "virtual_bus.h"

namespace tamber::winusb_testbed {

// NTSTATUS values a read completes with, as wine maps them to error codes.
constexpr uint32_t status_success = 0;
constexpr uint32_t status_pending = 0x103;
constexpr uint32_t status_cancelled = 0xC0000120;     // ERROR_OPERATION_ABORTED
constexpr uint32_t status_device_gone = 0xC000009D;   // ERROR_DEVICE_NOT_CONNECTED
constexpr uint32_t status_unsuccessful = 0xC0000001;  // ERROR_GEN_FAILURE

// Faults the WinUsb_* calls inject; the open of the node is failed by
// taking the node away.
struct Faults : testbeds::BulkFaults {
    bool open = false;
    bool init = false;
    bool query_interface = false;
    bool query_pipe = false;
    uint32_t query_pipe_index = 0;
};

// One posted bulk IN read: where it completes.
struct Read {
    uint8_t* buffer;
    uint32_t length;
    unsigned char* overlapped;  // the caller's OVERLAPPED, maybe unaligned
};

struct Interface;

struct Adapter {
    Adapter(emu::VirtualBus* bus, uint8_t bus_number) : model(bus, bus_number) {}
    emu::DeviceModel model;
    std::wstring path;         // the device path it was attached under
    std::wstring serial;       // names its interface key: sorts in attach order
    std::wstring instance;     // its device instance
    std::wstring node_name;    // the node's file name for `path`, lower case
    std::wstring listed_node;  // and for the path discovery lists
    Faults faults;
    bool unplugged = false;
    Interface* held = nullptr;  // this process's interface handle on it
};

struct Interface {
    Adapter* adapter;
    HANDLE file;
    std::deque<Read> reads;  // outstanding, oldest first
};

// How a post finds records already waiting: completed at once (TRUE, as
// Windows may answer), or queued and completed straight after (FALSE with
// ERROR_IO_PENDING).
enum class Completion : uint8_t { queued, at_once };

class Testbed {
  public:
    // The process's testbed, made on first use with the prefix's default
    // adapters unless a test has attached or reset since.
    static Testbed& instance();

    std::mutex mutex;
    emu::VirtualBus bus;
    std::vector<std::unique_ptr<Adapter>> adapters;  // attached since the last reset
    std::vector<std::unique_ptr<Interface>> interfaces;
    Completion completion = Completion::queued;
    uint32_t completed_at_once = 0;  // reads that ReadPipe completed itself
    // Reads ended by an abort, and completions whose event was no longer
    // open: a read left to complete after the library closed its event.
    static uint32_t aborted;
    static uint32_t late;
    uint32_t interfaces_live = 0;

    // Plugs a new adapter at the end of the enumeration order; its device
    // path is `path`, or one made from its number when empty.
    Adapter* attach(const std::wstring& path, uint8_t bus_number);
    // Every adapter removed, from this process and from the prefix.
    void reset();
    // Listed no more, its node gone; its reads complete as a device gone.
    void unplug(Adapter* adapter);
    Adapter* find(const void* adapter);
    Adapter* by_serial(const std::wstring& serial);

    // Completes reads from the queued records of every held adapter.
    void pump();
    // Ends the oldest read of `iface` with `status` and `length` bytes.
    static void complete(Read read, uint32_t status, uint32_t length);

    // The n-th adapter's record, and its keys and nodes put in the prefix.
    std::unique_ptr<Adapter> make(uint32_t number, uint32_t serial, const std::wstring& path,
                                  uint8_t bus_number);
    static bool plug(const Adapter& adapter);

  private:
    Testbed();
    void adopt_defaults();
    bool defaults_pending_ = true;
    uint32_t attached_ = 0;  // since the last reset, for generated paths
    uint32_t serials_ = 0;   // never reused: a serial names a node folder
};

// The device instance an adapter attached under `path` is registered as,
// and the path discovery then lists it under.
std::wstring instance_for(const std::wstring& path, const std::wstring& serial);
std::wstring listed_path(const std::wstring& instance);
// Writes the registry keys of an adapter; removes them.
bool register_adapter(const std::wstring& serial, const std::wstring& instance, const std::wstring& path);
void unregister_adapter(const std::wstring& serial, const std::wstring& instance);
// Removes every adapter key of the testbed from the prefix.
void unregister_all();
// The adapter's node: a file in its own folder, and the links to it that
// its device paths resolve through.
bool create_node(const std::wstring& serial, const std::vector<std::wstring>& node_names);
// Takes the node's folder away, so its paths lead nowhere, or brings it back.
void move_node(const std::wstring& serial, bool present);
// The node's file name for a device path: what wine looks up under
// dosdevices, in lower case. Empty when the path is no \\?\ path.
std::wstring node_name_of(const std::wstring& path);
// The serial of the adapter whose node a file handle was opened on; empty
// for any other file.
std::wstring serial_of_node(HANDLE file);
// The generated serial and device path of the adapter attached n-th.
std::wstring serial_of(uint32_t number);
std::wstring generated_path(uint32_t number);

// This process's events and file handles on adapter nodes.
uint32_t live_kernel_handles();

// The defaults a fresh process starts with.
constexpr uint32_t default_adapters = 2;

}  // namespace tamber::winusb_testbed

#endif  // TAMBER_WINUSB_TESTBED_TESTBED_H
