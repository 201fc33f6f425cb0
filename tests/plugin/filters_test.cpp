// RawFilterKey and ErrorFilterKey, as Qt means them, set before the connect
// or while connected, and the filter lists refused.
#include "canbus_fixture.h"

namespace {

using namespace tamber_qt_test;
using Filter = QCanBusDevice::Filter;

// The defaults narrow nothing: Qt takes InvalidFrame in a filter as "whatever the type", and the
// format matches base and extended alike. A call with two arguments therefore tests identifier and
// mask alone.
Filter filterOf(quint32 id, quint32 mask, QCanBusFrame::FrameType type = QCanBusFrame::InvalidFrame,
                Filter::FormatFilter format = Filter::MatchBaseAndExtendedFormat) {
    Filter filter;
    filter.frameId = id;
    filter.frameIdMask = mask;
    filter.type = type;
    filter.format = format;
    return filter;
}

// The error classes travel in the identifier's low bits beside TAMBER_ID_ERR, so one number
// carries both the kind of record and its classes. The length is 8 data bytes.
tamber_frame errorRecord(QCanBusFrame::FrameErrors errors) {
    return receivedRecord(TAMBER_ID_ERR | quint32(int(errors)), 8);
}

// Four frames from the bus, told apart by identifier: 0x100 data, 0x101
// remote, 0x100 extended, 0x2FF data.
std::vector<tamber_frame> mix() {
    // The order matters, since the tables name these records by index. 0x100 appears in both
    // formats, so an identifier alone does not tell records 0 and 2 apart.
    return {receivedRecord(0x100, 1), receivedRecord(0x101 | TAMBER_ID_RTR, 0),
            receivedRecord(0x100 | TAMBER_ID_EXTENDED, 2), receivedRecord(0x2FF, 3)};
}

// One filter list and what it lets through. The test runs it twice, set before the connect and set
// after it, and expects the same result.
struct RawCase {
    const char* what;
    QList<Filter> filters;
    std::vector<int> passed;  // indices into mix()
};

// A frame passes when its identifier and the filter's agree in the bits of the mask. With 0x100
// and mask 0x7FE the lowest bit is ignored: 0x100 and 0x101 both give 0x100 and pass, while 0x2FF
// gives 0x2FE and does not. A mask of 0 compares no bits, which leaves the decision to the frame
// type.
const RawCase rawCases[] = {
    {"no filter passes everything", {}, {0, 1, 2, 3}},
    {"one identifier, exact", {filterOf(0x2FF, 0x1FFFFFFF)}, {3}},
    {"identifier and mask", {filterOf(0x100, 0x7FE)}, {0, 1, 2}},
    {"data frames only", {filterOf(0, 0, QCanBusFrame::DataFrame)}, {0, 2, 3}},
    {"remote requests only", {filterOf(0, 0, QCanBusFrame::RemoteRequestFrame)}, {1}},
    {"base format only",
     {filterOf(0x100, 0x1FFFFFFF, QCanBusFrame::InvalidFrame, Filter::MatchBaseFormat)},
     {0}},
    {"extended format only",
     {filterOf(0x100, 0x1FFFFFFF, QCanBusFrame::InvalidFrame, Filter::MatchExtendedFormat)},
     {2}},
    {"either of two filters", {filterOf(0x101, 0x7FF), filterOf(0x2FF, 0x7FF)}, {1, 3}},
    {"a filter nothing matches", {filterOf(0x555, 0x7FF)}, {}},
};

// Adds to the emulated adapters one round trip: the four known records go in at the adapter, and
// what the device hands out is turned back into their indices.
class Filters : public EmulatedAdapters {
  protected:
    // What of mix() comes through, as indices: once `expected` frames are
    // in, and a moment has passed for any more.
    std::vector<int> delivered(QCanBusDevice* device, size_t expected) {
        const std::vector<tamber_frame> sent = mix();
        // The emulator takes the size in bytes, not in records. The four records go as one
        // transfer.
        EXPECT_EQ(tamber_emu_deliver(first, sent.data(), uint32_t(sent.size() * sizeof(tamber_frame))), 1);
        QVector<QCanBusFrame> frames;
        // The result of the wait is not checked: if frames are missing, the returned list is too
        // short and the caller's comparison fails. With `expected` 0 the condition holds at the
        // first poll.
        waitUntil([&] {
            frames += device->readAllFrames();
            return size_t(frames.size()) >= expected;
        });
        // Gives frames that should have been filtered out the time to show up. Without this pause
        // a case that expects nothing would pass before a wrongly delivered frame could arrive.
        QThread::msleep(20);
        QCoreApplication::processEvents();
        frames += device->readAllFrames();
        std::vector<int> passed;
        for (const QCanBusFrame& frame : frames) {
            for (size_t i = 0; i < sent.size(); ++i) {
                // Identifier and format are compared together: an extended 0x100 gives index 2 and
                // not 0. The indices come out in the order of arrival, so the caller's comparison
                // checks the order too.
                if (frame.frameId() == tamber_frame_id(&sent[i]) &&
                    frame.hasExtendedFrameFormat() == bool(tamber_frame_is_extended_id(&sent[i])))
                    passed.push_back(int(i));
            }
        }
        return passed;
    }
};

TEST_F(Filters, RawFiltersPassWhatTheyMatchSetBeforeOrWhileConnected) {
    for (const bool whileConnected : {false, true}) {
        for (const RawCase& c : rawCases) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(whileConnected ? "set while connected" : "set before the connect");
            // A new device for each case, so that no filter is left over from the case before.
            std::unique_ptr<QCanBusDevice> device = createDevice(QStringLiteral("canfd0"));
            ASSERT_NE(device, nullptr);
            const QVariant value = QVariant::fromValue(c.filters);
            if (!whileConnected) device->setConfigurationParameter(QCanBusDevice::RawFilterKey, value);
            ASSERT_TRUE(device->connectDevice());
            if (whileConnected) device->setConfigurationParameter(QCanBusDevice::RawFilterKey, value);
            // An accepted list must leave no error behind, also when it arrives on an open
            // connection.
            EXPECT_EQ(device->error(), QCanBusDevice::NoError);
            EXPECT_EQ(delivered(device.get(), c.passed.size()), c.passed);
        }
    }
}

