// The other process on a shared emulated bus, for shared_bus_test: it joins
// the bus named in TAMBER_EMU_SHARED_BUS (or the one given), opens an adapter
// of its own on bus 0 at the bitrate given, says "ready", and then
//   join <name>               prints 1 or 0: whether tamber_emu_share_bus took the name
//   send <bitrate> <id> <n>   waits for a line on stdin, sends n numbered frames, says
//                             "sent" once their echoes show that all have gone out
//   receive <bitrate> <n>     reads n frames and says "received <count> <out of order>"
//                             (each identifier's numbers must count up from 0)
//   exchange <bitrate> <id> <n> <total>
//                             waits for a line, sends n numbered frames, reads total
//                             frames (its echoes and the others'), and says "order "
//                             and, in the order it saw them, each frame's identifier
//                             as its third hex digit from the right (0x100: 1)
//   churn <name> <n>          n times a child process joins the name and ends;
//                             says "churned <joins that failed>"
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "emulated_device.h"
#include "tamber.h"
#include "tamber_emulator.h"

namespace {

std::unique_ptr<tamber_device> open_adapter(uint32_t bitrate) {
    const std::string path = "\\\\?\\usb#shared-bus-peer";
    tamber_emu_reset();
    tamber_emu_attach(path.c_str(), 0);
    auto device = tamber_test::new_device(path);
    if (tamber_dev_open(device.get()) != 1 || !tamber_channel_set_bitrate(device.get(), 0, bitrate) ||
        !tamber_channel_start(device.get(), 0, 0)) {
        std::fprintf(stderr, "peer: the adapter did not open\n");
        std::exit(2);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return device;
}

void wait_for_go() {
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr) std::exit(2);
}

using tamber_test::numbered;

}  // namespace

int main(int argc, char** argv) {
    const std::string role = argc > 1 ? argv[1] : "";
    if (role == "join" && argc == 3) {
        std::printf("%d\n", tamber_emu_share_bus(argv[2]));
        return 0;
    }
    if (role == "churn" && argc == 4) {
        const unsigned long count = std::strtoul(argv[3], nullptr, 0);
        unsigned failed = 0;
        for (unsigned long i = 0; i < count; ++i) {
            const pid_t child = fork();
            // The child joins and ends at once: its leave races the next
            // joins, of this loop and of another churn.
            if (child == 0) std::exit(tamber_emu_share_bus(argv[2]) == 1 ? 0 : 1);
            int status = 0;
            if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
                WEXITSTATUS(status) != 0) {
                ++failed;
            }
        }
        std::printf("churned %u\n", failed);
        return 0;
    }
    if (role == "exchange" && argc == 6) {
        auto device = open_adapter(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0)));
        wait_for_go();
        const uint32_t id = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0));
        const uint32_t count = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0));
        const uint32_t total = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 0));
        for (uint32_t i = 0; i < count; ++i) {
            tamber_frame f = numbered(id, i);
            if (!tamber_frame_send(device.get(), 0, &f)) return 3;
        }
        std::string order;
        tamber_frame got;
        while (order.size() < total && tamber_frame_read(device.get(), &got, 10000)) {
            order.push_back("0123456789abcdef"[tamber_frame_id(&got) >> 8 & 0xF]);
        }
        std::printf("order %s\n", order.c_str());
        std::fflush(stdout);
        tamber_dev_close(device.get());
        return 0;
    }
    if (role == "send" && argc == 5) {
        auto device = open_adapter(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0)));
        wait_for_go();
        const uint32_t id = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0));
        const uint32_t count = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0));
        for (uint32_t i = 0; i < count; ++i) {
            tamber_frame f = numbered(id, i);
            if (!tamber_frame_send(device.get(), 0, &f)) return 3;
        }
        // A paced bus may still hold the last frames in the TX queue.
        uint32_t echoes = 0;
        tamber_frame got;
        while (echoes < count && tamber_frame_read(device.get(), &got, 10000)) {
            if (tamber_frame_type(&got) == TAMBER_FRAMETYPE_ECHO) ++echoes;
        }
        if (echoes < count) return 4;
        std::printf("sent\n");
        std::fflush(stdout);
        tamber_dev_close(device.get());
        return 0;
    }
    if (role == "receive" && argc == 4) {
        auto device = open_adapter(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0)));
        const uint32_t count = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0));
        std::map<uint32_t, uint32_t> next;
        uint32_t received = 0, out_of_order = 0;
        tamber_frame f;
        // Ten seconds without a frame: the sender is done or gone.
        while (received < count && tamber_frame_read(device.get(), &f, 10000)) {
            uint32_t sequence;
            std::memcpy(&sequence, f.data, sizeof sequence);
            uint32_t& expected = next[tamber_frame_id(&f)];
            if (sequence != expected) ++out_of_order;
            expected = sequence + 1;
            ++received;
        }
        std::printf("received %u %u\n", received, out_of_order);
        std::fflush(stdout);
        tamber_dev_close(device.get());
        return 0;
    }
    std::fprintf(stderr,
                 "usage: %s join NAME | send BITRATE ID COUNT | receive BITRATE COUNT | exchange BITRATE ID "
                 "COUNT TOTAL | churn NAME COUNT\n",
                 argv[0]);
    return 2;
}
