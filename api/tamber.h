/*
 * tamber.h - access library for Norvane VELOBUS-FD USB-to-CAN-FD adapters.
 *
 * A program uses it in this order (examples/send_receive.c does all of it):
 *  1. tamber_list_scan lists the adapters; tamber_dev_get copies the record at
 *     list index N out of the list, then tamber_list_free releases the list.
 *     Index N is the interface that the Qt plug-in names "canfdN": the
 *     scan's enumeration order, counted from 0, in use or not (the plug-in
 *     offers only the available ones, so canfd1 may exist without canfd0).
 *  2. tamber_dev_open opens the copy.
 *  3. A bit timing for channel 0 (tamber_channel_set_bitrate, or the
 *     automatic tamber_channel_auto_set_bitrate / _fd_bitrate), then
 *     tamber_channel_start. Frames flow only on a started channel: a send
 *     on a stopped one still returns 1 with TAMBER_ERR_OK, yet nothing
 *     reaches the bus, and a stopped channel receives nothing.
 *  4. tamber_frame_send, tamber_frame_read / _read_many.
 *  5. tamber_channel_stop, tamber_dev_close, tamber_dev_free.
 *
 * Conventions that hold for every function below:
 *  - Booleans are one byte (tamber_bool): 1 for success or true, 0 otherwise.
 *  - A function that can fail stores its outcome in the last_error of the
 *    record it was called on (the device's, or the list's for list-level
 *    operations): TAMBER_ERR_OK on success, otherwise the code named at the
 *    declaration. The platform's own error codes are never kept.
 *  - The library never throws, never logs and allocates only where a
 *    declaration says so (the scan's list, tamber_dev_get's copy).
 *  - Records that cross this interface or the USB wire are packed and
 *    little-endian, with the layouts checked below at compile time.
 *  - Device paths are 16-bit code units (UTF-16) on every platform.
 *
 * Threads: one thread may read frames from an open record while another sends
 * frames and makes channel or time-stamp requests on it. last_error is stored
 * and loaded as one atomic 32-bit value and holds the outcome of whichever call
 * finished last. Open and close must not overlap any other call on the record.
 */
#ifndef TAMBER_H
#define TAMBER_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#include <windows.h>
#include <winusb.h>
#endif

#if defined(_WIN32)
#if defined(TAMBER_BUILDING)
#define TAMBER_API __declspec(dllexport)
#elif defined(TAMBER_STATIC)
#define TAMBER_API
#else
#define TAMBER_API __declspec(dllimport)
#endif
#else
#define TAMBER_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define TAMBER_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define TAMBER_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ------------------------------------------------------------------------ */
/* Platform types                                                            */

#if defined(_WIN32)
typedef HANDLE tamber_handle;
typedef WINUSB_INTERFACE_HANDLE tamber_winusb_handle;
typedef OVERLAPPED tamber_overlapped;
typedef WCHAR tamber_wchar;
#else
/* Opaque stand-ins of the same sizes as on 64-bit Windows, so that the
 * records keep one layout on every platform. */
typedef void* tamber_handle;
typedef void* tamber_winusb_handle;
typedef struct tamber_overlapped {
    uint8_t opaque[32];
} tamber_overlapped;
typedef uint16_t tamber_wchar;
#endif

typedef uint8_t tamber_bool;

/* ------------------------------------------------------------------------ */
/* Constants                                                                 */

#define TAMBER_FRAME_SIZE 80u
#define TAMBER_FRAME_DATA_SIZE 64u
#define TAMBER_RX_SLOTS 30u
#define TAMBER_RX_BUFFER_SIZE 512u
#define TAMBER_RX_MAX_FRAMES 6u /* whole records in one bulk IN transfer */
#define TAMBER_MAX_DEVICES 32u
#define TAMBER_PATH_LENGTH 256u /* wide characters, terminator included */
#define TAMBER_TX_IN_FLIGHT 8u  /* bulk OUT transfers of tamber_frame_send_many in flight at once */

/* Device-interface class of the adapters. */
#define TAMBER_DEVICE_INTERFACE_GUID "{c15b4308-0d88-11e6-b3ea-6057189e6443}"

/* Flag bits of tamber_frame.can_id. */
#define TAMBER_ID_EXTENDED 0x80000000u
#define TAMBER_ID_RTR 0x40000000u
#define TAMBER_ID_ERR 0x20000000u
#define TAMBER_ID_MASK 0x1FFFFFFFu
/* An error record (TAMBER_ID_ERR set, from the bus) carries its error classes
 * in the identifier bits, read in the layout of Qt's QCanBusFrame::FrameError:
 * 0x1 transmission timeout, 0x2 lost arbitration, 0x4 controller problem,
 * 0x8 protocol violation, 0x10 transceiver problem, 0x20 no acknowledge,
 * 0x40 bus off, 0x80 bus error, 0x100 controller restarted, 0x200 unknown. */

/* Bits of tamber_frame.flags. */
#define TAMBER_FLAG_FD 0x02u
#define TAMBER_FLAG_BRS 0x04u

/* Marks a record the adapter received from the bus (anything else is an echo). */
#define TAMBER_ECHO_ID_RECEIVED 0xFFFFFFFFu

