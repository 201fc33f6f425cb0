// The libusb layer through the real libusb, against the adapters' device
// model on a umockdev testbed: discovery, exclusive opens within a process
// and across processes, unplugging under traffic, and closing with reads
// outstanding. Runs under umockdev-wrapper.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libusb_state.h"
#include "tamber.h"
#include "usb_testbed.h"

// POSIX leaves it to the program to declare this variable. run() hands it to the child, which
// finds the testbed through it.
extern char** environ;

namespace {

using tamber::usb::testbed::Adapter;
using tamber::usb::testbed::AdapterOptions;
using tamber::usb::testbed::KernelDriver;
using tamber::usb::testbed::OsDescriptors;
using tamber::usb::testbed::Testbed;

// The variable carries the path to open and also marks the process as the second one: the
// fixture's tests skip themselves when it is set, and SecondProcess skips itself when it is not.
constexpr const char* child_path_variable = "TAMBER_TEST_CHILD_OPENS";

// Makes a record without a scan by copying the path into its field by offset, so that a test can
// hold several records for one adapter or one for an empty port. The byte count covers the
// terminator, at two bytes a unit. The path's length is not checked against the field.
std::unique_ptr<tamber_device> record_for(const std::u16string& path) {
    auto device = std::make_unique<tamber_device>();
    std::memcpy(reinterpret_cast<unsigned char*>(device.get()) + offsetof(tamber_device, path), path.c_str(),
                2 * (path.size() + 1));
    return device;
}

// Copies unit by unit up to the terminator, so the result stays valid after the record is freed.
std::u16string path_of(const tamber_device* device) {
    std::u16string path;
    for (const tamber_wchar* unit = tamber_dev_get_path(device); *unit != 0; ++unit) path += char16_t(*unit);
    return path;
}

// What scan() keeps of a record: plain copies that outlive the list and the record they came from.
struct Listed {
    std::u16string path;
    int32_t state;
};

// Takes each record out of the list, copies what the tests compare and frees it, then frees the
// list. The length starts at 0, so a length call that fails without setting it leads to no reads
// from the list.
std::vector<Listed> scan() {
    tamber_list* list = nullptr;
    EXPECT_TRUE(tamber_list_scan(&list));
    std::vector<Listed> found;
    uint8_t length = 0;
    EXPECT_TRUE(tamber_list_length(list, &length));
    for (uint8_t i = 0; i < length; ++i) {
        tamber_device* copy = nullptr;
        EXPECT_TRUE(tamber_dev_get(list, i, &copy));
        // The state is read straight from the record's bytes, so the tests see what the scan
        // stored there.
        int32_t state;
        std::memcpy(&state, reinterpret_cast<unsigned char*>(copy) + offsetof(tamber_device, state),
                    sizeof state);
        found.push_back({path_of(copy), state});
        tamber_dev_free(copy);
    }
    tamber_list_free(list);
    return found;
}

// Runs a program inside the same testbed (it inherits the environment that
// leads it there); its exit code, or -1.
int run(std::vector<std::string> args) {
    // The pointers lead into the strings of args, which is taken by value and so stays alive and
    // writable until the child has been waited for. posix_spawn needs the closing null and does
    // not search PATH, so the first argument must be a path.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = 0;
    // A failed spawn, a failed wait and a child ended by a signal all give -1, which no exit
    // status can equal. A crash is therefore not mistaken for a refusal.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

int32_t last_error(const tamber_device* device) { return tamber_dev_last_error(device); }

class LibusbLayer : public ::testing::Test {
  protected:
    void SetUp() override {
        // This check comes before the testbed is touched. TearDown still runs after a skip, which
        // is why it tests the pointer for null.
        if (std::getenv(child_path_variable) != nullptr) GTEST_SKIP() << "the second process's run";
        testbed_ = Testbed::instance();
        ASSERT_NE(testbed_, nullptr) << "run under umockdev-wrapper";
        // Ids set by an earlier test, as the scan test does, would otherwise carry over and let
        // more devices match.
        unsetenv("TAMBER_USB_IDS");
    }
    void TearDown() override {
        if (testbed_ != nullptr) testbed_->clear();
    }

    // Attaches an adapter that differs from the default options only in the arguments. The default
    // interface class is the vendor-specific 0xFF; tests pass 0x0A to get a device that is no
    // candidate.
    Adapter* attach(OsDescriptors os, uint16_t product = 0x7a61, uint8_t interface_class = 0xFF) {
        AdapterOptions options;
        options.os = os;
        options.shape.product = product;
        options.shape.interface_class = interface_class;
        return testbed_->attach(options);
    }

    Testbed* testbed_ = nullptr;
};

// Four devices are attached, and the first scan lists the two with OS descriptors, in the order
// they were attached. The one without them appears only once its id is in the environment
// variable, which shows that the variable is read again on a later scan.
TEST_F(LibusbLayer, ScanFindsAdaptersByTheirOsDescriptorsAndById) {
    Adapter* os20 = attach(OsDescriptors::os20);
    Adapter* os10 = attach(OsDescriptors::os10);
    Adapter* by_id = attach(OsDescriptors::none, 0x0042);
    Adapter* class_device = attach(OsDescriptors::os20, 0x7a61, 0x0A);

    std::vector<Listed> found = scan();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].path, testbed_->path(os20));
    EXPECT_EQ(found[1].path, testbed_->path(os10));
    for (const Listed& listed : found) EXPECT_EQ(listed.state, TAMBER_DEVSTATE_AVAILABLE);

