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

/* Removes every adapter, ends every handle on them and clears every fault. */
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
 * receives it on frame->channel (echo_id 0xFFFFFFFF, its own counter). */
TAMBER_API void tamber_emu_bus_send(uint8_t bus, const tamber_frame* frame);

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

#ifdef __cplusplus
}
#endif

#endif /* TAMBER_EMULATOR_H */
