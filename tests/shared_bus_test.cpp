// Emulated buses shared between processes: this process joins a name of its
// own, and the other members are shared_bus_peer processes.
#include "shared_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "emulated_device.h"
#include "tamber.h"
#include "tamber_emulator.h"

#ifdef _WIN32

TEST(SharedBus, IsNotOfferedOnWindows) { EXPECT_EQ(tamber_emu_share_bus("any"), 0); }

#else

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// The folder the buses are shared in, as the emulator chooses it.
std::string root_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/tamber-emu";
    return "/tmp/tamber-emu-" + std::to_string(geteuid());
}

const std::string bus_name = "shared-bus-test-" + std::to_string(getpid());

// A shared_bus_peer with its stdin and stdout on pipes.
struct Peer {
    pid_t pid = -1;
    FILE* in = nullptr;   // the peer's stdin
    FILE* out = nullptr;  // the peer's stdout

    Peer(const std::vector<std::string>& args, const std::string& shared, const char* timing,
         const char* program = TAMBER_SHARED_BUS_PEER) {
        std::vector<std::string> env;
        std::string tsan = "TSAN_OPTIONS=";
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "TSAN_OPTIONS=", 13) == 0) {
                tsan = std::string(*e) + ":";
            } else if (std::strncmp(*e, "TAMBER_EMU_", 11) != 0) {
                env.emplace_back(*e);
            }
        }
        // Under ThreadSanitizer a process waits a second at its end, far
        // longer than a peer lives here.
        env.push_back(tsan + "atexit_sleep_ms=0");
        if (!shared.empty()) env.push_back("TAMBER_EMU_SHARED_BUS=" + shared);
        env.push_back(std::string("TAMBER_EMU_BUS_TIMING=") + timing);
        std::vector<char*> argv{const_cast<char*>(program)}, envp;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (std::string& e : env) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        int to_peer[2], from_peer[2];
        if (pipe(to_peer) != 0 || pipe(from_peer) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_peer[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_peer[1], 1);
        posix_spawn_file_actions_addclose(&actions, to_peer[1]);
        posix_spawn_file_actions_addclose(&actions, from_peer[0]);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(to_peer[0]);
        close(from_peer[1]);
        in = fdopen(to_peer[1], "w");
        out = fdopen(from_peer[0], "r");
    }
    ~Peer() {
        if (in != nullptr) fclose(in);
        if (out != nullptr) fclose(out);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    std::string line() {
        char text[4096] = "";
        if (std::fgets(text, sizeof text, out) == nullptr) return "";
        text[std::strcspn(text, "\n")] = 0;
        return text;
    }
    void go() {
        std::fputs("go\n", in);
        std::fflush(in);
    }
    int exit_code() {
        int status = 0;
        const pid_t waited = waitpid(pid, &status, 0);
        pid = -1;
        return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

std::string join_in_peer(const std::string& name) {
    Peer peer({"join", name}, "", "unpaced");
    return peer.line();
}

using tamber_test::number_of;
using tamber_test::numbered;

using Clock = std::chrono::steady_clock;

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class SharedBus : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(tamber_emu_share_bus(bus_name.c_str()), 1); }
    void SetUp() override { tamber_emu_reset(); }
    void TearDown() override {
        for (auto& d : devices) tamber_dev_close(d.get());
        tamber_emu_reset();
    }

    // An adapter of this process on bus 0.
    tamber_device* open(const std::string& name, uint32_t bitrate, tamber_emu_adapter** adapter = nullptr) {
        const std::string path = "\\\\?\\usb#shared-" + name;
        tamber_emu_adapter* a = tamber_emu_attach(path.c_str(), 0);
        if (adapter != nullptr) *adapter = a;
        devices.push_back(tamber_test::new_device(path));
        tamber_device* d = devices.back().get();
        EXPECT_EQ(tamber_dev_open(d), 1);
        EXPECT_TRUE(tamber_channel_set_bitrate(d, 0, bitrate));
        EXPECT_TRUE(tamber_channel_start(d, 0, 0));
        return d;
    }

    std::vector<std::unique_ptr<tamber_device> > devices;
};