    setenv("TAMBER_USB_IDS", "1209:0042", 1);
    found = scan();
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[2].path, testbed_->path(by_id));
    EXPECT_EQ(found[2].state, TAMBER_DEVSTATE_AVAILABLE);
    // A device that is no candidate is never opened, whatever it carries.
    EXPECT_EQ(testbed_->opens(class_device), 0u);
}

// The first record holds the adapter while a second record, a scan and another process each try
// it. After the close, the process and then the second record must both succeed, so neither
// refusal may leave anything locked.
TEST_F(LibusbLayer, AnOpenAdapterIsHeldAgainstEveryOtherRecordAndProcess) {
    Adapter* adapter = attach(OsDescriptors::os20);
    auto first = record_for(testbed_->path(adapter));
    auto second = record_for(testbed_->path(adapter));
    ASSERT_TRUE(tamber_dev_open(first.get()));
    EXPECT_FALSE(tamber_dev_open(second.get()));
    EXPECT_EQ(last_error(second.get()), TAMBER_ERR_CREATE_FILE);
    std::vector<Listed> found = scan();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].state, TAMBER_DEVSTATE_INUSE);

    // The same program, started inside the same testbed, tries the open.
    const std::string path(found[0].path.begin(), found[0].path.end());
    // The variable is set just for the length of the run. Left in place, it would make later
    // fixture tests in this process skip and SecondProcess exit the whole program.
    const auto child = [&path]() {
        setenv(child_path_variable, path.c_str(), 1);
        // /proc/self/exe leads the child to this same test program, and the filter keeps it to the
        // one test meant for it.
        const int code = run({"/proc/self/exe", "--gtest_filter=SecondProcess.*"});
        unsetenv(child_path_variable);
        return code;
    };
    // The exact code matters: 3 means the open was tried and refused, while a failure to start
    // gives -1.
    EXPECT_EQ(child(), 3) << "the second process opened the held adapter";
    EXPECT_TRUE(tamber_dev_close(first.get()));
    EXPECT_EQ(child(), 0) << "the second process could not open the released adapter";
    ASSERT_TRUE(tamber_dev_open(second.get()));
    EXPECT_TRUE(tamber_dev_close(second.get()));
}

// One record is used throughout. Closing it after the unplug still succeeds, opening it while the
// port is empty fails, and it opens again once an adapter is back at port 5, with no new scan
// needed for the record.
TEST_F(LibusbLayer, APathNamesThePortSoItOpensTheAdapterPluggedInThereAgain) {
    AdapterOptions at_port_5;
    at_port_5.port = 5;
    Adapter* adapter = testbed_->attach(at_port_5);
    EXPECT_EQ(testbed_->path(adapter), u"usb:1-5");
    auto device = record_for(testbed_->path(adapter));
    ASSERT_TRUE(tamber_dev_open(device.get()));
    testbed_->unplug(adapter);
    EXPECT_TRUE(tamber_dev_close(device.get()));
    EXPECT_TRUE(scan().empty());
    EXPECT_FALSE(tamber_dev_open(device.get())) << "nothing at that port";

    testbed_->attach(at_port_5);  // a new device address, the same port
    const std::vector<Listed> found = scan();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, u"usb:1-5");
    EXPECT_EQ(found[0].state, TAMBER_DEVSTATE_AVAILABLE);
    ASSERT_TRUE(tamber_dev_open(device.get()));
    EXPECT_TRUE(tamber_dev_close(device.get()));
}