TEST_F(Filters, FilterListsQtCannotMeanAreRefusedAndTheFormerStays) {
    // UnknownFrame has the value 0 in Qt, hence "type 0" in the reason expected below.
    Filter unknownType = filterOf(0x1, 0x7FF, QCanBusFrame::UnknownFrame);
    Filter noFormat = filterOf(0x1, 0x7FF);
    // A format of 0 has neither the base nor the extended bit, so such a filter could match no
    // frame.
    noFormat.format = Filter::FormatFilter(0);
    // The reasons count filters from 0. In the second case filter 0 is valid and filter 1 is not,
    // and the one bad filter gets the whole list refused.
    const struct {
        const char* what;
        QVariant value;
        const char* reason;
    } cases[] = {
        {"not a filter list", QStringLiteral("0x100"),
         "canfd0: RawFilterKey holds a QString, not a list of QCanBusDevice::Filter"},
        {"a frame type no frame is", QVariant::fromValue(QList<Filter>{filterOf(0x2FF, 0x7FF), unknownType}),
         "canfd0: filter 1: no frame is of type 0"},
        {"no format", QVariant::fromValue(QList<Filter>{noFormat}),
         "canfd0: filter 0: format 0 matches neither base nor extended frames"},
    };
    std::unique_ptr<QCanBusDevice> device = connected(QStringLiteral("canfd0"));
    ASSERT_NE(device, nullptr);
    // The list that must survive the refusals. It lets index 3 of mix() through and nothing else,
    // so a lost or replaced filter shows in what is delivered.
    const QVariant kept = QVariant::fromValue(QList<Filter>{filterOf(0x2FF, 0x7FF)});
    device->setConfigurationParameter(QCanBusDevice::RawFilterKey, kept);
    ErrorLog errors(device.get());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Errors are counted per case; those of the case before would spoil the check for exactly
        // one.
        errors.errors.clear();
        device->setConfigurationParameter(QCanBusDevice::RawFilterKey, c.value);
        expectOneError(device.get(), errors, QCanBusDevice::ConfigurationError,
                       QString::fromLatin1(c.reason));
        // Two things must stay as they were: the value read back from the key, and the filtering
        // itself, which delivered() checks with real traffic.
        EXPECT_EQ(device->configurationParameter(QCanBusDevice::RawFilterKey).value<QList<Filter>>(),
                  kept.value<QList<Filter>>());
        EXPECT_EQ(delivered(device.get(), 1), std::vector<int>({3}));
    }
    errors.errors.clear();
    device->setConfigurationParameter(QCanBusDevice::ErrorFilterKey, QStringLiteral("all"));
    expectOneError(device.get(), errors, QCanBusDevice::ConfigurationError,
                   QStringLiteral("canfd0: ErrorFilterKey holds a QString, not QCanBusFrame::FrameErrors"));
}

