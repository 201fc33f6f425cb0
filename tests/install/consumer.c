/* Built against an installed copy of the library, by CMake and by
 * pkg-config: checks that the library loaded is the version of the header
 * it was built with, then scans, opens, starts, sends on and closes the
 * first available adapter. Exits 0 only when every step succeeds. */
#include <stdio.h>
#include <tamber.h>

static int failed(const char* what, tamber_device* device) {
    fprintf(stderr, "consumer: %s failed: %s\n", what,
            device != NULL ? tamber_err_text(tamber_dev_last_error(device)) : "no list");
    return 1;
}

int main(void) {
    const uint32_t built = (TAMBER_VERSION_MAJOR << 16) | (TAMBER_VERSION_MINOR << 8) | TAMBER_VERSION_PATCH;
    if (tamber_version() != built) {
        fprintf(stderr, "consumer: the library is version %06lx, the header %06lx\n",
                (unsigned long)tamber_version(), (unsigned long)built);
        return 1;
    }
    tamber_list* list = NULL;
    if (!tamber_list_scan(&list)) {
        tamber_list_free(list);
        return failed("scan", NULL);
    }
    uint8_t count = 0;
    tamber_list_length(list, &count);
    tamber_device* device = NULL;
    for (uint8_t i = 0; i < count && device == NULL; ++i) {
        tamber_devstate state = TAMBER_DEVSTATE_INUSE;
        if (!tamber_dev_get(list, i, &device)) break;
        tamber_dev_get_state(device, &state);
        if (state != TAMBER_DEVSTATE_AVAILABLE) {
            tamber_dev_free(device);
            device = NULL;
        }
    }
    tamber_list_free(list);
    if (device == NULL) {
        fprintf(stderr, "consumer: no available adapter among %u\n", (unsigned)count);
        return 1;
    }

    int status = 0;
    tamber_frame frame = {0};
    frame.can_id = 0x123;
    frame.can_dlc = tamber_len2dlc(2);
    frame.data[0] = 0xCA;
    frame.data[1] = 0xFE;
    if (!tamber_dev_open(device)) {
        status = failed("open", device);
    } else {
        if (!tamber_channel_set_bitrate(device, 0, 500000))
            status = failed("bitrate", device);
        else if (!tamber_channel_start(device, 0, 0))
            status = failed("start", device);
        else if (!tamber_frame_send(device, 0, &frame))
            status = failed("send", device);
        else if (!tamber_channel_stop(device, 0))
            status = failed("stop", device);
        tamber_dev_close(device);
    }
    tamber_dev_free(device);
    if (status == 0)
        printf("consumer: library %u.%u.%u, %u adapter(s); sent 123#CAFE on the first available\n",
               TAMBER_VERSION_MAJOR, TAMBER_VERSION_MINOR, TAMBER_VERSION_PATCH, (unsigned)count);
    return status;
}
