/*
 * tamber_emulator.h - test interface of the emulated adapters.
 *
 * Exported only from builds with the emulated USB layer. Tests attach
 * adapters to virtual buses, inject faults, deliver transfers and read back
 * what the host sent. Every function is thread-safe.
 *
 * A fresh process starts with two adapters on bus 0 (created on first use of
 * the USB layer or of this interface). The first call of tamber_emu_reset or
 * tamber_emu_attach removes them, so a test that calls either starts from an
 * empty emulator.
 *
 * An adapter pointer stays valid until tamber_emu_reset, unplugged or not; a
 * NULL or stale pointer is ignored (getters then return 0).
 */
#ifndef TAMBER_EMULATOR_H
#define TAMBER_EMULATOR_H

#include <stdint.h>

#include "tamber.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tamber_emu_adapter tamber_emu_adapter;

/* Faults for tamber_emu_fail. With an adapter: */
#define TAMBER_EMU_FAIL_OPEN 1            /* opening its path fails */
#define TAMBER_EMU_FAIL_INIT 2            /* the interface handle is refused */
#define TAMBER_EMU_FAIL_QUERY_INTERFACE 3 /* the interface descriptor query fails */
#define TAMBER_EMU_FAIL_QUERY_PIPE 4      /* arg: index of the pipe whose query fails */
#define TAMBER_EMU_FAIL_REQUEST 5         /* arg: bRequest; that request stalls */
#define TAMBER_EMU_FAIL_POST_READ 6       /* arg: posts that still succeed; every later one fails */
#define TAMBER_EMU_FAIL_WRITE 7           /* every bulk OUT transfer fails */
/* With a NULL adapter (discovery and library memory): */
#define TAMBER_EMU_FAIL_GUID 8          /* the GUID text is not converted */
#define TAMBER_EMU_FAIL_CLASS_DEVS 9    /* no device set */
#define TAMBER_EMU_FAIL_ENUM 10         /* arg: interface index whose enumeration fails */
#define TAMBER_EMU_FAIL_DETAIL_SIZE 11  /* arg: interface index whose size query fails */
#define TAMBER_EMU_FAIL_DETAIL_QUERY 12 /* arg: interface index whose detail query fails */
#define TAMBER_EMU_FAIL_DETAIL_ALLOC 13 /* arg: interface index whose detail block is refused */
#define TAMBER_EMU_FAIL_ALLOC_RECORD 14 /* arg: record allocations that still succeed */
/* With an adapter again: */
#define TAMBER_EMU_FAIL_OPEN_DENIED 15 /* opening its path is refused: the user may not open it */
#define TAMBER_EMU_FAIL_WRITE_ONE 16   /* arg: bulk OUT transfers that still succeed; the next one fails */
/* Every bulk OUT record is taken (and logged) but never goes on the bus: no
 * echo, no node receives it, as on a bus where nothing acknowledges. */
#define TAMBER_EMU_FAIL_NO_ACK 17

/* One control transfer as the adapter saw it. `length` is the number of bytes
 * of the OUT payload, or of the IN reply actually sent (0 for a stalled IN
 * request); `data` holds the first 64 of them. */
typedef struct tamber_emu_control {
    uint8_t setup[8];
    uint16_t length;
    uint8_t data[64];
} tamber_emu_control;

/* --- Adapters ------------------------------------------------------------ */

/* A new adapter at the end of the enumeration order, with the defaults:
 * interface 0, bulk IN 0x81 and OUT 0x02, config all zero (one channel),
 * nominal limits clock 48 MHz, tseg1 1-256, tseg2 1-128, sjw 128, brp 1-512,
 * step 1; data-phase limits clock 48 MHz, tseg1 1-32, tseg2 1-16, sjw 16,
 * brp 1-32, step 1. A NULL path gives
 * \\?\usb#emulated#<n>#{c15b4308-0d88-11e6-b3ea-6057189e6443}, n counting the
 * adapters attached since the last reset from 0. Any path length is taken. */
TAMBER_API tamber_emu_adapter* tamber_emu_attach(const char* path_utf8, uint8_t bus);

/* Removes every adapter, ends every handle on them (a read still waiting
 * fails at once, as after an unplug) and clears every fault. */