/* Mode flags of tamber_channel_start. */
#define TAMBER_MODE_LOOP_BACK 0x00000002u
#define TAMBER_MODE_FD 0x00000100u

/* Vendor control requests (bRequest). */
#define TAMBER_REQ_BYTE_ORDER 0u
#define TAMBER_REQ_TIMING 1u
#define TAMBER_REQ_MODE 2u
#define TAMBER_REQ_CAPABILITIES 4u
#define TAMBER_REQ_DEVICE_CONFIG 5u
#define TAMBER_REQ_TIMESTAMP 6u
#define TAMBER_REQ_DATA_TIMING 8u
#define TAMBER_REQ_DATA_CAPABILITIES 9u
#define TAMBER_REQ_SWCAN 10u
#define TAMBER_REQ_TERMINATION 11u
#define TAMBER_REQ_CLKSRC 12u
#define TAMBER_REQ_SWCAN_DM 13u

/* bmRequestType of the vendor requests (recipient interface). */
#define TAMBER_REQTYPE_OUT 0x41u
#define TAMBER_REQTYPE_IN 0xC1u

/* Byte-order word announced at open: the bytes EF BE 00 00 on the wire. */
#define TAMBER_BYTE_ORDER_WORD 0x0000BEEFu

/* Payload byte of the termination request. */
#define TAMBER_TERMINATION_ON 120u
#define TAMBER_TERMINATION_OFF 0u

/* ------------------------------------------------------------------------ */
/* Enumerations (32-bit)                                                     */

typedef enum tamber_frametype {
    TAMBER_FRAMETYPE_RECEIVE = 1, /* data or remote frame from the bus */
    TAMBER_FRAMETYPE_ECHO = 2,    /* the adapter's echo of a sent record */
    TAMBER_FRAMETYPE_ERROR = 3    /* error frame from the bus */
} tamber_frametype;

typedef enum tamber_devstate {
    TAMBER_DEVSTATE_AVAILABLE = 0, /* the scan's trial open succeeded */
    TAMBER_DEVSTATE_INUSE = 1      /* the scan's trial open failed */
} tamber_devstate;

typedef enum tamber_err {
    TAMBER_ERR_OK = 0,
    TAMBER_ERR_CREATE_FILE = 1,
    TAMBER_ERR_WINUSB_INIT = 2,
    TAMBER_ERR_QUERY_INTERFACE = 3,
    TAMBER_ERR_QUERY_PIPE = 4,
    TAMBER_ERR_PIPE_LAYOUT = 5,
    TAMBER_ERR_SET_BYTE_ORDER = 6,
    TAMBER_ERR_GET_DEVICE_CONFIG = 7,
    TAMBER_ERR_GET_CAPABILITIES = 8,
    TAMBER_ERR_SUBMIT_READ = 9,
    TAMBER_ERR_SET_MODE = 10,
    TAMBER_ERR_SET_TIMING = 11,
    TAMBER_ERR_CLOCK_UNSUPPORTED = 12,
    TAMBER_ERR_BITRATE_UNSUPPORTED = 13,
    TAMBER_ERR_SEND_FRAME = 14,
    TAMBER_ERR_READ_TIMEOUT = 15,
    TAMBER_ERR_READ_WAIT = 16,
    TAMBER_ERR_READ_RESULT = 17,
    TAMBER_ERR_DETAIL_SIZE = 19,
    TAMBER_ERR_DETAIL_QUERY = 20,
    TAMBER_ERR_NO_MEMORY = 21,
    TAMBER_ERR_PATH_TOO_LONG = 22,
    TAMBER_ERR_GUID = 23,
    TAMBER_ERR_CLASS_DEVS = 24,
    TAMBER_ERR_ENUM_INTERFACES = 25,
    TAMBER_ERR_INDEX = 27,
    TAMBER_ERR_SET_DATA_TIMING = 28,
    TAMBER_ERR_SET_SWCAN = 29,
    TAMBER_ERR_GET_DATA_CAPABILITIES = 30,
    TAMBER_ERR_SET_TERMINATION = 32,
    TAMBER_ERR_GET_TIMESTAMP = 33,
    TAMBER_ERR_SET_CLKSRC = 34,
    TAMBER_ERR_NO_PERMISSION = 35 /* tamber_dev_open: the user may not open it (Linux: no udev rule) */
} tamber_err;

/* ------------------------------------------------------------------------ */
/* Records                                                                   */

#pragma pack(push, 1)

/* One CAN or CAN FD frame: the unit of both bulk pipes. */
typedef struct tamber_frame {
    uint32_t echo_id;      /* 0xFFFFFFFF: received from the bus; else an echo; 0 on send */
    uint32_t can_id;       /* identifier in bits 0-28, TAMBER_ID_* in bits 29-31 */
    uint8_t can_dlc;       /* CAN FD data length code 0-15 */
    uint8_t channel;       /* channel to send on / channel received on */
    uint8_t flags;         /* TAMBER_FLAG_* */
    uint8_t reserved;      /* 0 on send */
    uint32_t timestamp_us; /* adapter's 32-bit microsecond counter at the frame */
    uint8_t data[64];      /* payload */
} tamber_frame;

