/* Sends frames on one adapter and receives them on another, through the C
 * interface alone: scan, open both, set the bitrate, start channel 0 on both
 * (a stopped channel takes frames and puts nothing on the bus), then for each
 * frame send it, wait for the sender's echo and for the receiver's copy, each
 * with a time limit. Received frames are printed as candump -L writes them:
 * (seconds since start) interface ID#DATA, ID##<flags>DATA for CAN FD.
 * Exits 0 when every frame arrived unchanged. */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tamber.h"
#include "timing_report.h"

typedef struct options {
    const char* sender;
    const char* receiver;
    unsigned long bitrate;
    unsigned long data_bitrate; /* 0: classic CAN */
    unsigned long count;
    unsigned long timeout_ms;
} options;

static void usage(FILE* out) {
    fprintf(out,
            "usage: send_receive [-s canfdN] [-r canfdN] [-b BITRATE] [-d DATA_BITRATE] [-n COUNT] [-t MS]\n"
            "  -s  interface that sends (default canfd0)\n"
            "  -r  interface that receives (default canfd1)\n"
            "  -b  nominal bitrate in bit/s (default 500000)\n"
            "  -d  CAN FD with bit-rate switch, data phase at this bitrate (default: classic CAN)\n"
            "  -n  number of frames (default 10)\n"
            "  -t  time limit of each wait in milliseconds (default 1000)\n");
}

/* A whole decimal number, and nothing else. */
static int parse_number(const char* text, unsigned long* value) {
    char* end = NULL;
    if (text == NULL || *text < '0' || *text > '9') return 0;
    *value = strtoul(text, &end, 10);
    return *end == '\0';
}

/* Digits, perhaps after a minus sign: a number, if not one in range. */
static int looks_like_number(const char* text) {
    if (*text == '-') ++text;
    if (*text == '\0') return 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') return 0;
    }
    return 1;
}

/* The numeric options: what the value must be, its range, where it goes. */
typedef struct number_option {
    const char* name;
    const char* noun; /* "-n: -5 is not a frame count" */
    unsigned long min;
    unsigned long max;
    size_t field; /* offset in options */
} number_option;

static const number_option number_options[] = {
    {"-b", "bitrate", 1, 0xFFFFFFFFul, offsetof(options, bitrate)},
    {"-d", "bitrate", 1, 0xFFFFFFFFul, offsetof(options, data_bitrate)},
    {"-n", "frame count", 0, 0xFFFFFFFFul, offsetof(options, count)},
    /* 0xFFFFFFFF would wait for ever */
    {"-t", "time limit", 0, 0xFFFFFFFEul, offsetof(options, timeout_ms)},
};

/* The problem with `value` for `option`, printed; 0 then, 1 when it is set. */
static int set_option(options* o, const char* option, const char* value) {
    const char** names[] = {&o->sender, &o->receiver};
    const int name_index = strcmp(option, "-s") == 0 ? 0 : strcmp(option, "-r") == 0 ? 1 : -1;
    const number_option* number = NULL;
    for (size_t k = 0; k < sizeof number_options / sizeof number_options[0]; ++k) {
        if (strcmp(option, number_options[k].name) == 0) number = &number_options[k];
    }
    if (name_index < 0 && number == NULL) {
        fprintf(stderr, "send_receive: %s: unknown option\n", option);
        return 0;
    }
    if (value == NULL) {
        fprintf(stderr, "send_receive: %s: a value is needed\n", option);
        return 0;
    }
    if (name_index >= 0) {
        *names[name_index] = value; /* judged when the adapters are looked up */
        return 1;
    }
    unsigned long parsed = 0;
    if (!looks_like_number(value)) {
        fprintf(stderr, "send_receive: %s: \"%s\" is not a number\n", option, value);
        return 0;
    }
    if (!parse_number(value, &parsed) || parsed < number->min || parsed > number->max) {
        fprintf(stderr, "send_receive: %s: %s is not a %s\n", option, value, number->noun);
        return 0;
    }
    *(unsigned long*)((char*)o + number->field) = parsed;
    return 1;
}

static int parse_options(int argc, char** argv, options* o) {
    o->sender = "canfd0";
    o->receiver = "canfd1";
    o->bitrate = 500000;
    o->data_bitrate = 0;
    o->count = 10;
    o->timeout_ms = 1000;
    for (int i = 1; i < argc; i += 2) {
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
            usage(stdout);
            exit(0);
        }
        if (!set_option(o, argv[i], i + 1 < argc ? argv[i + 1] : NULL)) {
            usage(stderr);
            return 0;
        }
    }
    return 1;
}

/* "canfdN" names the record at list index N of the scan. */
static int interface_index(const char* name, uint8_t* index) {
    unsigned long value = 0;
    if (strncmp(name, "canfd", 5) != 0 || !parse_number(name + 5, &value) || value >= TAMBER_MAX_DEVICES)
        return 0;
    *index = (uint8_t)value;
    return 1;
}