TAMBER_API void tamber_emu_reset(void);

/* Outstanding reads complete in failure, later operations on the adapter
 * fail, and discovery no longer lists it. */
TAMBER_API void tamber_emu_unplug(tamber_emu_adapter* adapter);

/* A NULL record leaves that set of limits as it was. */
TAMBER_API void tamber_emu_set_limits(tamber_emu_adapter* adapter, const tamber_capability* nominal,
                                      const tamber_capability* data);
TAMBER_API void tamber_emu_set_config(tamber_emu_adapter* adapter, const tamber_device_config* config);

/* The interface reports `count` endpoints; types are USB transfer types
 * (0 control, 1 isochronous, 2 bulk, 3 interrupt), ids endpoint addresses. */
TAMBER_API void tamber_emu_set_pipes(tamber_emu_adapter* adapter, uint8_t count, const uint8_t* types,
                                     const uint8_t* ids);
TAMBER_API void tamber_emu_set_interface_number(tamber_emu_adapter* adapter, uint8_t number);

/* The microsecond counter reads now_us and keeps counting from there. */
TAMBER_API void tamber_emu_set_counter(tamber_emu_adapter* adapter, uint32_t now_us);
TAMBER_API uint32_t tamber_emu_counter(const tamber_emu_adapter* adapter);

/* --- Faults -------------------------------------------------------------- */

/* A fault holds until cleared. */
TAMBER_API void tamber_emu_fail(tamber_emu_adapter* adapter, int fault, uint32_t arg);

/* Replies of IN request `request` carry at most `length` bytes. */
TAMBER_API void tamber_emu_short_reply(tamber_emu_adapter* adapter, uint8_t request, uint16_t length);

/* Largest reply that tamber_emu_set_reply keeps. */
#define TAMBER_EMU_REPLY_MAX 64

/* IN request `request` (any bRequest, one the adapter knows or not) answers
 * exactly the `length` bytes at `bytes`, cut to the length the host asks for,
 * until the adapter's faults are cleared. Bytes past TAMBER_EMU_REPLY_MAX are
 * not kept. A stall (TAMBER_EMU_FAIL_REQUEST) and a short reply of the same
 * request still apply. NULL bytes with a non-zero length are ignored. */
TAMBER_API void tamber_emu_set_reply(tamber_emu_adapter* adapter, uint8_t request, const void* bytes,
                                     uint16_t length);

/* The adapter's faults, short replies and set replies; NULL: discovery's and
 * allocation faults. */
TAMBER_API void tamber_emu_clear_faults(tamber_emu_adapter* adapter);

/* --- Traffic --------------------------------------------------------------- */

/* Completes the oldest outstanding read with exactly these bytes (0 to 512) as
 * one transfer. 1 if a read was outstanding; 0 and nothing delivered when none
 * was or the length is above 512. */
TAMBER_API uint8_t tamber_emu_deliver(tamber_emu_adapter* adapter, const void* bytes, uint32_t length);

/* Completes the oldest outstanding read in failure; 1 if there was one. */
TAMBER_API uint8_t tamber_emu_deliver_failed(tamber_emu_adapter* adapter);

/* A frame from another node on virtual bus `bus`: every started adapter on it
 * receives it on frame->channel (echo_id 0xFFFFFFFF, its own counter), at
 * once in either bus timing, with no bitrate to match. */
TAMBER_API void tamber_emu_bus_send(uint8_t bus, const tamber_frame* frame);

/* --- The bus ---------------------------------------------------------------- */

/* Bus timing modes. A realtime bus holds each frame for its length in bits at
 * the sending channel's rates (nominal bitrate for the arbitration and control
 * fields, data bitrate for the data phase of a frame with BRS; fixed fields,
 * payload and CRC, no dynamic stuff bits), gives the bus to the lowest
 * identifier among the frames waiting (in every process sharing the bus),
 * and holds a sender in its bulk OUT while its adapter's TX queue
 * (TAMBER_EMU_TX_QUEUE frames) is full; its echo comes once the frame has
 * gone out. At a normal end of the process (exit, or a return from main) the
 * frames still in the TX queues go out first, for at most their bus time and
 * 0.2 s; a process killed loses them. An unpaced bus carries a frame the
 * moment it is sent. TAMBER_EMU_BUS_TIMING=realtime|unpaced in the
 * environment gives every bus's mode at the emulator's first use; without
 * it, buses are realtime. tamber_emu_reset leaves the modes as they are. */