/* Reply of TAMBER_REQ_DEVICE_CONFIG; only max_channel_index is interpreted. */
typedef struct tamber_device_config {
    uint8_t reserved0[3];
    uint8_t max_channel_index; /* the adapter has max_channel_index + 1 channels */
    uint8_t reserved1[8];
} tamber_device_config;

/* Timing limits: reply of TAMBER_REQ_CAPABILITIES / TAMBER_REQ_DATA_CAPABILITIES. */
typedef struct tamber_capability {
    uint32_t features; /* carried, not interpreted */
    uint32_t clock_hz;
    uint32_t tseg1_min;
    uint32_t tseg1_max;
    uint32_t tseg2_min;
    uint32_t tseg2_max;
    uint32_t sjw_max;
    uint32_t brp_min;
    uint32_t brp_max;
    uint32_t brp_inc;
} tamber_capability;

/* Payload of TAMBER_REQ_TIMING and TAMBER_REQ_DATA_TIMING. A bit lasts
 * 1 + prop_seg + phase_seg1 + phase_seg2 quanta of brp clock periods. */
typedef struct tamber_timing {
    uint32_t prop_seg;
    uint32_t phase_seg1;
    uint32_t phase_seg2;
    uint32_t sjw;
    uint32_t brp;
} tamber_timing;

/* Payload of TAMBER_REQ_MODE. */
typedef struct tamber_mode {
    uint32_t mode; /* 1 start, 0 stop */
    uint32_t flags;
} tamber_mode;

/* One receive slot: one bulk IN read of up to 512 bytes outstanding while open. */
typedef struct tamber_rx_slot {
    tamber_overlapped overlapped;
    uint8_t buffer[512];
} tamber_rx_slot;

/* One adapter, from discovery to close. Used in place: never moved or copied
 * while open, since the platform holds the addresses of its slots. */
typedef struct tamber_device {
    tamber_wchar path[256]; /* NUL-terminated device-interface path */
    int32_t state;          /* tamber_devstate */
    int32_t last_error;     /* tamber_err; read with tamber_dev_last_error */
    tamber_handle device_handle;
    tamber_winusb_handle winusb_handle;
    uint8_t interface_number;
    uint8_t bulk_in_pipe;
    uint8_t bulk_out_pipe;
    tamber_device_config config;
    tamber_capability capability;      /* nominal limits of channel 0 */
    tamber_capability data_capability; /* data-phase limits of channel 0 */
    tamber_rx_slot rx_slots[30];
    tamber_handle rx_events[30];
} tamber_device;

/* The result of one scan. */
typedef struct tamber_list {
    uint8_t count;
    int32_t last_error; /* tamber_err of the last list-level operation */
    tamber_device devices[32];
} tamber_list;

#pragma pack(pop)

TAMBER_STATIC_ASSERT(sizeof(tamber_frametype) == 4, "enumerations are 32-bit");
TAMBER_STATIC_ASSERT(sizeof(tamber_devstate) == 4, "enumerations are 32-bit");
TAMBER_STATIC_ASSERT(sizeof(tamber_err) == 4, "enumerations are 32-bit");
TAMBER_STATIC_ASSERT(sizeof(tamber_handle) == 8, "handles are 64-bit");
TAMBER_STATIC_ASSERT(sizeof(tamber_winusb_handle) == 8, "handles are 64-bit");
TAMBER_STATIC_ASSERT(sizeof(tamber_overlapped) == 32, "overlapped record");
TAMBER_STATIC_ASSERT(sizeof(tamber_wchar) == 2, "paths are 16-bit code units");

TAMBER_STATIC_ASSERT(sizeof(tamber_frame) == 80, "frame record");
TAMBER_STATIC_ASSERT(offsetof(tamber_frame, echo_id) == 0, "frame record");
TAMBER_STATIC_ASSERT(offsetof(tamber_frame, can_id) == 4, "frame record");
TAMBER_STATIC_ASSERT(offsetof(tamber_frame, can_dlc) == 8, "frame record");
TAMBER_STATIC_ASSERT(offsetof(tamber_frame, channel) == 9, "frame record");
TAMBER_STATIC_ASSERT(offsetof(tamber_frame, flags) == 10, "frame record");
TAMBER_STATIC_ASSERT(offsetof(tamber_frame, reserved) == 11, "frame record");
TAMBER_STATIC_ASSERT(offsetof(tamber_frame, timestamp_us) == 12, "frame record");
TAMBER_STATIC_ASSERT(offsetof(tamber_frame, data) == 16, "frame record");

TAMBER_STATIC_ASSERT(sizeof(tamber_device_config) == 12, "config record");
TAMBER_STATIC_ASSERT(offsetof(tamber_device_config, max_channel_index) == 3, "config record");