/* A copy of the available record behind `name`, or NULL with the reason printed. */
static tamber_device* find_adapter(tamber_list* list, const char* name) {
    uint8_t index = 0, count = 0;
    tamber_device* device = NULL;
    tamber_devstate state = TAMBER_DEVSTATE_INUSE;
    tamber_list_length(list, &count);
    if (!interface_index(name, &index)) {
        fprintf(stderr, "send_receive: %s is not an interface name (canfd0, canfd1, ...)\n", name);
    } else if (index >= count) {
        fprintf(stderr, "send_receive: no %s: %u adapter(s) attached\n", name, (unsigned)count);
    } else if (!tamber_dev_get(list, index, &device)) {
        fprintf(stderr, "send_receive: no copy of %s: %s\n", name,
                tamber_err_text((tamber_err)list->last_error));
    } else if (!tamber_dev_get_state(device, &state) || state != TAMBER_DEVSTATE_AVAILABLE) {
        fprintf(stderr, "send_receive: %s is in use\n", name);
        tamber_dev_free(device);
        device = NULL;
    }
    return device;
}

static int report(const char* what, const char* name, const tamber_device* device) {
    const tamber_err code = tamber_dev_last_error(device);
    fprintf(stderr, "send_receive: %s: %s failed: %s (code %d)\n", name, what, tamber_err_text(code),
            (int)code);
    return 0;
}

/* The timing the library computed and sent for one phase, from the same
 * search, and what it gives on this adapter's clock. */
static void print_timing(const char* name, const tamber_device* device, tamber_phase phase,
                         unsigned long bitrate) {
    tamber_timing_report timing;
    char line[160];
    if (!tamber_phase_timing(device, phase, (uint32_t)bitrate, &timing)) return;
    tamber_describe_timing(line, sizeof line, phase, (uint32_t)bitrate, &timing);
    printf("%s: %s\n", name, line);
}

/* Opens (setting *opened), sets the bitrate of channel 0 and starts it. */
static int bring_up(tamber_device* device, const char* name, const options* o, int* opened) {
    uint32_t mode = 0;
    if (!tamber_dev_open(device)) return report("open", name, device);
    *opened = 1;
    if (o->data_bitrate != 0) {
        mode = TAMBER_MODE_FD;
        if (!tamber_channel_auto_set_fd_bitrate(device, 0, (uint32_t)o->bitrate, (uint32_t)o->data_bitrate))
            return report("setting the bitrates", name, device);
    } else if (!tamber_channel_auto_set_bitrate(device, 0, (uint32_t)o->bitrate)) {
        return report("setting the bitrate", name, device);
    }
    print_timing(name, device, TAMBER_PHASE_NOMINAL, o->bitrate);
    if (o->data_bitrate != 0) print_timing(name, device, TAMBER_PHASE_DATA, o->data_bitrate);
    if (!tamber_channel_start(device, 0, mode)) return report("starting channel 0", name, device);
    return 1;
}

/* Frame `i` of the run: standard and extended identifiers, every length the
 * mode allows, and in classic CAN every fourth a remote frame. */
static tamber_frame make_frame(unsigned long i, int fd) {
    static const uint8_t fd_lengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    tamber_frame frame;
    memset(&frame, 0, sizeof frame);
    frame.can_id = i % 3 == 2 ? (TAMBER_ID_EXTENDED | (0x1ABC000u + (uint32_t)i % 0x1000u))
                              : 0x100u + (uint32_t)i % 0x700u;
    if (fd) {
        frame.flags = TAMBER_FLAG_FD | TAMBER_FLAG_BRS;
        frame.can_dlc = tamber_len2dlc(fd_lengths[i % 16]);
    } else {
        frame.can_dlc = (uint8_t)(i % 9);
        if (i % 4 == 3) frame.can_id |= TAMBER_ID_RTR;
    }
    if (!(frame.can_id & TAMBER_ID_RTR)) {
        for (unsigned k = 0; k < tamber_frame_dlc2len(&frame); ++k) frame.data[k] = (uint8_t)(i * 16 + k);
    }
    return frame;
}

static int same_frame(const tamber_frame* a, const tamber_frame* b) {
    const uint8_t flags = TAMBER_FLAG_FD | TAMBER_FLAG_BRS;
    if (a->can_id != b->can_id || a->can_dlc != b->can_dlc || (a->flags & flags) != (b->flags & flags))
        return 0;
    return (a->can_id & TAMBER_ID_RTR) || memcmp(a->data, b->data, tamber_frame_dlc2len(a)) == 0;
}