#define TAMBER_EMU_BUS_REALTIME 0
#define TAMBER_EMU_BUS_UNPACED 1
#define TAMBER_EMU_TX_QUEUE 64

/* Sets the timing of virtual bus `bus`; 1, or 0 (nothing changed) for an
 * unknown mode. Frames already waiting on a realtime bus still go out paced. */
TAMBER_API uint8_t tamber_emu_set_bus_timing(uint8_t bus, int mode);

/* --- The USB link ------------------------------------------------------------ */

/* USB link modes. An instant link completes every transfer the moment the
 * adapter has taken it; on an unpaced bus, the bulk OUT transfers of one
 * tamber_frame_send_many in flight together are taken together, at the end
 * of the oldest, so their records reach each hearer at once and fill its
 * reads (up to TAMBER_RX_MAX_FRAMES records each), not one read a record.
 * A high-speed link puts completions on the 125 us
 * microframe grid of USB 2.0 high speed: a bulk OUT transfer completes at the
 * end of the first microframe that begins after it was submitted (a
 * synchronous send costs 125-250 us), up to TAMBER_EMU_OUT_PER_MICROFRAME
 * transfers of one adapter in flight together share a microframe, a bulk IN
 * completion is signalled at the next microframe boundary, and a control
 * transfer takes three microframes. It leaves out the host controller's
 * scheduling, the operating system's completion path (Windows' larger
 * overhead among it), hubs, other devices on the bus and retries: a real
 * adapter may be slower than this link, never faster. docs/usb-link.md
 * tells more. TAMBER_EMU_USB_LINK=instant|highspeed in the environment gives
 * the mode at the emulator's first use; without it, the link is instant.
 * tamber_emu_reset leaves it as it is. The libusb and WinUSB testbeds leave
 * the timing to the real layer and its platform: there only instant is
 * taken. */
#define TAMBER_EMU_USB_LINK_INSTANT 0
#define TAMBER_EMU_USB_LINK_HIGHSPEED 1
#define TAMBER_EMU_OUT_PER_MICROFRAME 13

/* Sets the link's mode for every adapter; 1, or 0 (nothing changed) for an
 * unknown mode or one this build does not model. Transfers already in flight
 * keep the completion time they were given. */
TAMBER_API uint8_t tamber_emu_set_usb_link(int mode);

/* Joins this process's buses to those of every process that joined `name`: a
 * frame put on bus N here reaches bus N there, and the other way round, in
 * the order each sender sent; on a realtime bus every member sees the frames
 * of all in one order. TAMBER_EMU_SHARED_BUS=<name> in the environment
 * does the same at the emulator's first use. Adapters, faults and logs stay
 * this process's own; tamber_emu_reset leaves the buses joined. The name is
 * [A-Za-z0-9_-]{1,64}; the sockets live in $XDG_RUNTIME_DIR/tamber-emu/<name>
 * (or /tmp/tamber-emu-<uid>/<name>), the user's alone. 1 when joined (also
 * when it already was, under this name); 0 for another name than the one
 * joined, a name that is not such a word, a folder that is not the user's
 * alone, and on Windows. */
TAMBER_API uint8_t tamber_emu_share_bus(const char* name);

/* Frames that reached the adapter's bus but not its host: on a channel that
 * is not started, an FD frame on a channel started without TAMBER_MODE_FD,
 * and on a realtime bus a frame whose sender's nominal bitrate (or data
 * bitrate, for an FD frame) differs from the channel's by 1% or more. */
TAMBER_API uint32_t tamber_emu_bus_errors(const tamber_emu_adapter* adapter);

/* --- Inspection ------------------------------------------------------------ */

#define TAMBER_EMU_CONTROL_LOG_KEPT 1024
#define TAMBER_EMU_SENT_LOG_KEPT 4096

/* Control transfers since attach or the last clear. Returns their total,
 * however many were kept; copies at most `max` of the newest
 * TAMBER_EMU_CONTROL_LOG_KEPT, oldest first. */