TAMBER_STATIC_ASSERT(sizeof(tamber_capability) == 40, "capability record");
TAMBER_STATIC_ASSERT(offsetof(tamber_capability, clock_hz) == 4, "capability record");
TAMBER_STATIC_ASSERT(offsetof(tamber_capability, tseg1_min) == 8, "capability record");
TAMBER_STATIC_ASSERT(offsetof(tamber_capability, tseg1_max) == 12, "capability record");
TAMBER_STATIC_ASSERT(offsetof(tamber_capability, tseg2_min) == 16, "capability record");
TAMBER_STATIC_ASSERT(offsetof(tamber_capability, tseg2_max) == 20, "capability record");
TAMBER_STATIC_ASSERT(offsetof(tamber_capability, sjw_max) == 24, "capability record");
TAMBER_STATIC_ASSERT(offsetof(tamber_capability, brp_min) == 28, "capability record");
TAMBER_STATIC_ASSERT(offsetof(tamber_capability, brp_max) == 32, "capability record");
TAMBER_STATIC_ASSERT(offsetof(tamber_capability, brp_inc) == 36, "capability record");

TAMBER_STATIC_ASSERT(sizeof(tamber_timing) == 20, "timing record");
TAMBER_STATIC_ASSERT(offsetof(tamber_timing, prop_seg) == 0, "timing record");
TAMBER_STATIC_ASSERT(offsetof(tamber_timing, phase_seg1) == 4, "timing record");
TAMBER_STATIC_ASSERT(offsetof(tamber_timing, phase_seg2) == 8, "timing record");
TAMBER_STATIC_ASSERT(offsetof(tamber_timing, sjw) == 12, "timing record");
TAMBER_STATIC_ASSERT(offsetof(tamber_timing, brp) == 16, "timing record");

TAMBER_STATIC_ASSERT(sizeof(tamber_mode) == 8, "mode record");
TAMBER_STATIC_ASSERT(offsetof(tamber_mode, flags) == 4, "mode record");

TAMBER_STATIC_ASSERT(sizeof(tamber_rx_slot) == 32 + 512, "receive slot");
TAMBER_STATIC_ASSERT(offsetof(tamber_rx_slot, buffer) == 32, "receive slot");

TAMBER_STATIC_ASSERT(offsetof(tamber_device, path) == 0, "device record");
TAMBER_STATIC_ASSERT(offsetof(tamber_device, state) == 512, "device record");
TAMBER_STATIC_ASSERT(offsetof(tamber_device, last_error) == 516, "device record");
TAMBER_STATIC_ASSERT(offsetof(tamber_device, device_handle) == 520, "device record");
TAMBER_STATIC_ASSERT(offsetof(tamber_device, winusb_handle) == 528, "device record");
TAMBER_STATIC_ASSERT(offsetof(tamber_device, interface_number) == 536, "device record");
TAMBER_STATIC_ASSERT(offsetof(tamber_device, bulk_in_pipe) == 537, "device record");
TAMBER_STATIC_ASSERT(offsetof(tamber_device, bulk_out_pipe) == 538, "device record");
TAMBER_STATIC_ASSERT(offsetof(tamber_device, config) == 539, "device record");
TAMBER_STATIC_ASSERT(offsetof(tamber_device, capability) == 551, "device record");
TAMBER_STATIC_ASSERT(offsetof(tamber_device, data_capability) == 591, "device record");
TAMBER_STATIC_ASSERT(offsetof(tamber_device, rx_slots) == 631, "device record");
TAMBER_STATIC_ASSERT(offsetof(tamber_device, rx_events) == 631 + 30 * 544, "device record");
TAMBER_STATIC_ASSERT(sizeof(tamber_device) == 631 + 30 * 544 + 30 * 8, "device record");

TAMBER_STATIC_ASSERT(offsetof(tamber_list, count) == 0, "list record");
TAMBER_STATIC_ASSERT(offsetof(tamber_list, last_error) == 1, "list record");
TAMBER_STATIC_ASSERT(offsetof(tamber_list, devices) == 5, "list record");
TAMBER_STATIC_ASSERT(sizeof(tamber_list) == 5 + 32 * sizeof(tamber_device), "list record");

/* ------------------------------------------------------------------------ */
/* Frame accessors. Pure functions of one caller-owned record (never null);  */
/* no I/O, no state, no error code.                                          */

/* TAMBER_FRAMETYPE_ECHO when echo_id is not 0xFFFFFFFF; otherwise
 * TAMBER_FRAMETYPE_ERROR when can_id has TAMBER_ID_ERR, else RECEIVE
 * (remote frames included: TAMBER_ID_RTR tells them apart). */
TAMBER_API tamber_frametype tamber_frame_type(const tamber_frame* frame);

/* can_id without the three flag bits (can_id & 0x1FFFFFFF). */
TAMBER_API uint32_t tamber_frame_id(const tamber_frame* frame);

/* 1 when TAMBER_ID_EXTENDED is set in can_id. */
TAMBER_API tamber_bool tamber_frame_is_extended_id(const tamber_frame* frame);

/* Payload length of can_dlc: 0-8 as is, 9-15 give 12, 16, 20, 24, 32, 48, 64,
 * 16-255 are returned unchanged. Copy at most 64 bytes whatever it yields. */
TAMBER_API uint8_t tamber_frame_dlc2len(const tamber_frame* frame);

/* Smallest code whose length holds `length`; lengths 65-255 give 0. */
TAMBER_API uint8_t tamber_len2dlc(uint8_t length);

/* The record's own data field (no copy; valid as long as the record). */
TAMBER_API uint8_t* tamber_frame_data(tamber_frame* frame);