// A detachable driver is unbound while the adapter is open and bound again after the close. With
// an undetachable one the open fails, the driver stays bound and the scan reports the adapter as
// in use.
TEST_F(LibusbLayer, AKernelDriverIsDetachedForTheOpenAndReattachedUnlessItCannotBe) {
    struct Case {
        const char* name;
        KernelDriver driver;
        bool opens;
        int32_t listed_as;
    } cases[] = {
        {"detachable", KernelDriver::detachable, true, TAMBER_DEVSTATE_AVAILABLE},
        {"undetachable", KernelDriver::undetachable, false, TAMBER_DEVSTATE_INUSE},
    };
    for (const Case& c : cases) {
        AdapterOptions options;
        options.driver = c.driver;
        Adapter* adapter = testbed_->attach(options);
        auto device = record_for(testbed_->path(adapter));
        ASSERT_EQ(tamber_dev_open(device.get()), c.opens) << c.name;
        EXPECT_EQ(last_error(device.get()), c.opens ? TAMBER_ERR_OK : TAMBER_ERR_CREATE_FILE) << c.name;
        EXPECT_EQ(testbed_->driver_bound(adapter), !c.opens) << c.name;
        // Close is called in both cases, so it must also succeed on a record whose open was
        // refused.
        EXPECT_TRUE(tamber_dev_close(device.get()));
        EXPECT_TRUE(testbed_->driver_bound(adapter)) << c.name;
        const std::vector<Listed> found = scan();
        ASSERT_EQ(found.size(), 1u) << c.name;
        EXPECT_EQ(found[0].state, c.listed_as) << c.name;
        EXPECT_TRUE(testbed_->driver_bound(adapter)) << c.name << ": after the scan's probe";
        // Without this the next case's scan would list two adapters, and its size check would
        // fail.
        testbed_->clear();
    }
}

// The probe program answers through its exit code: 0 for an adapter, 1 for anything else,
// including a place with no device. The adapter without OS descriptors gets 1 here because SetUp
// has cleared the id list.
TEST_F(LibusbLayer, TheUdevProbeMatchesAdaptersAndNothingElse) {
    struct Case {
        const char* name;
        Adapter* adapter;
        int code;
    } cases[] = {
        {"OS 2.0 descriptors", attach(OsDescriptors::os20), 0},
        {"OS 1.0 descriptors", attach(OsDescriptors::os10), 0},
        {"no OS descriptors", attach(OsDescriptors::none, 0x0042), 1},
        {"not a candidate", attach(OsDescriptors::os20, 0x7a61, 0x0A), 1},
    };
    for (const Case& c : cases) {
        const std::u16string path = testbed_->path(c.adapter);
        // Skipping four units drops the "usb:" prefix, which leaves the bus and port name that the
        // probe takes, such as 1-5.
        EXPECT_EQ(run({TAMBER_UDEV_PROBE_FILE, std::string(path.begin() + 4, path.end())}), c.code) << c.name;
    }
    EXPECT_EQ(run({TAMBER_UDEV_PROBE_FILE, "9-9"}), 1) << "no device there";
    EXPECT_EQ(testbed_->opens(cases[3].adapter), 0u);
}