TEST_F(SharedBus, ANameThatIsNotASimpleWordIsRefusedAndNeverAPath) {
    const std::string escape = "../tamber-escape-" + std::to_string(getpid());
    for (const std::string& name : {std::string(), std::string("a/b"), escape, std::string("a b"),
                                    std::string(65, 'a'), std::string("caf\xc3\xa9"), std::string(".")}) {
        EXPECT_EQ(join_in_peer(name), "0") << "'" << name << "'";
    }
    EXPECT_FALSE(exists(root_folder() + "/" + escape));
    EXPECT_FALSE(exists(root_folder() + "/a"));
    for (const std::string& name : {std::string(64, 'Z'), std::string("Word_with-1")}) {
        EXPECT_EQ(join_in_peer(name), "1") << name;
        EXPECT_FALSE(exists(root_folder() + "/" + name)) << "the last member takes its folder away";
    }
    EXPECT_EQ(tamber_emu_share_bus(bus_name.c_str()), 1) << "the name already joined";
    EXPECT_EQ(tamber_emu_share_bus("another"), 0) << "one name a process";
}

TEST_F(SharedBus, FoldersAndSocketsAreTheUsersAlone) {
    struct stat st;
    ASSERT_EQ(lstat(root_folder().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    const std::string folder = root_folder() + "/" + bus_name;
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string socket = folder + "/" + std::to_string(getpid()) + ".sock";
    ASSERT_EQ(lstat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A folder that others may enter, or a link in place of one, is refused.
    const std::string open_folder = "open-folder-" + std::to_string(getpid());
    ASSERT_EQ(mkdir((root_folder() + "/" + open_folder).c_str(), 0755), 0);
    chmod((root_folder() + "/" + open_folder).c_str(), 0755);
    EXPECT_EQ(join_in_peer(open_folder), "0");
    rmdir((root_folder() + "/" + open_folder).c_str());
    const std::string link = "link-" + std::to_string(getpid());
    ASSERT_EQ(symlink(folder.c_str(), (root_folder() + "/" + link).c_str()), 0);
    EXPECT_EQ(join_in_peer(link), "0");
    unlink((root_folder() + "/" + link).c_str());
}

// Two processes flood this one's adapter: every frame arrives, each sender's
// in the order it sent them.
TEST_F(SharedBus, TwoSendersInTwoProcessesArriveInOrder) {
    ASSERT_EQ(tamber_emu_set_bus_timing(0, TAMBER_EMU_BUS_UNPACED), 1);
    constexpr uint32_t kFrames = 3000;
    tamber_emu_adapter* adapter = nullptr;
    tamber_device* reader = open("reader", 500000, &adapter);
    Peer first({"send", "500000", "0x100", std::to_string(kFrames)}, bus_name, "unpaced");
    Peer second({"send", "500000", "0x200", std::to_string(kFrames)}, bus_name, "unpaced");
    ASSERT_EQ(first.line(), "ready");
    ASSERT_EQ(second.line(), "ready");
    first.go();
    second.go();
    uint32_t next[2] = {0, 0}, out_of_order = 0, other = 0;
    tamber_frame f;
    for (uint32_t n = 0; n < 2 * kFrames && tamber_frame_read(reader, &f, 10000); ++n) {
        uint32_t sequence;
        std::memcpy(&sequence, f.data, sizeof sequence);
        const uint32_t id = tamber_frame_id(&f);
        if (id != 0x100 && id != 0x200) {
            ++other;
            continue;
        }
        uint32_t& expected = next[id == 0x200];
        if (sequence != expected) ++out_of_order;
        expected = sequence + 1;
    }
    EXPECT_EQ(first.line(), "sent");
    EXPECT_EQ(second.line(), "sent");
    EXPECT_EQ(first.exit_code(), 0);
    EXPECT_EQ(second.exit_code(), 0);
    EXPECT_EQ(next[0], kFrames);
    EXPECT_EQ(next[1], kFrames);
    EXPECT_EQ(out_of_order, 0u);
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(tamber_emu_dropped(adapter), 0u);
}

// One of two receiving processes is killed in the middle of a flood: the
// sender carries on, the file the dead one left is gone after the next
// frame, and the other receives everything.
TEST_F(SharedBus, AMemberKilledMidFloodLeavesTheOthersWorking) {
    ASSERT_EQ(tamber_emu_set_bus_timing(0, TAMBER_EMU_BUS_UNPACED), 1);
    constexpr uint32_t kFrames = 2000;
    tamber_device* sender = open("sender", 500000);
    Peer doomed({"receive", "500000", std::to_string(kFrames)}, bus_name, "unpaced");
    Peer survivor({"receive", "500000", std::to_string(kFrames)}, bus_name, "unpaced");
    ASSERT_EQ(doomed.line(), "ready");
    ASSERT_EQ(survivor.line(), "ready");
    const std::string doomed_socket =
        root_folder() + "/" + bus_name + "/" + std::to_string(doomed.pid) + ".sock";
    ASSERT_TRUE(exists(doomed_socket));
    for (uint32_t i = 0; i < kFrames; ++i) {
        if (i == kFrames / 2) {
            kill(doomed.pid, SIGKILL);
            waitpid(doomed.pid, nullptr, 0);
            doomed.pid = -1;
        }
        tamber_frame f{};
        f.can_id = 0x123;
        f.can_dlc = 8;
        std::memcpy(f.data, &i, sizeof i);
        ASSERT_TRUE(tamber_frame_send(sender, 0, &f));
        if (i == kFrames / 2) {
            EXPECT_FALSE(exists(doomed_socket)) << "gone with the first frame after";
        }
    }
    EXPECT_EQ(survivor.line(), "received 2000 0");
}

// A member stopped (as in a debugger) holds a sender for one wait at most:
// past that its frames are dropped, and everything sent still reaches a
// member that takes its frames.
TEST_F(SharedBus, AStoppedMemberDoesNotHoldTheBus) {
    ASSERT_EQ(tamber_emu_set_bus_timing(0, TAMBER_EMU_BUS_UNPACED), 1);
    constexpr uint32_t kFrames = 2000;  // far more than a socket queues
    tamber_device* sender = open("sender", 500000);
    Peer stopped({"receive", "500000", std::to_string(kFrames)}, bus_name, "unpaced");
    Peer awake({"receive", "500000", std::to_string(kFrames)}, bus_name, "unpaced");
    ASSERT_EQ(stopped.line(), "ready");
    ASSERT_EQ(awake.line(), "ready");
    ASSERT_EQ(kill(stopped.pid, SIGSTOP), 0);
    uint32_t sent = 0;
    for (uint32_t i = 0; i < kFrames; ++i) {
        tamber_frame f{};
        f.can_id = 0x321;
        f.can_dlc = 8;
        std::memcpy(f.data, &i, sizeof i);
        sent += tamber_frame_send(sender, 0, &f);
    }
    EXPECT_EQ(sent, kFrames);
    EXPECT_EQ(awake.line(), "received 2000 0");
    kill(stopped.pid, SIGCONT);
}

// A realtime bus across processes: the frames of a peer at 500 kbit/s reach
// the adapter here at that bitrate, all of them in order, and one at
// 250 kbit/s counts each as a bus error.
TEST_F(SharedBus, ARealtimePeerReachesOnlyItsOwnBitrate) {
    ASSERT_EQ(tamber_emu_set_bus_timing(0, TAMBER_EMU_BUS_REALTIME), 1);
    constexpr uint32_t kFrames = 300;
    tamber_emu_adapter* slow = nullptr;
    tamber_emu_adapter* same = nullptr;
    open("slow", 250000, &slow);  // before the reader: the bus is past it when the reader has a frame
    tamber_device* reader = open("same", 500000, &same);
    Peer peer({"send", "500000", "0x55", std::to_string(kFrames)}, bus_name, "realtime");
    ASSERT_EQ(peer.line(), "ready");
    peer.go();
    uint32_t received = 0, out_of_order = 0;
    tamber_frame f;
    while (received < kFrames && tamber_frame_read(reader, &f, 10000)) {
        uint32_t sequence;
        std::memcpy(&sequence, f.data, sizeof sequence);
        if (sequence != received) ++out_of_order;
        ++received;
    }
    EXPECT_EQ(peer.line(), "sent");
    EXPECT_EQ(received, kFrames);
    EXPECT_EQ(out_of_order, 0u);
    EXPECT_EQ(tamber_emu_bus_errors(slow), kFrames);
    EXPECT_EQ(tamber_emu_bus_errors(same), 0u);
    EXPECT_EQ(tamber_emu_dropped(same), 0u);
}

// Two processes let children join one name and end, over and over, so that
// joins meet the leave of a last member: each must still get its socket in
// the name's folder, and the very last takes the folder away.
TEST_F(SharedBus, AJoinRacingTheLastLeaverIsNeverCutOff) {
    const std::string name = "churn-" + std::to_string(getpid());
    Peer first({"churn", name, "200"}, "", "unpaced");
    Peer second({"churn", name, "200"}, "", "unpaced");
    EXPECT_EQ(first.line(), "churned 0");
    EXPECT_EQ(second.line(), "churned 0");
    EXPECT_FALSE(exists(root_folder() + "/" + name));
}

// A stopped member holds a sender for one wait, and is not waited for again
// while it takes nothing, however long it stays stopped.
TEST_F(SharedBus, AStoppedMemberHoldsASenderOnce) {
    ASSERT_EQ(tamber_emu_set_bus_timing(0, TAMBER_EMU_BUS_UNPACED), 1);
    tamber_device* sender = open("sender", 500000);
    Peer stopped({"receive", "500000", "1000000"}, bus_name, "unpaced");
    ASSERT_EQ(stopped.line(), "ready");
    ASSERT_EQ(kill(stopped.pid, SIGSTOP), 0);
    const Clock::time_point start = Clock::now();
    Clock::time_point held_until{};
    uint32_t holds = 0;
    // Sending goes on for longer than a wait past the first hold.
    for (uint32_t i = 0; Clock::now() - start < std::chrono::seconds(6); ++i) {
        tamber_frame f = numbered(0x321, i);
        const Clock::time_point before = Clock::now();
        ASSERT_TRUE(tamber_frame_send(sender, 0, &f));
        const Clock::time_point after = Clock::now();
        if (after - before > std::chrono::milliseconds(500)) {
            ++holds;
            held_until = after;
        }
        if (holds > 0 && after - held_until > std::chrono::milliseconds(1300)) break;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    EXPECT_EQ(holds, 1u);
    kill(stopped.pid, SIGCONT);
}

void ignore_signal(int) {}

// A sender held by a stopped member while signals keep breaking into its
// wait is still held for the one wait, not for a fresh one after each signal.
TEST_F(SharedBus, SignalsDoNotStretchTheWaitForAStoppedMember) {
    ASSERT_EQ(tamber_emu_set_bus_timing(0, TAMBER_EMU_BUS_UNPACED), 1);
    tamber_device* sender = open("sender", 500000);
    Peer stopped({"receive", "500000", "1000000"}, bus_name, "unpaced");
    ASSERT_EQ(stopped.line(), "ready");
    ASSERT_EQ(kill(stopped.pid, SIGSTOP), 0);
    struct sigaction action {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    std::atomic<bool> done{false};
    std::atomic<uint32_t> sent{0};
    std::thread sending([&] {
        for (uint32_t i = 0; i < 200; ++i) {
            tamber_frame f = numbered(0x322, i);
            sent += tamber_frame_send(sender, 0, &f);
        }
        done = true;
    });
    const Clock::time_point start = Clock::now();
    while (!done && Clock::now() - start < std::chrono::seconds(4)) {
        pthread_kill(sending.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool in_time = done;
    kill(stopped.pid, SIGCONT);  // lets a sender still held go
    sending.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_TRUE(in_time) << "still held after 4 s";
    EXPECT_EQ(sent, 200u);
}

// A process floods the bus with identifier 0x700; frames of 0x100 from this
// process win every turn they wait for, as on a real bus.
TEST_F(SharedBus, TheLowestIdentifierOfAllProcessesGoesFirst) {
    ASSERT_EQ(tamber_emu_set_bus_timing(0, TAMBER_EMU_BUS_REALTIME), 1);
    tamber_device* reader = open("reader", 1000000);
    tamber_device* sender = open("sender", 1000000);
    Peer flood({"send", "1000000", "0x700", "600"}, bus_name, "realtime");
    ASSERT_EQ(flood.line(), "ready");
    flood.go();
    tamber_frame f;
    // Its TX queue is full from its first frame on.
    ASSERT_TRUE(tamber_frame_read(reader, &f, 10000));
    constexpr uint32_t kOurs = 20;
    for (uint32_t i = 0; i < kOurs; ++i) {
        tamber_frame ours = numbered(0x100, i);
        ASSERT_TRUE(tamber_frame_send(sender, 0, &ours));
    }
    uint32_t ours = 0, flood_between = 0;
    while (ours < kOurs && tamber_frame_read(reader, &f, 10000)) {
        if (tamber_frame_id(&f) == 0x100) {
            EXPECT_EQ(number_of(f), ours);
            ++ours;
        } else if (ours > 0) {
            ++flood_between;
        }
    }
    EXPECT_EQ(ours, kOurs);
    // A frame of the flood may have been given the bus before ours came.
    EXPECT_LE(flood_between, 1u) << "of " << kOurs << " turns";
    EXPECT_EQ(flood.line(), "sent");
}

// Two processes send at once on a realtime bus: each of them and a third
// see every frame in one order.
TEST_F(SharedBus, EveryMemberSeesTheFramesInOneOrder) {
    ASSERT_EQ(tamber_emu_set_bus_timing(0, TAMBER_EMU_BUS_REALTIME), 1);
    tamber_device* reader = open("reader", 1000000);
    Peer first({"exchange", "1000000", "0x100", "400", "800"}, bus_name, "realtime");
    Peer second({"exchange", "1000000", "0x200", "400", "800"}, bus_name, "realtime");
    ASSERT_EQ(first.line(), "ready");
    ASSERT_EQ(second.line(), "ready");
    first.go();
    second.go();
    std::string order = "order ";
    tamber_frame f;
    while (order.size() < 6 + 800 && tamber_frame_read(reader, &f, 10000)) {
        order.push_back("0123456789abcdef"[tamber_frame_id(&f) >> 8 & 0xF]);
    }
    ASSERT_EQ(order.size(), 6u + 800u);
    EXPECT_EQ(first.line(), order);
    EXPECT_EQ(second.line(), order);
}

// A datagram that names this process as its sender does not make it send to
// itself: every later frame still reaches each adapter once.
TEST_F(SharedBus, ADatagramNamingThisProcessAsItsSenderIsNoMember) {
    ASSERT_EQ(tamber_emu_set_bus_timing(0, TAMBER_EMU_BUS_UNPACED), 1);
    tamber_device* sender = open("sender", 500000);
    tamber_device* reader = open("reader", 500000);
    const std::string own = root_folder() + "/" + bus_name + "/" + std::to_string(getpid()) + ".sock";
    const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, own.c_str(), own.size() + 1);
    auto datagram = [&](uint32_t from, uint32_t id) {
        tamber::emu::Datagram d{};
        d.magic = tamber::emu::datagram_magic;
        d.sender = from;
        d.nominal = -1;
        d.data = -1;
        d.frame = numbered(id, 0);
        return sendto(s, &d, sizeof d, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) == sizeof d;
    };
    ASSERT_TRUE(datagram(static_cast<uint32_t>(getpid()), 0x666));
    // Then one of a member long gone: once it is here, the other was taken.
    ASSERT_TRUE(datagram(4000000000u, 0x667));
    close(s);
    tamber_frame f;
    for (tamber_device* d : {sender, reader}) {
        do {
            ASSERT_TRUE(tamber_frame_read(d, &f, 5000));
        } while (tamber_frame_id(&f) != 0x667);
    }
    for (uint32_t i = 0; i < 10; ++i) {
        tamber_frame sent = numbered(0x123, i);
        ASSERT_TRUE(tamber_frame_send(sender, 0, &sent));
    }
    uint32_t received = 0, echoes = 0, own_received = 0;
    while (tamber_frame_read(reader, &f, 300)) received += tamber_frame_id(&f) == 0x123;
    while (tamber_frame_read(sender, &f, 300)) {
        if (tamber_frame_type(&f) == TAMBER_FRAMETYPE_ECHO) {
            ++echoes;
        } else {
            ++own_received;
        }
    }
    EXPECT_EQ(received, 10u);
    EXPECT_EQ(echoes, 10u);
    EXPECT_EQ(own_received, 0u);
}

// The folder's time line left by an earlier run (an earlier boot, whose clock
// times lie far ahead of this one's) does not hold the bus.
TEST_F(SharedBus, AStaleTimeLineOfAnEarlierRunDoesNotStallTheBus) {
    const std::string name = "stale-" + std::to_string(getpid());
    const std::string folder = root_folder() + "/" + name;
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const int fd = ::open((folder + "/timeline").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<unsigned char> stale(256 * 1024, 0x7f);
    EXPECT_EQ(write(fd, stale.data(), stale.size()), static_cast<ssize_t>(stale.size()));
    close(fd);
    Peer peer({"send", "500000", "0x55", "1"}, name, "realtime");
    ASSERT_EQ(peer.line(), "ready");
    peer.go();
    EXPECT_EQ(peer.line(), "sent");
    EXPECT_EQ(peer.exit_code(), 0);
    EXPECT_FALSE(exists(folder));
}

// A member that joins within the folder time's grain of the last look at the
// folder (its time then does not change) is still found by a later frame.
TEST_F(SharedBus, AJoinerInTheTickOfTheLastLookIsFound) {
    ASSERT_EQ(tamber_emu_set_bus_timing(0, TAMBER_EMU_BUS_UNPACED), 1);
    tamber_device* sender = open("sender", 500000);
    const std::string folder = root_folder() + "/" + bus_name;
    ASSERT_EQ(utimensat(AT_FDCWD, folder.c_str(), nullptr, 0), 0);
    struct stat looked;
    ASSERT_EQ(stat(folder.c_str(), &looked), 0);
    tamber_frame before = numbered(0x42, 99);
    ASSERT_TRUE(tamber_frame_send(sender, 0, &before));  // looks at the folder now
    Peer late({"receive", "500000", "1"}, bus_name, "unpaced");
    ASSERT_EQ(late.line(), "ready");
    const timespec times[2] = {looked.st_atim, looked.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);  // as a coarse grain leaves it
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    tamber_frame after = numbered(0x42, 0);
    ASSERT_TRUE(tamber_frame_send(sender, 0, &after));
    EXPECT_EQ(late.line(), "received 1 0");
}

// A plain C program sends frames and returns from main, its adapter never
// closed: what its TX queue held still goes out, to a listener here.
TEST_F(SharedBus, AProgramThatReturnsFromMainPutsOutItsQueuedFrames) {
    ASSERT_EQ(tamber_emu_set_bus_timing(0, TAMBER_EMU_BUS_REALTIME), 1);
    tamber_device* reader = open("reader", 125000);
    constexpr uint32_t kFrames = 40;
    Peer program({"125000", "0x77", std::to_string(kFrames)}, bus_name, "realtime", TAMBER_EXIT_PEER);
    ASSERT_EQ(program.line(), "ready");
    program.go();
    uint32_t received = 0, out_of_order = 0;
    tamber_frame f;
    while (received < kFrames && tamber_frame_read(reader, &f, 5000)) {
        out_of_order += number_of(f) != received;
        ++received;
    }
    EXPECT_EQ(program.exit_code(), 0);
    EXPECT_EQ(received, kFrames);
    EXPECT_EQ(out_of_order, 0u);
}

}  // namespace

#endif