/* timestamp_us as stored: a 32-bit counter that wraps every 2^32 us. */
TAMBER_API uint32_t tamber_frame_timestamp_us(const tamber_frame* frame);

/* ------------------------------------------------------------------------ */
/* Lists and device records. No USB traffic: these read or copy records.     */
/* Only tamber_dev_get stores an error code (in the list).                   */

/* Releases a list from tamber_list_scan. NULL is accepted. Copies taken with
 * tamber_dev_get stay valid. Always 1. */
TAMBER_API tamber_bool tamber_list_free(tamber_list* list);

/* *count = list->count. The list must be valid. Always 1. */
TAMBER_API tamber_bool tamber_list_length(const tamber_list* list, uint8_t* count);

/* A new heap copy of list->devices[index], owned by the caller and released
 * with tamber_dev_free. The index is compared with 32 only: an index from
 * count to 31 gives a copy of an all-zero record.
 *  - NULL list: 0, nothing written.
 *  - index >= 32: 0, list->last_error = TAMBER_ERR_INDEX, *device untouched.
 *  - allocation failed: 0, *device = NULL, TAMBER_ERR_NO_MEMORY in the list.
 *  - success: 1, TAMBER_ERR_OK in the list and in the copy. */
TAMBER_API tamber_bool tamber_dev_get(tamber_list* list, uint8_t index, tamber_device** device);

/* *state = device->state and 1; 0 for a NULL device, *state untouched. */
TAMBER_API tamber_bool tamber_dev_get_state(const tamber_device* device, tamber_devstate* state);

/* The record's NUL-terminated path, living as long as the record; NULL for a
 * NULL device. The path is UTF-16 code units (tamber_wchar) on every
 * platform, not wchar_t text, so print or compare it after converting:
 *  - Windows: tamber_wchar is WCHAR; pass it to the wide functions as it is,
 *    or to WideCharToMultiByte(CP_UTF8, ...) for UTF-8.
 *  - Qt: QString::fromUtf16(reinterpret_cast<const char16_t*>(path)).
 *  - C++: std::u16string(reinterpret_cast<const char16_t*>(path)), then a
 *    UTF-8 conversion of your choice.
 *  - C: decode code units, joining a high surrogate (0xD800-0xDBFF) and the
 *    low one (0xDC00-0xDFFF) after it into one code point, then encode
 *    UTF-8; examples/list_adapters.c does so in one short function. */
TAMBER_API const tamber_wchar* tamber_dev_get_path(const tamber_device* device);

/* Releases a copy made by tamber_dev_get. NULL is accepted. Closes nothing:
 * close an open record with tamber_dev_close first. Always 1. */
TAMBER_API tamber_bool tamber_dev_free(tamber_device* device);

/* The record's last_error (loaded atomically). The device must be valid. */
TAMBER_API tamber_err tamber_dev_last_error(const tamber_device* device);

/* *count = config.max_channel_index + 1, in 8 bits (255 gives 0). Always 1. */
TAMBER_API tamber_bool tamber_channel_count(const tamber_device* device, uint8_t* count);

/* Copies the nominal limits read for channel 0 at the last open; `channel` is
 * not used. Always 1. */
TAMBER_API tamber_bool tamber_channel_get_capabilities(const tamber_device* device, uint8_t channel,
                                                       tamber_capability* capability);

/* Copies the data-phase limits read for channel 0; `channel` is not used. */
TAMBER_API tamber_bool tamber_channel_get_data_capabilities(const tamber_device* device, uint8_t channel,
                                                            tamber_capability* capability);

/* ------------------------------------------------------------------------ */
/* Open and close                                                            */

/* Opens the adapter at device->path: file handle, interface handle, the two
 * bulk pipes, the byte-order announcement, the configuration and the nominal
 * and data-phase limits of channel 0, then 30 reads posted on bulk IN.
 * The record must not be open. 1 with TAMBER_ERR_OK: open. 0: the record holds
 * no handles and last_error names the failing step: TAMBER_ERR_CREATE_FILE
 * (or TAMBER_ERR_NO_PERMISSION in its place where the platform says the user
 * may not open the adapter, as libusb does without the udev rule),
 * _WINUSB_INIT, _QUERY_INTERFACE, _QUERY_PIPE, _PIPE_LAYOUT (not exactly two
 * bulk pipes), _SET_BYTE_ORDER, _GET_DEVICE_CONFIG, _GET_CAPABILITIES,
 * _GET_DATA_CAPABILITIES or _SUBMIT_READ. No memory is allocated. */
TAMBER_API tamber_bool tamber_dev_open(tamber_device* device);

/* Ends every outstanding read and waits until each has completed (aborted),
 * so nothing more is written into the record; then releases the events, the
 * interface handle and the file handle, in that order, clearing each. Reads
 * on other records go on. Always 1, with
 * TAMBER_ERR_OK; repeatable, and harmless on a record that is not open. */
TAMBER_API tamber_bool tamber_dev_close(tamber_device* device);

/* Reads the adapter's 32-bit microsecond counter (the clock of received
 * frames' timestamp_us) into *timestamp_us. 1 with TAMBER_ERR_OK, or 0 with
 * TAMBER_ERR_GET_TIMESTAMP. A short reply counts as success and leaves the
 * missing bytes of *timestamp_us as they were. */
