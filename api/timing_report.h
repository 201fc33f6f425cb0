/* The bit timing that the automatic bitrate operations send for one phase,
 * and what it gives on the bus: for the Qt plug-in's connect line and the
 * examples, which show the choice from the very computation that is sent.
 * Inside the library and its own programs only; not exported. */
#ifndef TAMBER_TIMING_REPORT_H
#define TAMBER_TIMING_REPORT_H

#include <stddef.h>
#include <stdint.h>

#include "tamber.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum tamber_phase { TAMBER_PHASE_NOMINAL = 0, TAMBER_PHASE_DATA = 1 } tamber_phase;

typedef struct tamber_timing_report {
    tamber_timing timing;           /* as sent */
    uint32_t bitrate_reached;       /* bit/s the timing gives on the adapter's clock */
    uint32_t sample_point_permille; /* where in the bit it samples */
} tamber_timing_report;

/* The timing tamber_channel_auto_set_bitrate (nominal) or
 * tamber_channel_auto_set_fd_bitrate (either phase) computes for `bitrate`
 * from the limits the open read into *device. 1 with *report filled, or 0
 * with *report untouched when no timing reaches the bitrate. */
int tamber_phase_timing(const tamber_device* device, tamber_phase phase, uint32_t bitrate,
                        tamber_timing_report* report);

/* One line, without a newline, into text[size] (cut to fit, always
 * terminated): "nominal 500000 bit/s: brp 6 tseg1 13 tseg2 2 sjw 1, 500000
 * bit/s reached, sample point 875 per mille" with the per-mille sign in UTF-8.
 * tseg1 counts the propagation and the first phase segment together. */
void tamber_describe_timing(char* text, size_t size, tamber_phase phase, uint32_t bitrate,
                            const tamber_timing_report* report);

#ifdef __cplusplus
}
#endif

#endif /* TAMBER_TIMING_REPORT_H */