TAMBER_API uint32_t tamber_emu_control_log(const tamber_emu_adapter* adapter, tamber_emu_control* out,
                                           uint32_t max);

/* Records received on bulk OUT since attach or the last clear (including those
 * dropped on a stopped channel). Returns their total; copies at most `max` of
 * the newest TAMBER_EMU_SENT_LOG_KEPT, oldest first. */
TAMBER_API uint32_t tamber_emu_sent_frames(const tamber_emu_adapter* adapter, tamber_frame* out,
                                           uint32_t max);
/* Clears the adapter's control and sent-frame logs; NULL: the process-wide
 * release and wait logs below. */
TAMBER_API void tamber_emu_clear_logs(tamber_emu_adapter* adapter);

TAMBER_API uint32_t tamber_emu_outstanding_reads(const tamber_emu_adapter* adapter);
TAMBER_API uint8_t tamber_emu_is_open(const tamber_emu_adapter* adapter);

/* Records lost because the IN queue (8192 records) was full. */
TAMBER_API uint32_t tamber_emu_dropped(const tamber_emu_adapter* adapter);

/* Records waiting in the IN queue for a read. */
TAMBER_API uint32_t tamber_emu_queued(const tamber_emu_adapter* adapter);

/* 1 when `channel` is started, with its mode flags in *flags (may be NULL). */
TAMBER_API uint8_t tamber_emu_channel_started(const tamber_emu_adapter* adapter, uint8_t channel,
                                              uint32_t* flags);

/* The nominal and data-phase timings last stored for `channel` (all zero
 * before any); either output may be NULL. */
TAMBER_API void tamber_emu_channel_timing(const tamber_emu_adapter* adapter, uint8_t channel,
                                          tamber_timing* nominal, tamber_timing* data);

/* --- Handles and waits, process-wide ---------------------------------------- */

/* File, interface, event and device-set handles open now, all adapters and
 * all records together. */
TAMBER_API uint32_t tamber_emu_live_handles(void);

#define TAMBER_EMU_HANDLE_FILE 0
#define TAMBER_EMU_HANDLE_INTERFACE 1
#define TAMBER_EMU_HANDLE_EVENT 2
#define TAMBER_EMU_HANDLE_DEVICE_SET 3

/* One released handle: its kind (TAMBER_EMU_HANDLE_*) and value. Closing a
 * file whose interface handle was not freed releases the file, then that
 * interface handle. */
typedef struct tamber_emu_release {
    uint32_t kind;
    void* handle;
} tamber_emu_release;

#define TAMBER_EMU_RELEASE_LOG_KEPT 1024

/* Releases since the last tamber_emu_clear_logs(NULL), in the order they
 * happened. Returns their total (however many were kept); copies at most
 * `max` of the newest TAMBER_EMU_RELEASE_LOG_KEPT, oldest first. */
TAMBER_API uint32_t tamber_emu_release_log(tamber_emu_release* out, uint32_t max);

/* One wait for completed reads (the wait the frame reads make): the time
 * limit it was given and what it returned: the index of the signalled entry,
 * TAMBER_EMU_WAIT_TIMEOUT, or TAMBER_EMU_WAIT_FAILED. */
typedef struct tamber_emu_wait {
    uint32_t timeout_ms;
    uint32_t result;
} tamber_emu_wait;

#define TAMBER_EMU_WAIT_TIMEOUT 258
#define TAMBER_EMU_WAIT_FAILED 0xFFFFFFFFu
#define TAMBER_EMU_WAIT_LOG_KEPT 4096

/* Waits since the last tamber_emu_clear_logs(NULL), from every thread, in the
 * order they returned. Returns their total; copies at most `max` of the
 * newest TAMBER_EMU_WAIT_LOG_KEPT, oldest first. */
TAMBER_API uint32_t tamber_emu_wait_log(tamber_emu_wait* out, uint32_t max);

/* Completed reads, of every adapter since the process began, that set their
 * event without waking a waiting read (tamber_dev_set_echo_wake). */
TAMBER_API uint64_t tamber_emu_quiet_completions(void);

#ifdef __cplusplus
}
#endif

#endif /* TAMBER_EMULATOR_H */
