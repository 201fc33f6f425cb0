/* A plain C program on an emulated bus that sends and returns from main at
 * once, its adapter never closed, as a short tool would: for shared_bus_test.
 *   exit_peer <bitrate> <id> <count>
 * opens canfd0 with channel 0 at the bitrate, says "ready", waits for a line
 * on stdin, sends count numbered frames and returns. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tamber.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s BITRATE ID COUNT\n", argv[0]);
        return 2;
    }
    const uint32_t bitrate = (uint32_t)strtoul(argv[1], NULL, 0);
    const uint32_t id = (uint32_t)strtoul(argv[2], NULL, 0);
    const uint32_t count = (uint32_t)strtoul(argv[3], NULL, 0);
    tamber_list* list = NULL;
    tamber_device* device = NULL;
    const int listed = tamber_list_scan(&list) && tamber_dev_get(list, 0, &device);
    tamber_list_free(list);
    if (!listed || !tamber_dev_open(device) || !tamber_channel_set_bitrate(device, 0, bitrate) ||
        !tamber_channel_start(device, 0, 0)) {
        fprintf(stderr, "exit_peer: canfd0 did not open\n");
        return 2;
    }
    printf("ready\n");
    fflush(stdout);
    char line[16];
    if (fgets(line, sizeof line, stdin) == NULL) return 2;
    for (uint32_t i = 0; i < count; ++i) {
        tamber_frame frame;
        memset(&frame, 0, sizeof frame);
        frame.can_id = id;
        frame.can_dlc = 8;
        memcpy(frame.data, &i, sizeof i);
        if (!tamber_frame_send(device, 0, &frame)) return 3;
    }
    return 0;
}