TAMBER_API tamber_bool tamber_dev_get_timestamp_us(tamber_device* device, uint32_t* timestamp_us);

/* ------------------------------------------------------------------------ */
/* Discovery                                                                 */

/* Finds every present adapter and probes each by opening and closing it.
 * Whenever the list could be allocated, *list receives it, also when the scan
 * then fails; the caller frees it with tamber_list_free.
 *  - NULL list argument, or the list allocation failed: 0, no code stored
 *    (*list is NULL after a failed allocation).
 *  - 1: count adapters in devices[0..count-1], each TAMBER_DEVSTATE_AVAILABLE
 *    or TAMBER_DEVSTATE_INUSE with last_error TAMBER_ERR_OK; list last_error OK.
 *  - 0 with count 0 and in the list's last_error: TAMBER_ERR_GUID,
 *    _CLASS_DEVS, _ENUM_INTERFACES; or, also in the record being filled,
 *    _DETAIL_SIZE, _DETAIL_QUERY, _NO_MEMORY, _PATH_TOO_LONG (a path of 256
 *    characters or more; the record keeps its first 255).
 *  - 0 with TAMBER_ERR_OK: all 32 records were filled; no 33rd is looked at. */
TAMBER_API tamber_bool tamber_list_scan(tamber_list** list);

/* ------------------------------------------------------------------------ */
/* Frame transfer (the record must be open). Nothing is allocated, but as    */
/* tamber_frame_send_many says.                                              */

/* Sets frame->channel = channel and frame->echo_id = 0 in the caller's record,
 * then writes its 80 bytes on bulk OUT and returns when the write has ended.
 * 1 with TAMBER_ERR_OK, or 0 with TAMBER_ERR_SEND_FRAME. */
TAMBER_API tamber_bool tamber_frame_send(tamber_device* device, uint8_t channel, tamber_frame* frame);

/* One of the library's own additions: frames sent back to back. Sends
 * frames[0..count-1] in order, each record its own 80-byte bulk OUT transfer
 * as tamber_frame_send sends it, with up to TAMBER_TX_IN_FLIGHT transfers in
 * flight at once, so that a USB link that completes a transfer only at a
 * microframe boundary (125 us on a high-speed link) still carries more
 * records than the bus; tamber_frame_send, one transfer at a time, gets at
 * most one record per microframe. Just before posting record i it sets
 * frames[i].channel = channel and frames[i].echo_id = 0; records it never
 * posts keep theirs. The transfers are made in place from the caller's
 * records, with no copy: the records stay the caller's, and must neither be
 * changed nor freed until the call returns, which it does only once every
 * transfer it began has ended. Records reach the adapter in array order.
 * Nothing is allocated per frame by the library itself. Per call, on Linux
 * it takes from libusb one transfer record for each of the (at most
 * TAMBER_TX_IN_FLIGHT) transfers it keeps in flight, and libusb allocates
 * for each transfer it submits, as for tamber_frame_send; on Windows it
 * creates as many events. The emulated adapters need neither.
 *  - *sent (may be NULL) receives the number of records from the start that
 *    all went: records 0..*sent-1 were sent.
 *  - went (may be NULL) is the caller's array of `count` bytes; went[i]
 *    becomes 1 when record i's transfer succeeded, 0 when it failed, was
 *    stopped or was never posted.
 *  - After the first failed transfer nothing more is posted, and the
 *    transfers still in flight behind it are aborted and waited for. One
 *    that the adapter had taken before the abort still counts as sent, so
 *    went[] may show records past *sent that went after the gap (at most
 *    TAMBER_TX_IN_FLIGHT - 1 of them).
 *  - 1 with TAMBER_ERR_OK: all `count` went (count 0 sends nothing). 0 with
 *    TAMBER_ERR_SEND_FRAME: the record is not open, frames is NULL with a
 *    count above 0, or a transfer failed or could not be posted.
 * Threads as for tamber_frame_send: it may run while another thread reads;
 * two sends at once on one record are not ordered against each other. */
TAMBER_API tamber_bool tamber_frame_send_many(tamber_device* device, uint8_t channel, tamber_frame* frames,
                                              uint32_t count, uint32_t* sent, uint8_t* went);

/* Waits up to timeout_ms (0: look only; 0xFFFFFFFF: no limit) for one completed
 * receive read, copies the first 80 bytes of its buffer into *frame and posts
 * the slot's read again. Completed transfers are collected in the order they
 * arrived. The transfer's further whole records are kept, outside the record
 * and without allocating, and the next calls deliver them one by one, in
 * order, at once and before any newer transfer, each with 1 and
 * TAMBER_ERR_OK; tamber_dev_close drops what is still kept. A transfer
 * shorter than 80 bytes delivers 80 bytes all the same: past the transfer
 * they are what the slot's buffer held before.
 * A post that the platform completes at once (WinUsb_ReadPipe returning TRUE,
 * as Windows may when a transfer is already waiting) counts as posted: its
 * transfer is collected like any other, in order, and is no failure.
 * Before it waits, the call posts again every slot whose earlier post failed,
 * so a record heals once posting works again; a post that still fails there
 * is not reported by itself.
 *  - 0 with TAMBER_ERR_SUBMIT_READ and nothing delivered, at once without
 *    waiting: no slot has a read outstanding or completed even after those
 *    posts (an unplugged adapter, for one), so nothing could arrive.
 *  - 0 with TAMBER_ERR_READ_TIMEOUT, _READ_WAIT (e.g. not open) or
 *    _READ_RESULT (the read had failed; re-posted all the same): nothing
 *    delivered.
 *  - 0 with TAMBER_ERR_SUBMIT_READ: delivered, but the re-post failed.
 *  - 1 with TAMBER_ERR_OK. */
