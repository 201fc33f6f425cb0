// The registry, the listener and the time stamp arithmetic, linked directly
// with the access library and its emulated adapters.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QStringList>
#include <QtCore/QThread>
#include <QtCore/QVariant>
#include <atomic>
#include <memory>

#include "canbus_fixture.h"
#include "tamber_emulator.h"
#include "tamberadapterwatch.h"
#include "tamberapidevice.h"
#include "tamberapiinterface.h"
#include "tamberapilistener.h"
#include "tamberframeconversion.h"
#include "tamberhostclock.h"

namespace {

// Reads the path from the entry's current record, unit by unit up to the terminating 0, so it
// follows the entry when an enumeration replaces that record.
QString pathOf(const TamberApiInterface* entry) {
    QString path;
    for (const tamber_wchar* unit = tamber_dev_get_path(entry->handle()); *unit != 0; ++unit)
        path += QChar(*unit);
    return path;
}

// The registry outlives every test, so each test names its adapters apart.
// The paths have the form Windows lists (lower case, the class GUID last),
// and each test's leaves sort in the order it attaches them: Windows lists
// adapters in the order of their paths.
class Registry : public ::testing::Test {
  protected:
    // Drops the emulated adapters but not the entries in interfaceRegistry, which stay from one
    // test to the next.
    void SetUp() override { tamber_emu_reset(); }
    void TearDown() override { tamber_emu_reset(); }

    // Builds the path from the running test's name in lower case and `leaf`, and remembers it, so
    // that entryOf(0) finds the adapter attached first, entryOf(1) the second. The leaf keeps its
    // letter case, which the test of paths differing in case relies on.
    tamber_emu_adapter* attach(const QString& leaf) {
        const QString path =
            QStringLiteral("\\\\?\\usb#registry#%1-%2#{c15b4308-0d88-11e6-b3ea-6057189e6443}")
                .arg(QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name())
                         .toLower())
                .arg(leaf);
        paths.append(path);
        return tamber_emu_attach(path.toUtf8().constData(), 0);
    }

    // Looks an entry up by path, not by name: two entries can carry the same name once an adapter
    // is unplugged. Null when no enumeration has made an entry for that adapter.
    TamberApiInterface* entryOf(int adapter) const {
        for (TamberApiInterface* entry : qAsConst(interfaceRegistry)) {
            if (pathOf(entry) == paths.at(adapter)) return entry;
        }
        return nullptr;
    }

    static QStringList names(const QList<QCanBusDeviceInfo>& infos) {
        QStringList result;
        for (const QCanBusDeviceInfo& info : infos) result.append(info.name());
        return result;
    }

    // In the order of attachment. gtest makes a new fixture object for each test, so the indexes
    // start at 0 again.
    QStringList paths;
};

TEST_F(Registry, NoAdapterListsNothingAndLeavesTheRegistryAlone) {
    // Compared with the size before, not with 0, since entries of earlier tests may still be
    // there.
    const int before = interfaceRegistry.size();
    EXPECT_TRUE(enumerateDevices().isEmpty());
    EXPECT_EQ(interfaceRegistry.size(), before);
    EXPECT_EQ(findInterfaceByName(QStringLiteral("canfd0")), nullptr);
}

