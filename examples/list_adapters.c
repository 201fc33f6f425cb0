/* Lists the attached adapters through the C interface alone: each record's
 * path, state, channel count and timing limits. */
#include <stdio.h>
#include <string.h>

#include "tamber.h"

/* The path's UTF-16 code units as UTF-8: a high and a low surrogate make one
 * code point, a surrogate without its partner prints as U+FFFD. */
static void print_path(const tamber_wchar* path) {
    for (; *path != 0; ++path) {
        uint32_t c = *path;
        /* Reading path[1] stays within the string: the current unit is not zero, so the next is at
           worst the terminator, which fails the low-surrogate test. */
        if (c >= 0xD800 && c <= 0xDBFF && path[1] >= 0xDC00 && path[1] <= 0xDFFF) {
            /* Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
               0x1F600. */
            c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t)(path[1] - 0xDC00);
            /* Steps over the low surrogate, which the loop would otherwise print as unpaired. */
            ++path;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        /* One lead byte, then 0-3 bytes of six bits each. */
        static const unsigned char lead[] = {0x00, 0xC0, 0xE0, 0xF0};
        /* The number of bytes after the lead byte, which also picks the lead byte's marker bits. */
        int more = c < 0x80 ? 0 : c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
        /* The shift leaves the top bits for the lead byte: 0xE9 has one byte to follow, so 0xC0 |
           3 gives C3, and the loop below adds 0x80 | 0x29, A9. */
        putchar((int)(lead[more] | c >> (6 * more)));
        for (int k = more - 1; k >= 0; --k) putchar((int)(0x80 | (c >> (6 * k) & 0x3F)));
    }
}

static void print_limits(const char* what, const tamber_capability* c) {
    /* The casts make each argument match %lu whatever the width of the field. */
    printf("    %s: clock %lu Hz, tseg1 %lu-%lu, tseg2 %lu-%lu, sjw up to %lu, brp %lu-%lu step %lu\n", what,
           (unsigned long)c->clock_hz, (unsigned long)c->tseg1_min, (unsigned long)c->tseg1_max,
           (unsigned long)c->tseg2_min, (unsigned long)c->tseg2_max, (unsigned long)c->sjw_max,
           (unsigned long)c->brp_min, (unsigned long)c->brp_max, (unsigned long)c->brp_inc);
}

/* The caller picks the stream: stdout when help was asked for, stderr after a wrong argument. */
static void usage(FILE* out) {
    fprintf(out,
            "usage: list_adapters\n"
            "  lists the attached adapters: index N (the Qt interface canfdN), path, state,\n"
            "  channel count and timing limits; takes no options but -h\n");
}

int main(int argc, char** argv) {
    if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        usage(stdout);
        return 0;
    }
    if (argc > 1) {
        fprintf(stderr, "list_adapters: %s: unknown option\n", argv[1]);
        usage(stderr);
        return 2;
    }
    /* Starts as NULL so that the failure branch can tell a missing list from one that holds an
       error code. */
    tamber_list* list = NULL;
    if (!tamber_list_scan(&list)) {
        /* No list at all: its allocation failed. */
        const tamber_err code = list != NULL ? (tamber_err)list->last_error : TAMBER_ERR_NO_MEMORY;
        fprintf(stderr, "list_adapters: scan failed: %s\n", tamber_err_text(code));
        tamber_list_free(list);
        return 1;
    }
    uint8_t count = 0;
    tamber_list_length(list, &count);
    /* No adapters is a normal result: it prints 0, skips the loop and exits with 0. */
    printf("%u adapter(s)\n", (unsigned)count);
    for (uint8_t i = 0; i < count; ++i) {
        tamber_device* device = NULL;
        if (!tamber_dev_get(list, i, &device)) {
            fprintf(stderr, "list_adapters: no copy of record %u: %s\n", (unsigned)i,
                    tamber_err_text((tamber_err)list->last_error));
            /* A record that cannot be copied is reported and skipped; the others are still listed
               and the exit code stays 0. */
            continue;
        }
        /* "In use" is the starting value, so the adapter is shown as available only if the query
           says so. */
        tamber_devstate state = TAMBER_DEVSTATE_INUSE;
        uint8_t channels = 0;
        tamber_capability nominal, data;
        tamber_dev_get_state(device, &state);
        tamber_channel_count(device, &channels);
        /* The limits printed are those of channel 0, however many channels the adapter has. */
        tamber_channel_get_capabilities(device, 0, &nominal);
        tamber_channel_get_data_capabilities(device, 0, &data);

        printf("  [%u] ", (unsigned)i);
        print_path(tamber_dev_get_path(device));
        printf("\n    %s, %u channel(s)\n", state == TAMBER_DEVSTATE_AVAILABLE ? "available" : "in use",
               (unsigned)channels);
        print_limits("nominal", &nominal);
        print_limits("data phase", &data);
        /* Each pass owns its copy of the record and releases it here, separately from the list. */
        tamber_dev_free(device);
    }
    tamber_list_free(list);
    return 0;
}