TAMBER_API tamber_bool tamber_frame_read(tamber_device* device, tamber_frame* frame, uint32_t timeout_ms);

/* As tamber_frame_read, but copies every whole record of the transfer (0-6)
 * into frames, which must hold at least 6, and their number into
 * *frame_count. Records that tamber_frame_read kept come first: a call that
 * finds any returns them alone, at once, with 1 and TAMBER_ERR_OK.
 * *frame_count is 0 on every path that delivers nothing; with
 * TAMBER_ERR_SUBMIT_READ after a completed read the records and the count are
 * delivered, and when it comes at once for want of any read, the count is 0. */
TAMBER_API tamber_bool tamber_frame_read_many(tamber_device* device, tamber_frame* frames,
                                              uint8_t* frame_count, uint32_t timeout_ms);

/* One of the library's own additions, beside the functions above. Ends a
 * tamber_frame_read or tamber_frame_read_many waiting on the open record on
 * another thread at once, as if its time limit had passed: 0 with
 * TAMBER_ERR_READ_TIMEOUT and nothing delivered. A read that finds a
 * completed transfer delivers it first and leaves the interrupt for a later
 * read. When no read is waiting, the next read that finds nothing completed
 * returns so at once, whatever its time limit: an interrupt given between a
 * receive thread's check of its stop flag and its read is never lost. A
 * receive thread can so wait long while the bus is idle, and still stop at
 * once. It may run while a read, a send or a channel request runs on the
 * record, never beside tamber_dev_open or tamber_dev_close. 1 when the
 * record is open, else 0; last_error is left alone, since the read it ends
 * reports its own outcome there. */
TAMBER_API tamber_bool tamber_frame_read_interrupt(tamber_device* device);

/* One of the library's own additions. With wake 0, a completed read that
 * holds echoes only (every record of it TAMBER_FRAMETYPE_ECHO) need not wake
 * a tamber_frame_read or tamber_frame_read_many waiting on the record, for a
 * receive thread that drops echoes: it is delivered, in its place among the
 * others, by the next read that looks. A waiting read still wakes and
 * returns the oldest completed transfer, echoes first when they are oldest,
 * when any other transfer completes (a frame received, an error frame, a
 * failed read), for the echo that would leave no more than half of its
 * TAMBER_RX_SLOTS reads (15) posted, on tamber_frame_read_interrupt, and when
 * its time limit passes (then with the oldest echo, not a timeout). A read
 * that begins while echoes wait delivers them at once. With wake 1, the
 * default of every open, each completion wakes the read, as documented
 * there. On Windows the driver wakes the read itself for every completion,
 * so wake 0 changes nothing there, and the call still returns 1. 1 when the
 * record is open, else 0; last_error is left alone. It may run while a
 * read or a send runs on the record, never beside tamber_dev_open or
 * tamber_dev_close. */
TAMBER_API tamber_bool tamber_dev_set_echo_wake(tamber_device* device, uint8_t wake);

/* ------------------------------------------------------------------------ */
/* Channel control. Each is one control request on the record; the channel is */
/* sent unchanged (the adapter judges it). 1 with TAMBER_ERR_OK, or 0 with the */
/* code named.                                                               */

/* Sends *timing unchanged as the nominal timing. TAMBER_ERR_SET_TIMING. */
TAMBER_API tamber_bool tamber_channel_set_timing(tamber_device* device, uint8_t channel,
                                                 const tamber_timing* timing);

/* Sends *timing unchanged as the data-phase timing. TAMBER_ERR_SET_DATA_TIMING. */
TAMBER_API tamber_bool tamber_channel_set_data_timing(tamber_device* device, uint8_t channel,
                                                      const tamber_timing* timing);

/* Sends the fixed 48 MHz timing of one of 10000, 20000, 50000, 83333, 100000,
 * 125000, 250000, 500000, 800000, 1000000 bit/s. TAMBER_ERR_CLOCK_UNSUPPORTED
 * when capability.clock_hz is not 48000000 (tested first) and
 * TAMBER_ERR_BITRATE_UNSUPPORTED for another bitrate, both sending nothing;
 * TAMBER_ERR_SET_TIMING when the request fails. */
TAMBER_API tamber_bool tamber_channel_set_bitrate(tamber_device* device, uint8_t channel, uint32_t bitrate);

/* Starts the channel with the mode flags (TAMBER_MODE_*), passed through.
 * Until a channel is started its sends succeed and reach nothing, and it
 * receives nothing. TAMBER_ERR_SET_MODE. */
TAMBER_API tamber_bool tamber_channel_start(tamber_device* device, uint8_t channel, uint32_t flags);