// The adapter's error records, as error frames of their classes, when the
// key asks for them; none by default.
TEST_F(Filters, ErrorFramesComeWhenTheErrorFilterAsksForTheirClasses) {
    const QCanBusFrame::FrameErrors noAck = QCanBusFrame::MissingAcknowledgmentError;
    const QCanBusFrame::FrameErrors busOff = QCanBusFrame::BusOffError | QCanBusFrame::ControllerError;
    // One shared class is enough to pass: the busOff record also carries ControllerError, yet a
    // filter for BusOffError alone lets it through, and the frame keeps both classes.
    const struct {
        const char* what;
        QVariant filter;  // invalid: the key not set
        std::vector<QCanBusFrame::FrameErrors> delivered;
    } cases[] = {
        {"none by default", QVariant(), {}},
        {"every class",
         QVariant::fromValue(QCanBusFrame::FrameErrors(QCanBusFrame::AnyError)),
         {noAck, busOff}},
        {"a missing acknowledge only", QVariant::fromValue(noAck), {noAck}},
        {"bus off, as a plain number", int(QCanBusFrame::BusOffError), {busOff}},
        {"no class", QVariant::fromValue(QCanBusFrame::FrameErrors()), {}},
    };
    for (const bool whileConnected : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(whileConnected ? "set while connected" : "set before the connect");
            std::unique_ptr<QCanBusDevice> device = createDevice(QStringLiteral("canfd0"));
            ASSERT_NE(device, nullptr);
            if (!whileConnected) device->setConfigurationParameter(QCanBusDevice::ErrorFilterKey, c.filter);
            ASSERT_TRUE(device->connectDevice());
            if (whileConnected) device->setConfigurationParameter(QCanBusDevice::ErrorFilterKey, c.filter);
            // The data frame 0x7 comes last as a marker. Error filters do not hold it back, so
            // once it is in, the error frames that pass are in as well and no pause is needed.
            const tamber_frame records[] = {errorRecord(noAck), errorRecord(busOff), receivedRecord(0x7, 1)};
            ASSERT_EQ(tamber_emu_deliver(first, records, sizeof records), 1);
            QVector<QCanBusFrame> frames;
            ASSERT_TRUE(waitUntil([&] {
                frames += device->readAllFrames();
                return !frames.isEmpty() && frames.last().frameId() == 0x7;
            }));
            // The marker goes, leaving the error frames. Their number is asserted before the loop,
            // which indexes the expected list by position.
            frames.removeLast();
            ASSERT_EQ(size_t(frames.size()), c.delivered.size());
            for (int i = 0; i < frames.size(); ++i) {
                EXPECT_EQ(frames[i].frameType(), QCanBusFrame::ErrorFrame);
                EXPECT_EQ(frames[i].error(), c.delivered[size_t(i)]);
                // Both error records are built with the same length, so the data of the first
                // serves as the expected payload for either.
                EXPECT_EQ(frames[i].payload(), QByteArray(reinterpret_cast<const char*>(records[0].data), 8));
                EXPECT_FALSE(device->interpretErrorFrame(frames[i]).isEmpty());
            }
        }
    }
}

// Local echoes pass the raw filters as received frames do.
TEST_F(Filters, LocalEchoesPassTheRawFilters) {
    std::unique_ptr<QCanBusDevice> device = createDevice(QStringLiteral("canfd0"));
    ASSERT_NE(device, nullptr);
    // Written frames come back to the device as local echoes when this key is set; the filter then
    // has echoes to act on.
    device->setConfigurationParameter(QCanBusDevice::ReceiveOwnKey, true);
    device->setConfigurationParameter(QCanBusDevice::RawFilterKey,
                                      QVariant::fromValue(QList<Filter>{filterOf(0x300, 0x7FF)}));
    ASSERT_TRUE(device->connectDevice());
    // The frame to be filtered out is written first. Had its echo passed, it would be the first
    // frame received and the identifier check would fail.
    ASSERT_TRUE(device->writeFrame(QCanBusFrame(0x301, QByteArray("no"))));
    ASSERT_TRUE(device->writeFrame(QCanBusFrame(0x300, QByteArray("yes"))));
    const QVector<QCanBusFrame> frames = receive(device.get(), 1);
    ASSERT_EQ(frames.size(), 1);
    EXPECT_EQ(frames[0].frameId(), 0x300u);
    EXPECT_TRUE(frames[0].hasLocalEcho());
}

}  // namespace