/* (s.uuuuuu) name ID#DATA, as candump -L; error frames show their flag in the ID. */
static void print_frame(const char* name, const tamber_frame* frame, uint32_t start_us) {
    uint32_t since = frame->timestamp_us - start_us; /* the counter wraps; the difference does not care */
    uint32_t id = tamber_frame_id(frame);
    uint8_t length = tamber_frame_dlc2len(frame);
    printf("(%lu.%06lu) %s ", (unsigned long)(since / 1000000u), (unsigned long)(since % 1000000u), name);
    if (tamber_frame_type(frame) == TAMBER_FRAMETYPE_ERROR)
        printf("%08lX#", (unsigned long)(id | TAMBER_ID_ERR));
    else if (tamber_frame_is_extended_id(frame))
        printf("%08lX#", (unsigned long)id);
    else
        printf("%03lX#", (unsigned long)id);
    if (frame->flags & TAMBER_FLAG_FD) printf("#%X", (frame->flags & TAMBER_FLAG_BRS) ? 1u : 0u);
    if (frame->can_id & TAMBER_ID_RTR) {
        printf("R");
    } else {
        for (unsigned k = 0; k < length && k < TAMBER_FRAME_DATA_SIZE; ++k) printf("%02X", frame->data[k]);
    }
    printf("\n");
}

/* Reads until a frame of `type` arrives (into *found) or a wait runs out.
 * Frames of other types are shown when `name` is given, and otherwise passed
 * over. */
static int await_frame(tamber_device* device, tamber_frametype type, const options* o, tamber_frame* found,
                       const char* name, uint32_t start_us) {
    tamber_frame frames[TAMBER_RX_MAX_FRAMES];
    uint8_t count = 0;
    for (;;) {
        if (!tamber_frame_read_many(device, frames, &count, (uint32_t)o->timeout_ms) && count == 0) {
            if (tamber_dev_last_error(device) == TAMBER_ERR_READ_RESULT)
                continue; /* a failed transfer; go on */
            return 0;
        }
        /* A transfer holds up to six records; the first of `type` is the one
         * awaited, and no more than one can be, since one is sent at a time. */
        int have = 0;
        for (uint8_t k = 0; k < count; ++k) {
            if (!have && tamber_frame_type(&frames[k]) == type) {
                *found = frames[k];
                have = 1;
            } else if (name != NULL) {
                print_frame(name, &frames[k], start_us);
            }
        }
        if (have) return 1;
    }
}

static int exchange(tamber_device* sender, tamber_device* receiver, const options* o) {
    uint32_t start_us = 0;
    if (!tamber_dev_get_timestamp_us(receiver, &start_us))
        return report("reading the counter", o->receiver, receiver);
    for (unsigned long i = 0; i < o->count; ++i) {
        tamber_frame frame = make_frame(i, o->data_bitrate != 0), echo, received;
        if (!tamber_frame_send(sender, 0, &frame)) return report("sending", o->sender, sender);
        if (!await_frame(sender, TAMBER_FRAMETYPE_ECHO, o, &echo, NULL, 0))
            return report("waiting for the echo", o->sender, sender);
        if (!await_frame(receiver, TAMBER_FRAMETYPE_RECEIVE, o, &received, o->receiver, start_us))
            return report("waiting for the frame", o->receiver, receiver);
        print_frame(o->receiver, &received, start_us);
        if (!same_frame(&frame, &received)) {
            fprintf(stderr, "send_receive: frame %lu arrived changed\n", i);
            return 0;
        }
    }
    printf("%lu frame(s) sent on %s arrived unchanged on %s at %lu bit/s", o->count, o->sender, o->receiver,
           o->bitrate);
    if (o->data_bitrate != 0) printf(", CAN FD data phase %lu bit/s", o->data_bitrate);
    printf("\n");
    return 1;
}

int main(int argc, char** argv) {
    options o;
    if (!parse_options(argc, argv, &o)) return 2;
    if (strcmp(o.sender, o.receiver) == 0) {
        fprintf(stderr, "send_receive: the sender and the receiver must be two adapters\n");
        return 2;
    }

    tamber_list* list = NULL;
    if (!tamber_list_scan(&list)) {
        if (list != NULL)
            fprintf(stderr, "send_receive: scan failed: %s\n", tamber_err_text((tamber_err)list->last_error));
        else
            fprintf(stderr, "send_receive: scan failed: %s\n", tamber_err_text(TAMBER_ERR_NO_MEMORY));
        tamber_list_free(list);
        return 1;
    }
    tamber_device* sender = find_adapter(list, o.sender);
    tamber_device* receiver = sender != NULL ? find_adapter(list, o.receiver) : NULL;
    tamber_list_free(list);

    int sender_open = 0, receiver_open = 0;
    int ok = receiver != NULL && bring_up(sender, o.sender, &o, &sender_open) &&
             bring_up(receiver, o.receiver, &o, &receiver_open) && exchange(sender, receiver, &o);

    if (receiver_open) {
        tamber_channel_stop(receiver, 0);
        tamber_dev_close(receiver);
    }
    if (sender_open) {
        tamber_channel_stop(sender, 0);
        tamber_dev_close(sender);
    }
    tamber_dev_free(receiver);
    tamber_dev_free(sender);
    return ok ? 0 : 1;
}