/* Stops the channel (mode 0, flags 0). TAMBER_ERR_SET_MODE. */
TAMBER_API tamber_bool tamber_channel_stop(tamber_device* device, uint8_t channel);

/* Switches the bus termination on (any non-zero enable) or off.
 * TAMBER_ERR_SET_TERMINATION. */
TAMBER_API tamber_bool tamber_channel_set_termination(tamber_device* device, uint8_t channel, uint8_t enable);

/* Sends the clock-source byte, passed through. TAMBER_ERR_SET_CLKSRC. */
TAMBER_API tamber_bool tamber_set_clksrc(tamber_device* device, uint8_t channel, uint8_t clksrc);

/* Single-wire CAN of channel 0: `value` as wValue, byte0 and byte1 as the
 * payload. TAMBER_ERR_SET_SWCAN. */
TAMBER_API tamber_bool tamber_channel0_swcan(tamber_device* device, uint8_t value, uint8_t byte0,
                                             uint8_t byte1);

/* Single-wire CAN DM of channel 0: `value` as the payload byte (wValue 0).
 * TAMBER_ERR_SET_SWCAN. */
TAMBER_API tamber_bool tamber_channel0_swcan_dm(tamber_device* device, uint8_t value);

/* ------------------------------------------------------------------------ */
/* Automatic bit timing, from the limits the open read for channel 0.        */

/* Computes the nominal timing for `bitrate` (the bitrate it gives is within
 * 50 per mille of the request, above or below) and sends it
 * on `channel`. TAMBER_ERR_BITRATE_UNSUPPORTED (nothing sent) when no timing
 * reaches it, for a bitrate of 0 or for unusable limits; else the request's
 * outcome, TAMBER_ERR_SET_TIMING on failure. */
TAMBER_API tamber_bool tamber_channel_auto_set_bitrate(tamber_device* device, uint8_t channel,
                                                       uint32_t bitrate);

/* Computes the nominal timing for `bitrate` and the data-phase timing for
 * `data_bitrate` (on the nominal clock, within the data-phase limits), each
 * within 50 per mille of its bitrate as for tamber_channel_auto_set_bitrate
 * (10000000 bit/s on a 48 MHz clock gives 9600000), both before sending
 * anything; then sends the nominal and the data-phase timing.
 * TAMBER_ERR_BITRATE_UNSUPPORTED (nothing sent) when either search fails;
 * TAMBER_ERR_SET_TIMING (data timing not sent); TAMBER_ERR_SET_DATA_TIMING. */
TAMBER_API tamber_bool tamber_channel_auto_set_fd_bitrate(tamber_device* device, uint8_t channel,
                                                          uint32_t bitrate, uint32_t data_bitrate);

/* ------------------------------------------------------------------------ */
/* The library's own additions: texts for the error codes, and its version   */
/* (tamber_frame_send_many, tamber_frame_read_interrupt and                 */
/* tamber_dev_set_echo_wake stand beside the frame transfers).              */

/* The library's version. A build whose CMake project version differs from
 * these fails to compile. */
#define TAMBER_VERSION_MAJOR 1
#define TAMBER_VERSION_MINOR 0
#define TAMBER_VERSION_PATCH 0

/* A short English text for `code`, for a message to a user: "the adapter
 * refused the bit timing request" for TAMBER_ERR_SET_TIMING. Never NULL, and
 * static: valid for the life of the process, never to be freed, the same
 * pointer on every call, safe from any thread. Every code of tamber_err has a
 * text of its own; any other value gives "unknown error code". No state, no
 * error code stored. */
TAMBER_API const char* tamber_err_text(tamber_err code);

/* The version of the library actually loaded, as
 * (major << 16) | (minor << 8) | patch; compare it with the TAMBER_VERSION_*
 * of the header a program was built with. No state, no error code stored. */
TAMBER_API uint32_t tamber_version(void);

/* How long a caller that closes a channel waits, at most, for the echoes of
 * `frames` frames the adapter accepted but has not yet echoed; the Qt plug-in's
 * disconnect and the Python bus's shutdown both wait by this rule, so that a
 * close loses nothing the bus can still carry, and a frame that never goes out
 * (no acknowledge on the bus) holds the close for a bounded time only.
 *
 * The bound is `frames` times the longest frame the channel can carry, with
 * every stuff bit it may need, at `bitrate` (the nominal rate in bit/s): 160
 * bits (an extended 8-byte classic frame) on a classic channel; 750 bits (a
 * 64-byte CAN FD frame without a rate switch) when `fd` is 1. A `bitrate`
 * below TAMBER_DRAIN_MIN_BITRATE counts as that rate, so an unknown rate still
 * gives a finite wait. TAMBER_DRAIN_MARGIN_MS is added for the USB link and the
 * host. The result saturates at UINT32_MAX. No state, no error code stored. */
#define TAMBER_DRAIN_MARGIN_MS 500u
#define TAMBER_DRAIN_MIN_BITRATE 10000u
TAMBER_API uint32_t tamber_frame_drain_bound_ms(uint32_t frames, uint32_t bitrate, tamber_bool fd);

#ifdef __cplusplus
}
#endif

#endif /* TAMBER_H */