TEST_F(Registry, EnumeratingAgainKeepsOneEntryPerAdapterWithTheNewerRecord) {
    attach(QStringLiteral("a"));
    attach(QStringLiteral("b"));
    ASSERT_EQ(names(enumerateDevices()), QStringList({"canfd0", "canfd1"}));
    const int size = interfaceRegistry.size();
    TamberApiInterface* a = entryOf(0);
    TamberApiInterface* b = entryOf(1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_LT(interfaceRegistry.indexOf(a), interfaceRegistry.indexOf(b));
    // Kept for comparing addresses alone: the next enumeration replaces A's record, so this
    // pointer must not be followed after it.
    const tamber_device* firstRecordOfA = a->handle();

    ASSERT_EQ(names(enumerateDevices()), QStringList({"canfd0", "canfd1"}));
    EXPECT_EQ(interfaceRegistry.size(), size);
    EXPECT_EQ(entryOf(0), a);
    EXPECT_EQ(entryOf(1), b);
    // The newer copy is made while the older one is still held.
    EXPECT_NE(a->handle(), firstRecordOfA);
    EXPECT_EQ(findInterfaceByName(QStringLiteral("canfd0")), a);
    EXPECT_EQ(findInterfaceByName(QStringLiteral("canfd1")), b);
}

TEST_F(Registry, ANameResolvesToTheAdapterLatestListedUnderIt) {
    tamber_emu_adapter* adapterA = attach(QStringLiteral("a"));
    attach(QStringLiteral("b"));
    ASSERT_EQ(names(enumerateDevices()), QStringList({"canfd0", "canfd1"}));
    TamberApiInterface* a = entryOf(0);
    TamberApiInterface* b = entryOf(1);
    const tamber_device* recordOfA = a->handle();

    // With A gone, B moves from index 1 to index 0 and takes over the name canfd0.
    tamber_emu_unplug(adapterA);
    ASSERT_EQ(names(enumerateDevices()), QStringList({"canfd0"}));
    // A's entry stays where it was, with its record and its old name...
    EXPECT_EQ(entryOf(0), a);
    EXPECT_LT(interfaceRegistry.indexOf(a), interfaceRegistry.indexOf(b));
    EXPECT_EQ(a->handle(), recordOfA);
    EXPECT_EQ(a->name(), QStringLiteral("canfd0"));
    // Both entries now say canfd0, and A comes first in the registry. A lookup that took the first
    // match by name would return the unplugged adapter.
    EXPECT_EQ(b->name(), QStringLiteral("canfd0"));
    // ...but canfd0 is B now, and nothing is canfd1.
    EXPECT_EQ(findInterfaceByName(QStringLiteral("canfd0")), b);
    EXPECT_EQ(findInterfaceByName(QStringLiteral("canfd1")), nullptr);
}

TEST_F(Registry, PathsDifferingInCaseOrLengthAreDifferentAdapters) {
    TAMBER_QT_SKIP_UNLESS_CARRIED(caseSensitivePaths);
    // "x" and "X" differ in case alone, and "x" is the beginning of "xy", so a comparison that
    // ignores case or stops at the shorter length would merge two of them.
    const QStringList leaves = {"x", "X", "xy"};
    for (const QString& leaf : leaves) attach(leaf);
    ASSERT_EQ(names(enumerateDevices()), QStringList({"canfd0", "canfd1", "canfd2"}));
    for (int i = 0; i < leaves.size(); ++i) {
        SCOPED_TRACE(leaves.at(i).toStdString());
        TamberApiInterface* entry = entryOf(i);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(findInterfaceByPath(entry->handle()), entry);
        EXPECT_EQ(findInterfaceByName(QStringLiteral("canfd%1").arg(i)), entry);
    }
}

TEST_F(Registry, AnAdapterInUseGetsNoNameAndTheOthersKeepTheirIndex) {
    tamber_emu_adapter* busy = attach(QStringLiteral("busy"));
    attach(QStringLiteral("free"));
    // Set before the first enumeration, so the busy adapter has not been opened successfully and
    // no entry exists for it yet.
    tamber_emu_fail(busy, TAMBER_EMU_FAIL_OPEN, 0);

    const QList<QCanBusDeviceInfo> infos = enumerateDevices();
    ASSERT_EQ(names(infos), QStringList({"canfd1"}));
    // The serial number follows the index in the scan, 1, and not the position in the returned
    // list, which is 0 here.
    EXPECT_EQ(infos.at(0).serialNumber(), QStringLiteral("1"));
    EXPECT_EQ(entryOf(0), nullptr);
    EXPECT_EQ(findInterfaceByName(QStringLiteral("canfd0")), nullptr);
    EXPECT_EQ(findInterfaceByName(QStringLiteral("canfd1")), entryOf(1));
}

TEST_F(Registry, TheEntryOfAConnectedDeviceIsLeftUntouched) {
    attach(QStringLiteral("a"));
    attach(QStringLiteral("b"));
    ASSERT_EQ(names(enumerateDevices()), QStringList({"canfd0", "canfd1"}));
    TamberApiInterface* a = entryOf(0);
    const tamber_device* recordOfA = a->handle();

    // As if a second open of an open adapter succeeded and the scan listed
    // it as available: the device holding it keeps its record.
    ASSERT_TRUE(a->tryClaim());
    EXPECT_FALSE(a->tryClaim());
    // The claimed adapter is left out of the list but still takes up index 0, so B remains canfd1.
    EXPECT_EQ(names(enumerateDevices()), QStringList({"canfd1"}));
    EXPECT_EQ(a->handle(), recordOfA);
    a->unclaim();

    EXPECT_EQ(names(enumerateDevices()), QStringList({"canfd0", "canfd1"}));
    // Once the claim is gone, the next enumeration may replace the record again, and does.
    EXPECT_NE(a->handle(), recordOfA);
}

TEST(Listener, StopThreadOnANeverStartedListenerReturnsAtOnceTwice) {
    TamberApiDevice device(QStringLiteral("canfd-none"));
    TamberApiListener listener(&device, QStringLiteral("canfd-none"));
    // No thread has run, so there is none to wait for; a stop that waited for one to finish would
    // hang here. The second call checks that the first left nothing behind that changes this.
    listener.stopThread();
    EXPECT_FALSE(listener.isRunning());
    listener.stopThread();
    EXPECT_FALSE(listener.isRunning());
}

// frameUs and startUs are readings of the adapter's 32-bit microsecond counter, and hostElapsedUs
// is the time since the connect by the host clock, from which the number of whole wraps is told.
// The last two fields are the expected stamp.
struct TimeStampCase {
    const char* what;
    quint32 frameUs;
    quint32 startUs;
    quint64 hostElapsedUs;
    qint64 seconds;
    qint64 microSeconds;
};

// The counter wraps after 4294967296 microseconds, about 71.6 minutes.
constexpr quint64 wrap = quint64(1) << 32;

// Frame 4000 and start 5000 differ by -1000, which modulo the wrap is 4294966296 us, or 4294 s and
// 966296 us. Three wraps and 5000000 us make 12889901888 us. A host clock 30 minutes off either
// way still gives the right number of wraps, since half a wrap is about 35.8 minutes. In the last
// case the host clock is 1 s behind, and the counter's 60 s stand.
const TimeStampCase timeStampCases[] = {
    {"two and a half seconds", 1002500000u, 1000000000u, 2500000, 2, 500000},
    {"start 256 below the wrap, frame at 256", 256u, quint32(wrap - 256), 600, 0, 512},
    {"frame 1000 below the start", 4000u, 5000u, 20, 4294, 966296},
    {"no host clock: the counter alone", 4000u, 5000u, 0, 4294, 966296},
    {"one wrap past, host clock on time", 100u, 0u, wrap + 100, 4294, 967396},
    {"one wrap past, host clock 30 minutes slow", 100u, 0u, wrap + 100 - 1800000000ull, 4294, 967396},
    {"one wrap past, host clock 30 minutes fast", 100u, 0u, wrap + 100 + 1800000000ull, 4294, 967396},
    {"three wraps past", 7000000u, 2000000u, 3 * wrap + 5000000, 12889, 901888},
    {"host clock behind the counter", 60000000u, 0u, 59000000, 60, 0},
};

TEST(TimeStamp, CountsFromTheConnectAcrossWrapsOfTheCounter) {
    for (const TimeStampCase& c : timeStampCases) {
        SCOPED_TRACE(c.what);
        const QCanBusFrame::TimeStamp stamp = elapsedTimeStamp(c.frameUs, c.startUs, c.hostElapsedUs);
        EXPECT_EQ(stamp.seconds(), c.seconds);
        EXPECT_EQ(stamp.microSeconds(), c.microSeconds);
    }
}

// Atomic, so that a test can move the time while a connected device reads the clock from another
// thread.
std::atomic<qint64> fakeHostUs{0};
qint64 fakeHostClock() { return fakeHostUs.load(); }

// One read's outcome as the receive loop sees it, at a host time.
struct WatchStep {
    // For Delivered steps the test calls delivered() and ignores result, error and gone.
    enum { Empty, Delivered } kind;
    bool result;
    tamber_err error;
    qint64 atMs;
    bool gone;
};

struct WatchCase {
    const char* what;
    std::vector<WatchStep> steps;
};

constexpr auto empty = WatchStep::Empty;
// The read failed because none could be posted. An unbroken run of these is what the watch times.
constexpr tamber_err noRead = TAMBER_ERR_SUBMIT_READ;

// Times are in milliseconds from the start of the case. The run counts from its first noRead, and
// a break starts it anew: in the second case the timeout at 50 ends the run begun at 0, the next
// one begins at 60, so 150 is still 90 ms and 160 is gone. In the last case the codes at 50 and 60
// say nothing about the reads, so the run from 0 goes on and ends at 100.
const WatchCase watchCases[] = {
    {"gone after 100 ms without a posted read",
     {{empty, false, noRead, 0, false},
      {empty, false, noRead, 50, false},
      {empty, false, noRead, 99, false},
      {empty, false, noRead, 100, true}}},
    {"a read that waited out its limit is a break",
     {{empty, false, noRead, 0, false},
      {empty, false, TAMBER_ERR_READ_TIMEOUT, 50, false},
      {empty, false, noRead, 60, false},
      {empty, false, noRead, 150, false},
      {empty, false, noRead, 160, true}}},
    {"a read that failed on its own is a break",
     {{empty, false, noRead, 0, false},
      {empty, false, TAMBER_ERR_READ_RESULT, 50, false},
      {empty, false, noRead, 100, false},
      {empty, false, noRead, 200, true}}},
    {"a short transfer is a break",
     {{empty, false, noRead, 0, false},
      {empty, true, TAMBER_ERR_OK, 50, false},
      {empty, false, noRead, 100, false}}},
    {"a delivering read is a break",
     {{empty, false, noRead, 0, false},
      {WatchStep::Delivered, true, TAMBER_ERR_OK, 50, false},
      {empty, false, noRead, 100, false},
      {empty, false, noRead, 199, false},
      {empty, false, noRead, 200, true}}},
    {"a code the application's thread stored is no break",
     {{empty, false, noRead, 0, false},
      {empty, false, TAMBER_ERR_SEND_FRAME, 50, false},
      {empty, false, TAMBER_ERR_OK, 60, false},
      {empty, false, noRead, 100, true}}},
};

TEST(AdapterWatch, CountsAdapterGoneOnlyAfterReadsFailedForWantOfAPostFor100Ms) {
    tamberSetHostClockForTesting(fakeHostClock);
    for (const WatchCase& c : watchCases) {
        SCOPED_TRACE(c.what);
        // A fresh watch for each case, so no run is carried over from the one before.
        TamberAdapterWatch watch;
        for (const WatchStep& step : c.steps) {
            SCOPED_TRACE(step.atMs);
            // Step times are laid on a clock that starts at 5 s: step 100 reads as 5100000 us.
            fakeHostUs = 5000000 + step.atMs * 1000;
            if (step.kind == WatchStep::Delivered) {
                watch.delivered();
                continue;
            }
            EXPECT_EQ(watch.goneAfterEmptyRead(step.result, step.error), step.gone);
        }
    }
    // The clock is shared by the whole process, so the real one is put back for the tests that
    // follow.
    tamberSetHostClockForTesting(nullptr);
}

// Hours pass on the host clock while the adapter's counter wraps: a frame
// counted just after the wrap is stamped past 71 minutes, not a few seconds.
TEST_F(Registry, TimeStampsKeepGrowingPastTheCountersWrap) {
    attach(QStringLiteral("first-sender"));
    tamber_emu_adapter* receiver = attach(QStringLiteral("second-receiver"));
    ASSERT_EQ(names(enumerateDevices()), QStringList({"canfd0", "canfd1"}));
    tamberSetHostClockForTesting(fakeHostClock);
    // Set before connecting, because the stamps count from the connect and the host's start time
    // must come from the fake clock too.
    fakeHostUs = 1000;

    TamberApiDevice device(QStringLiteral("canfd1"));
    device.setConfigurationParameter(QCanBusDevice::BitRateKey, QVariant(500000));
    // 256 us before the wrap, so the counter passes 0 soon after the connect.
    tamber_emu_set_counter(receiver, 0xFFFFFF00u);
    ASSERT_TRUE(device.connectDevice());

    // One wrap and five seconds later, on both clocks.
    fakeHostUs = 1000 + qint64(wrap) + 5000000;
    // The unsigned sum wraps to 4999744, as the adapter's counter would. By the counter alone the
    // frame would seem 5 s old; the host clock supplies the missing wrap.
    tamber_emu_set_counter(receiver, 0xFFFFFF00u + 5000000u);
    tamber_frame frame{};
    frame.can_id = 0x321;
    tamber_emu_bus_send(0, &frame);

    QVector<QCanBusFrame> frames;
    QElapsedTimer guard;
    guard.start();
    while (frames.isEmpty() && guard.elapsed() < 10000) {  // hang guard only
        QCoreApplication::processEvents();
        frames += device.readAllFrames();
        if (frames.isEmpty()) QThread::msleep(1);
    }
    // Disconnected first, so the device does not see the time jump when the real clock returns,
    // and both come before the assertions, so that a failing one cannot leave the fake clock
    // installed.
    device.disconnectDevice();
    tamberSetHostClockForTesting(nullptr);

    ASSERT_EQ(frames.size(), 1);
    const QCanBusFrame::TimeStamp stamp = frames.first().timeStamp();
    const qint64 elapsedUs = stamp.seconds() * 1000000 + stamp.microSeconds();
    // 4299967296 us; with the wrap missed the stamp would be near 5000000, far outside the
    // tolerance of 1 s.
    const qint64 expectedUs = qint64(wrap) + 5000000;
    // The counter runs on in real time between the reads and the frame; the
    // wrap alone is 71 minutes.
    EXPECT_NEAR(double(elapsedUs), double(expectedUs), 1e6);
}

// A host clock that moves 1 ms at every read, but never past its cap: the
// loop sees a fault last exactly as long as the test lets it.
std::atomic<qint64> steppingUs{0};
// The time stands still once it reaches the cap, however often the clock is read.
std::atomic<qint64> steppingCapUs{0};
// Counts the reads of the clock, which lets the test see that the loop is still running while the
// time itself stands still.
std::atomic<int> steppingReads{0};
// From 1000000 with a cap of 1090000, the first read gives 1001000, the ninetieth 1090000, and
// further ones stay at 1090000.
qint64 steppingClock() {
    ++steppingReads;
    const qint64 next = std::min(steppingUs.load() + 1000, steppingCapUs.load());
    steppingUs = next;
    return next;
}

// Reads that cannot be posted for 90 ms by the loop's clock heal, twice in a
// row; for 100 ms they mean the adapter is gone.
TEST_F(Registry, APostFaultShorterThan100MsHealsAndALongerOneEndsTheConnection) {
    tamber_emu_adapter* adapter = attach(QStringLiteral("a"));
    ASSERT_EQ(names(enumerateDevices()), QStringList({"canfd0"}));
    steppingUs = 1000000;
    // The cap equals the current time, so the clock is frozen during the connect and the first
    // starve().
    steppingCapUs = 1000000;
    tamberSetHostClockForTesting(steppingClock);

    TamberApiDevice device(QStringLiteral("canfd0"));
    std::vector<QCanBusDevice::CanBusError> errors;
    QObject::connect(&device, &QCanBusDevice::errorOccurred,
                     [&](QCanBusDevice::CanBusError error) { errors.push_back(error); });
    device.setConfigurationParameter(QCanBusDevice::BitRateKey, QVariant(500000));
    ASSERT_TRUE(device.connectDevice());

    // Every read posted is used up, and none can be posted again.
    auto starve = [&] {
        // With posting failing, each delivery uses up one outstanding read for good, and
        // tamber_emu_deliver stops returning 1 when none is left.
        tamber_emu_fail(adapter, TAMBER_EMU_FAIL_POST_READ, 0);
        int delivered = 0;
        const tamber_frame record = tamber_qt_test::receivedRecord(0x1, 1);
        while (tamber_emu_deliver(adapter, &record, sizeof record) == 1) ++delivered;
        int received = 0;
        // Waits until the device has handed over every record, so all the used reads have been
        // taken in before the fault is timed. A failing assertion here leaves the lambda alone,
        // not the test.
        ASSERT_TRUE(tamber_qt_test::waitUntil([&] {
            received += device.readAllFrames().size();
            return received == delivered;
        }));
    };
    // Two faults of 90 ms add up to 180 ms, so the second heals only if the first one's time was
    // forgotten.
    for (int fault = 0; fault < 2; ++fault) {
        SCOPED_TRACE(fault);
        starve();
        // Lets the clock advance by 90 ms more from where it stands, and no further.
        steppingCapUs = steppingUs.load() + 90000;
        steppingReads = 0;
        // Many failed reads, 90 ms of them by the loop's clock.
        ASSERT_TRUE(tamber_qt_test::waitUntil([] { return steppingReads.load() > 200; }));
        // An error report waiting in the event queue would be handled here, before the state is
        // checked.
        QCoreApplication::processEvents();
        EXPECT_EQ(device.state(), QCanBusDevice::ConnectedState);
        // The next round starts only when every slot has a read posted again.
        tamber_emu_clear_faults(adapter);
        ASSERT_TRUE(tamber_qt_test::waitUntil(
            [&] { return tamber_emu_outstanding_reads(adapter) == TAMBER_RX_SLOTS; }));
    }
    const tamber_frame record = tamber_qt_test::receivedRecord(0x42, 1);
    ASSERT_EQ(tamber_emu_deliver(adapter, &record, sizeof record), 1);
    QVector<QCanBusFrame> frames;
    ASSERT_TRUE(tamber_qt_test::waitUntil([&] {
        frames += device.readAllFrames();
        return !frames.isEmpty();
    }));
    EXPECT_EQ(frames.at(0).frameId(), 0x42u);
    EXPECT_TRUE(errors.empty());

    starve();
    // Without a cap the time runs on with each read and soon passes the 100 ms.
    steppingCapUs = std::numeric_limits<qint64>::max();
    ASSERT_TRUE(tamber_qt_test::waitUntil([&] { return device.state() == QCanBusDevice::UnconnectedState; }));
    tamberSetHostClockForTesting(nullptr);
    // One error for the whole test: neither of the healed faults was reported.
    EXPECT_EQ(errors, std::vector<QCanBusDevice::CanBusError>({QCanBusDevice::ConnectionError}));
    EXPECT_EQ(device.errorString(), QStringLiteral("canfd0: the adapter is gone"));
    EXPECT_EQ(tamber_emu_is_open(adapter), 0);
}

}  // namespace