TEST_F(LibusbLayer, FramesRoundTripAndUnplugEndsTrafficWithoutAHang) {
    Adapter* adapter = attach(OsDescriptors::os20);
    auto device = record_for(testbed_->path(adapter));
    ASSERT_TRUE(tamber_dev_open(device.get()));
    ASSERT_TRUE(tamber_channel_start(device.get(), 0, TAMBER_MODE_LOOP_BACK));

    std::atomic<bool> sending{true};
    // Sends until the flag is cleared or a send fails, as it may once the adapter is unplugged. Up
    // to the join the test uses EXPECT only: an ASSERT would return and destroy a thread still
    // joinable, which ends the program.
    std::thread sender([&] {
        while (sending) {
            tamber_frame frame{};
            frame.can_id = 0x123;
            frame.can_dlc = 8;
            if (!tamber_frame_send(device.get(), 0, &frame)) break;
        }
    });
    tamber_frame frames[6];
    uint8_t count = 0;
    size_t received = 0;
    // Reads may fail or bring several frames at once, so the loop counts frames and limits the
    // number of tries; a stalled adapter then fails the test rather than hanging it.
    for (int i = 0; i < 1000 && received < 50; ++i) {
        if (tamber_frame_read_many(device.get(), frames, &count, 1000)) received += count;
    }
    EXPECT_GE(received, 50u);
    testbed_->unplug(adapter);
    // Every read still outstanding ends in failure; none waits forever.
    bool failed_read = false;
    // Reads that still succeed after the unplug are allowed for, and a failure counts only with
    // TAMBER_ERR_READ_RESULT. A read that merely fails with another code does not end the loop.
    for (int i = 0; i < 64 && !failed_read; ++i) {
        failed_read = !tamber_frame_read_many(device.get(), frames, &count, 1000) &&
                      last_error(device.get()) == TAMBER_ERR_READ_RESULT;
    }
    sending = false;
    sender.join();
    EXPECT_TRUE(failed_read);
    tamber_frame frame{};
    EXPECT_FALSE(tamber_frame_send(device.get(), 0, &frame));
    EXPECT_TRUE(tamber_dev_close(device.get()));
    EXPECT_TRUE(scan().empty());
}

// The thread's life follows the number of open adapters: it starts with the first open, outlasts
// the close of one while another is open, and has stopped by the time the last close returns.
TEST_F(LibusbLayer, TheEventThreadRunsWhileAnythingIsOpen) {
    Adapter* first = attach(OsDescriptors::os20);
    Adapter* second = attach(OsDescriptors::os20);
    auto a = record_for(testbed_->path(first));
    auto b = record_for(testbed_->path(second));
    EXPECT_FALSE(tamber::usb::lu::event_thread_running());
    scan();
    EXPECT_FALSE(tamber::usb::lu::event_thread_running()) << "after a scan, whose probes closed again";
    ASSERT_TRUE(tamber_dev_open(a.get()));
    EXPECT_TRUE(tamber::usb::lu::event_thread_running());
    ASSERT_TRUE(tamber_dev_open(b.get()));
    EXPECT_TRUE(tamber_dev_close(a.get()));
    EXPECT_TRUE(tamber::usb::lu::event_thread_running()) << "one adapter is still open";
    EXPECT_TRUE(tamber_dev_close(b.get()));
    EXPECT_FALSE(tamber::usb::lu::event_thread_running());
}

// Each round frees the record right after the close and then lets the model deliver a frame. A
// read left behind would complete at that point. Three rounds on one adapter also show that it can
// be opened again afterwards.
TEST_F(LibusbLayer, CloseEndsOutstandingReadsBeforeTheRecordIsFreed) {
    Adapter* adapter = attach(OsDescriptors::os20);
    for (int round = 0; round < 3; ++round) {
        auto device = record_for(testbed_->path(adapter));
        ASSERT_TRUE(tamber_dev_open(device.get()));
        EXPECT_TRUE(tamber_dev_close(device.get()));
        device.reset();
        // A read completing now would write into freed memory.
        std::lock_guard<std::mutex> lock(testbed_->mutex());
        // The model is changed and pumped with the testbed's mutex held, and the lock is released
        // at the end of each round.
        tamber_frame frame{};
        testbed_->model(adapter).receive_from_bus(frame);
        testbed_->pump();
    }
    EXPECT_EQ(testbed_->outstanding_reads(adapter), 0u);
}

// Run only as the second process of the test above: exit 0 when the open
// succeeded, 3 when it was refused.
TEST(SecondProcess, Opens) {
    const char* path = std::getenv(child_path_variable);
    if (path == nullptr) GTEST_SKIP() << "only in the second process";
    auto device = record_for(std::u16string(path, path + std::strlen(path)));
    const bool opened = tamber_dev_open(device.get());
    // The close is made whether or not the open succeeded, so an adapter that was opened is
    // released before the process ends.
    tamber_dev_close(device.get());
    // Exiting here sets the code directly; returning would leave it to the test framework, which
    // reports passed or failed tests and not the result of the open.
    std::exit(opened ? 0 : 3);
}

}  // namespace
