// The object and property model as the host sees it through the loaded
// bundle: presence, settability, sizes per scope, values, short buffers, list
// truncation, and the answers to bad objects, unknown properties and null
// pointers.
#include "TestHost.h"

#include <cmath>
#include <cstring>
#include <limits>

using namespace drivertest;

namespace {

// GoogleTest builds a new fixture for each test, so no test sees writes made by another. The
// members are destroyed in reverse order, so the driver goes before the host whose reference it
// was given; keep the host declared first.
class DriverPropertyTest : public ::testing::Test {
protected:
    void SetUp() override {
        host.clear();
        // A fatal failure here keeps the test body from running, so no test works on a driver that
        // was not initialised.
        ASSERT_EQ(d.t().Initialize(d.ref(), host.ref()), kNoErr);
        // Drops whatever the host recorded during Initialize. Tests that expect no notifications,
        // or exactly one, depend on starting from an empty record.
        host.clear();
    }
    RecordingHost host;
    Driver d;
};

// Short scope names keep each table entry below on one line.
constexpr AudioObjectPropertyScope G = kAudioObjectPropertyScopeGlobal;
constexpr AudioObjectPropertyScope I = kAudioObjectPropertyScopeInput;
constexpr AudioObjectPropertyScope O = kAudioObjectPropertyScopeOutput;

// Turns a four-character code back into text for failure messages, most significant byte first:
// 0x6E737274 gives "nsrt".
std::string Name(UInt32 code) {
    std::string s;
    // The counter has to be signed, because the loop ends when it steps from 0 to -8; an unsigned
    // one would wrap round and go on.
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(char((code >> shift) & 0xFF));
    return s;
}

// One expected answer per object, selector and scope. With has false, settable and size are
// fillers that the test does not read, since it then expects errors.
struct PropertyRow {
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    AudioObjectPropertyScope scope;
    bool has;
    bool settable;
    // Size in bytes for the whole value. Zero with has true is a real expectation: the property
    // exists and its list is empty, as with 'ownd' in output scope, whereas 'dch2' in output scope
    // is absent. List sizes are count times entry size: three 4-byte ids make 12, three 16-byte
    // rate ranges 48, three 56-byte formats 168.
    UInt32 size;
};

// Every property of every object, scope-dependent rows in both scopes, and
// properties an object must not claim.
const PropertyRow kProperties[] = {
    {kPlugIn, FourCC("bcls"), G, true, false, 4},   {kPlugIn, FourCC("clas"), G, true, false, 4},
    {kPlugIn, FourCC("stdv"), G, true, false, 4},   {kPlugIn, FourCC("lmak"), G, true, false, 8},
    {kPlugIn, FourCC("ownd"), G, true, false, 4},   {kPlugIn, FourCC("box#"), G, true, false, 0},
    {kPlugIn, FourCC("clk#"), G, true, false, 0},   {kPlugIn, FourCC("dev#"), G, true, false, 4},
    {kPlugIn, FourCC("uidd"), G, true, false, 4},   {kPlugIn, FourCC("rsrc"), G, true, false, 8},
    {kPlugIn, FourCC("lnam"), G, false, false, 0},  {kPlugIn, FourCC("vlpm"), G, false, false, 0},
    {kPlugIn, FourCC("vlst"), G, false, false, 0},  {kPlugIn, FourCC("nsrt"), G, false, false, 0},

    {kDevice, FourCC("bcls"), G, true, false, 4},   {kDevice, FourCC("clas"), G, true, false, 4},
    {kDevice, FourCC("stdv"), G, true, false, 4},   {kDevice, FourCC("lnam"), G, true, false, 8},
    {kDevice, FourCC("lmak"), G, true, false, 8},   {kDevice, FourCC("ownd"), G, true, false, 12},
    {kDevice, FourCC("ownd"), I, true, false, 12},  {kDevice, FourCC("ownd"), O, true, false, 0},
    {kDevice, FourCC("ctrl"), G, true, false, 8},   {kDevice, FourCC("ctrl"), O, true, false, 0},
    {kDevice, FourCC("cust"), G, true, false, 36},  {kDevice, FourCC("uid "), G, true, false, 8},
    {kDevice, FourCC("muid"), G, true, false, 8},   {kDevice, FourCC("tran"), G, true, false, 4},
    {kDevice, FourCC("akin"), G, true, false, 4},   {kDevice, FourCC("clkd"), G, true, false, 4},
    {kDevice, FourCC("livn"), G, true, false, 4},   {kDevice, FourCC("goin"), G, true, false, 4},
    {kDevice, FourCC("dflt"), G, true, false, 4},   {kDevice, FourCC("sflt"), G, true, false, 4},
    {kDevice, FourCC("ltnc"), G, true, false, 4},   {kDevice, FourCC("stm#"), G, true, false, 4},
    {kDevice, FourCC("stm#"), I, true, false, 4},   {kDevice, FourCC("stm#"), O, true, false, 0},
    {kDevice, FourCC("saft"), G, true, false, 4},   {kDevice, FourCC("nsrt"), G, true, true, 8},
    {kDevice, FourCC("nsr#"), G, true, false, 48},  {kDevice, FourCC("hidn"), G, true, false, 4},
    {kDevice, FourCC("dch2"), G, true, false, 8},   {kDevice, FourCC("dch2"), I, true, false, 8},
    {kDevice, FourCC("dch2"), O, false, false, 0},  {kDevice, FourCC("srnd"), I, true, false, 32},
    {kDevice, FourCC("srnd"), O, false, false, 0},  {kDevice, FourCC("ring"), G, true, false, 4},
    {kDevice, FourCC("fsiz"), G, true, true, 4},    {kDevice, FourCC("fsz#"), G, true, false, 16},
    {kDevice, FourCC("vlpm"), G, true, true, 8},    {kDevice, FourCC("vlpt"), G, true, true, 8},
    {kDevice, FourCC("vlst"), G, true, false, 8},   {kDevice, FourCC("dev#"), G, false, false, 0},
    {kDevice, FourCC("sfmt"), G, false, false, 0},  {kDevice, FourCC("lcsv"), G, false, false, 0},

    {kStream, FourCC("bcls"), G, true, false, 4},   {kStream, FourCC("clas"), G, true, false, 4},
    {kStream, FourCC("stdv"), G, true, false, 4},   {kStream, FourCC("lnam"), G, true, false, 8},
    {kStream, FourCC("sact"), G, true, false, 4},   {kStream, FourCC("sdir"), G, true, false, 4},
    {kStream, FourCC("term"), G, true, false, 4},   {kStream, FourCC("schn"), G, true, false, 4},
    {kStream, FourCC("ltnc"), G, true, false, 4},   {kStream, FourCC("sfmt"), G, true, true, 40},
    {kStream, FourCC("pft "), G, true, true, 40},   {kStream, FourCC("sfma"), G, true, false, 168},
    {kStream, FourCC("pfta"), G, true, false, 168}, {kStream, FourCC("nsrt"), G, false, false, 0},
    {kStream, FourCC("lmak"), G, false, false, 0},

    {kVolume, FourCC("bcls"), G, true, false, 4},   {kVolume, FourCC("clas"), G, true, false, 4},
    {kVolume, FourCC("stdv"), G, true, false, 4},   {kVolume, FourCC("cscp"), G, true, false, 4},
    {kVolume, FourCC("celm"), G, true, false, 4},   {kVolume, FourCC("lcsv"), G, true, true, 4},
    {kVolume, FourCC("lcdv"), G, true, true, 4},    {kVolume, FourCC("lcdr"), G, true, false, 16},
    {kVolume, FourCC("lcsd"), G, true, false, 4},   {kVolume, FourCC("lcds"), G, true, false, 4},
    {kVolume, FourCC("bcvl"), G, false, false, 0},

    {kMute, FourCC("bcls"), G, true, false, 4},     {kMute, FourCC("clas"), G, true, false, 4},
    {kMute, FourCC("stdv"), G, true, false, 4},     {kMute, FourCC("cscp"), G, true, false, 4},
    {kMute, FourCC("celm"), G, true, false, 4},     {kMute, FourCC("bcvl"), G, true, true, 4},
    {kMute, FourCC("lcsv"), G, false, false, 0},
};

// Asks the three metadata questions for each row and checks that they agree: a property that is
// reported present must also give a settable flag and a size, and an absent one must fail in the
// same way in settable, size and get.
TEST_F(DriverPropertyTest, EveryPropertyHasItsPresenceSettabilityAndSize) {
    for (const PropertyRow& row : kProperties) {
        SCOPED_TRACE("object " + std::to_string(row.object) + " '" + Name(row.selector) + "' scope '" +
                     Name(row.scope) + "'");
        const AudioObjectPropertyAddress a = Addr(row.selector, row.scope);
        EXPECT_EQ(d.has(row.object, a), row.has);

        // Start values that no correct answer uses, so a call that returns success without writing
        // its result is caught.
        Boolean settable = 7;
        UInt32 size = 12345;
        if (row.has) {
            EXPECT_EQ(d.settable(row.object, a, &settable), kNoErr);
            // Boolean is an integer type, so this demands exactly 1 or 0 and not just some nonzero
            // value.
            EXPECT_EQ(settable, row.settable ? 1 : 0);
            EXPECT_EQ(d.size(row.object, a, &size), kNoErr);
            EXPECT_EQ(size, row.size);
        } else {
            EXPECT_EQ(d.settable(row.object, a, &settable), kUnknownProperty);
            // The two failing calls treat their outputs differently: the settable flag is cleared
            // to 0 even on the error, while the size in the next check stays as the caller left
            // it.
            EXPECT_EQ(settable, 0);
            EXPECT_EQ(d.size(row.object, a, &size), kUnknownProperty);
            EXPECT_EQ(size, 12345u);
            // Nonzero and roomy, so the failure must come from the unknown property and not from a
            // short buffer. The 99 shows that outSize is not written either.
            std::uint8_t buffer[64] = {};
            UInt32 outSize = 99;
            EXPECT_EQ(d.get(row.object, a, sizeof buffer, &outSize, buffer), kUnknownProperty);
            EXPECT_EQ(outSize, 99u);
        }
    }
}

// A property whose value is one 4-byte word: a number, an object id or a four-character code.
struct UInt32Row {
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    AudioObjectPropertyScope scope;
    UInt32 value;
};

// Values right after Initialize. Settable ones such as 'fsiz' and 'bcvl' match only because
// nothing has been written yet. The 'stdv' rows give the ownership chain: the plug-in has owner 0,
// the device has owner 1, and the stream and both controls have owner 2. 'dflt' depends on scope:
// 1 for global and input, 0 for output.
const UInt32Row kUInt32Values[] = {
    {kPlugIn, FourCC("bcls"), G, FourCC("aobj")},
    {kPlugIn, FourCC("clas"), G, FourCC("aplg")},
    {kPlugIn, FourCC("stdv"), G, 0},
    {kPlugIn, FourCC("dev#"), G, 2},
    {kDevice, FourCC("bcls"), G, FourCC("aobj")},
    {kDevice, FourCC("clas"), G, FourCC("adev")},
    {kDevice, FourCC("stdv"), G, 1},
    {kDevice, FourCC("tran"), G, FourCC("virt")},
    {kDevice, FourCC("akin"), G, 2},
    {kDevice, FourCC("clkd"), G, 0},
    {kDevice, FourCC("livn"), G, 1},
    {kDevice, FourCC("goin"), G, 0},
    {kDevice, FourCC("dflt"), G, 1},
    {kDevice, FourCC("dflt"), I, 1},
    {kDevice, FourCC("dflt"), O, 0},
    {kDevice, FourCC("sflt"), G, 0},
    {kDevice, FourCC("ltnc"), G, 0},
    {kDevice, FourCC("stm#"), I, 3},
    {kDevice, FourCC("saft"), G, 0},
    {kDevice, FourCC("hidn"), G, 0},
    {kDevice, FourCC("ring"), G, 16384},
    {kDevice, FourCC("fsiz"), G, 512},
    {kStream, FourCC("bcls"), G, FourCC("aobj")},
    {kStream, FourCC("clas"), G, FourCC("astr")},
    {kStream, FourCC("stdv"), G, 2},
    {kStream, FourCC("sact"), G, 1},
    {kStream, FourCC("sdir"), G, 1},
    {kStream, FourCC("term"), G, FourCC("micr")},
    {kStream, FourCC("schn"), G, 1},
    {kStream, FourCC("ltnc"), G, 0},
    {kVolume, FourCC("bcls"), G, FourCC("levl")},
    {kVolume, FourCC("clas"), G, FourCC("vlme")},
    {kVolume, FourCC("stdv"), G, 2},
    {kVolume, FourCC("cscp"), G, FourCC("inpt")},
    {kVolume, FourCC("celm"), G, 0},
    {kMute, FourCC("bcls"), G, FourCC("togl")},
    {kMute, FourCC("clas"), G, FourCC("mute")},
    {kMute, FourCC("stdv"), G, 2},
    {kMute, FourCC("cscp"), G, FourCC("inpt")},
    {kMute, FourCC("celm"), G, 0},
    {kMute, FourCC("bcvl"), G, 0},
};

// Reads each value twice, once with room to spare and once one byte short. The one-entry lists
// 'dev#' and 'stm#' are held to the same rule as plain values: 3 bytes give kBadSize, whereas
// 'ownd' with 3 bytes succeeds with an empty result in ListsWriteWholeEntriesThatFit.
TEST_F(DriverPropertyTest, FixedValuesAndTheirShortBuffers) {
    for (const UInt32Row& row : kUInt32Values) {
        SCOPED_TRACE("object " + std::to_string(row.object) + " '" + Name(row.selector) + "' scope '" +
                     Name(row.scope) + "'");
        const AudioObjectPropertyAddress a = Addr(row.selector, row.scope);
        // A larger buffer than needed: only the value's 4 bytes are written.
        UInt32 buffer[2] = {0xAAAAAAAA, 0xBBBBBBBB};
        UInt32 outSize = 0;
        EXPECT_EQ(d.get(row.object, a, sizeof buffer, &outSize, buffer), kNoErr);
        EXPECT_EQ(outSize, 4u);
        EXPECT_EQ(buffer[0], row.value);
        EXPECT_EQ(buffer[1], 0xBBBBBBBBu);

        // A failed read must leave both the data and outSize alone: no partial value, and no hint
        // of the size needed.
        UInt32 untouched = 0xCCCCCCCC;
        outSize = 77;
        EXPECT_EQ(d.get(row.object, a, 3, &outSize, &untouched), kBadSize);
        EXPECT_EQ(untouched, 0xCCCCCCCCu);
        EXPECT_EQ(outSize, 77u);
    }
}

// The property data is a pointer to a string object and not characters, which is why each size is
// 8 whatever the length of the text.
TEST_F(DriverPropertyTest, StringValuesAreTheConstantTexts) {
    struct Row {
        AudioObjectID object;
        AudioObjectPropertySelector selector;
        const char* text;
    } rows[] = {
        {kPlugIn, FourCC("lmak"), "Velmora"},
        {kPlugIn, FourCC("rsrc"), ""},
        {kDevice, FourCC("lnam"), "Velmora"},
        {kDevice, FourCC("lmak"), "Velmora"},
        {kDevice, FourCC("uid "), "com.velmora.driver.device"},
        {kDevice, FourCC("muid"), "com.velmora.driver.model"},
        {kStream, FourCC("lnam"), "Velmora Input"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Name(row.selector));
        CFStringRef s = nullptr;
        UInt32 outSize = 0;
        // Fatal on failure, because the lines after it use the returned pointer and would
        // otherwise work on null.
        ASSERT_EQ(d.get(row.object, Addr(row.selector), sizeof s, &outSize, &s), kNoErr);
        EXPECT_EQ(outSize, 8u);
        ASSERT_TRUE(CFIsObjectOfType(s, CFStringGetTypeID()));
        EXPECT_STREQ(CFStringGetCStringPtr(s), row.text);
        // The host owns what it is given and releases it; constant strings
        // must survive any number of such releases.
        CFRelease(s);
        // One get was made, so this is one release too many for an ordinary counted object; the
        // type check after it passes only if the string is still there.
        CFRelease(s);
        EXPECT_TRUE(CFIsObjectOfType(s, CFStringGetTypeID()));

        CFStringRef untouched = nullptr;
        // One byte less than a pointer. A part of a pointer would be useless to the caller, so
        // nothing may be written.
        EXPECT_EQ(d.get(row.object, Addr(row.selector), 7, &outSize, &untouched), kBadSize);
        EXPECT_EQ(untouched, nullptr);
    }
    // Ties the shared constant to the same literal that the 'uid ' row expects. Changing the
    // constant or the driver's text alone makes this test fail.
    EXPECT_STREQ(kVelmoraDeviceUID, "com.velmora.driver.device");
}

// Covers values made of several fields, each read in full and most of them again with one byte too
// few. None of them may be cut short in the middle of a structure.
TEST_F(DriverPropertyTest, StructuredValues) {
    AudioStreamBasicDescription format{};
    UInt32 outSize = 0;
    // Both format selectors must give the same answer.
    for (AudioObjectPropertySelector s : {FourCC("sfmt"), FourCC("pft ")}) {
        ASSERT_EQ(d.get(kStream, Addr(s), sizeof format, &outSize, &format), kNoErr);
        EXPECT_EQ(outSize, 40u);
        EXPECT_EQ(format.mSampleRate, 48000.0);
        EXPECT_EQ(format.mFormatID, FourCC("lpcm"));
        EXPECT_EQ(format.mFormatFlags, 9u);
        // The sizes have to agree with each other: one channel of 32 bits is 4 bytes per frame,
        // and with one frame per packet the packet is 4 bytes as well.
        EXPECT_EQ(format.mBytesPerPacket, 4u);
        EXPECT_EQ(format.mFramesPerPacket, 1u);
        EXPECT_EQ(format.mBytesPerFrame, 4u);
        EXPECT_EQ(format.mChannelsPerFrame, 1u);
        EXPECT_EQ(format.mBitsPerChannel, 32u);
        EXPECT_EQ(format.mReserved, 0u);
        EXPECT_EQ(d.get(kStream, Addr(s), 39, &outSize, &format), kBadSize);
    }

    AudioChannelLayout layout{};
    ASSERT_EQ(d.get(kDevice, Addr(FourCC("srnd"), I), sizeof layout, &outSize, &layout), kNoErr);
    EXPECT_EQ(outSize, 32u);
    EXPECT_EQ(layout.mChannelLayoutTag, 6553601u);
    EXPECT_EQ(layout.mChannelBitmap, 0u);
    // One description accounts for the size of 32: three 4-byte header fields make 12, and one
    // description with label, flags and three float coordinates makes 20.
    EXPECT_EQ(layout.mNumberChannelDescriptions, 1u);
    EXPECT_EQ(layout.mChannelDescriptions[0].mChannelLabel, 42u);
    EXPECT_EQ(layout.mChannelDescriptions[0].mChannelFlags, 0u);
    EXPECT_EQ(layout.mChannelDescriptions[0].mCoordinates[0], 0.0f);
    EXPECT_EQ(d.get(kDevice, Addr(FourCC("srnd"), I), 31, &outSize, &layout), kBadSize);

    // Starts as zeros so that both entries must really be written. The device has a single
    // channel, so left and right both name channel 1.
    UInt32 stereo[2] = {};
    ASSERT_EQ(d.get(kDevice, Addr(FourCC("dch2")), sizeof stereo, &outSize, stereo), kNoErr);
    EXPECT_EQ(stereo[0], 1u);
    EXPECT_EQ(stereo[1], 1u);
    EXPECT_EQ(d.get(kDevice, Addr(FourCC("dch2"), O), sizeof stereo, &outSize, stereo), kUnknownProperty);

    // Every custom property carries a CF object (velmora-halhost sends its
    // bytes across the socket by that type); a buffer for fewer entries gets
    // the first ones.
    AudioServerPlugInCustomPropertyInfo custom[3]{};
    ASSERT_EQ(d.get(kDevice, Addr(FourCC("cust")), sizeof custom, &outSize, custom), kNoErr);
    EXPECT_EQ(outSize, 36u);
    // The order is part of the contract, since a buffer with room for one entry receives the first
    // of these.
    const AudioObjectPropertySelector customSelectors[3] = {FourCC("vlpm"), FourCC("vlpt"), FourCC("vlst")};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(custom[i].mSelector, customSelectors[i]);
        EXPECT_EQ(custom[i].mPropertyDataType, FourCC("plst"));
        EXPECT_EQ(custom[i].mQualifierDataType, 0u);
    }
    AudioServerPlugInCustomPropertyInfo info{};
    // Room for one 12-byte entry out of 36 bytes succeeds with that entry. With 11 bytes no entry
    // fits, and the answer is kBadSize, not the empty success that 'ownd' gives.
    ASSERT_EQ(d.get(kDevice, Addr(FourCC("cust")), sizeof info, &outSize, &info), kNoErr);
    EXPECT_EQ(outSize, 12u);
    EXPECT_EQ(info.mSelector, FourCC("vlpm"));
    EXPECT_EQ(d.get(kDevice, Addr(FourCC("cust")), 11, &outSize, &info), kBadSize);

    // Properties that hold one continuous range, with different ends, in contrast to 'nsr#', where
    // each entry has equal ends.
    struct RangeRow {
        AudioObjectID object;
        AudioObjectPropertySelector selector;
        double min, max;
    } ranges[] = {{kDevice, FourCC("fsz#"), 64.0, 4096.0}, {kVolume, FourCC("lcdr"), -96.0, 0.0}};
    for (const RangeRow& row : ranges) {
        AudioValueRange r{};
        ASSERT_EQ(d.get(row.object, Addr(row.selector), sizeof r, &outSize, &r), kNoErr);
        EXPECT_EQ(outSize, 16u);
        EXPECT_EQ(r.mMinimum, row.min);
        EXPECT_EQ(r.mMaximum, row.max);
        EXPECT_EQ(d.get(row.object, Addr(row.selector), 15, &outSize, &r), kBadSize);
    }

    // Four bytes would hold half of a Float64. The value stays 0 after the refusal, and the full
    // read then gives the starting rate of 48000.
    Float64 rate = 0;
    EXPECT_EQ(d.get(kDevice, Addr(FourCC("nsrt")), 4, &outSize, &rate), kBadSize);
    EXPECT_EQ(rate, 0.0);
    EXPECT_EQ(d.rate(), 48000.0);
}

TEST_F(DriverPropertyTest, ListsWriteWholeEntriesThatFit) {
    struct Row {
        AudioObjectID object;
        AudioObjectPropertySelector selector;
        AudioObjectPropertyScope scope;
        UInt32 bufferSize;
        std::vector<UInt32> expected;
    } rows[] = {
        {kDevice, FourCC("ownd"), G, 12, {3, 4, 5}}, {kDevice, FourCC("ownd"), G, 64, {3, 4, 5}},
        {kDevice, FourCC("ownd"), I, 8, {3, 4}},     {kDevice, FourCC("ownd"), G, 11, {3, 4}},
        {kDevice, FourCC("ownd"), G, 3, {}},         {kDevice, FourCC("ownd"), O, 64, {}},
        {kDevice, FourCC("ctrl"), G, 8, {4, 5}},     {kDevice, FourCC("ctrl"), G, 4, {4}},
        {kDevice, FourCC("ctrl"), O, 64, {}},        {kDevice, FourCC("stm#"), O, 64, {}},
        {kPlugIn, FourCC("ownd"), G, 64, {2}},       {kPlugIn, FourCC("ownd"), G, 0, {}},
        {kPlugIn, FourCC("box#"), G, 64, {}},        {kPlugIn, FourCC("clk#"), G, 64, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("'" + Name(row.selector) + "' scope '" + Name(row.scope) + "' buffer " +
                     std::to_string(row.bufferSize));
        UInt32 buffer[16];
        std::memset(buffer, 0xEE, sizeof buffer);
        UInt32 outSize = 999;
        ASSERT_EQ(d.get(row.object, Addr(row.selector, row.scope), row.bufferSize, &outSize, buffer), kNoErr);
        ASSERT_EQ(outSize, row.expected.size() * 4);
        for (size_t i = 0; i < row.expected.size(); ++i) EXPECT_EQ(buffer[i], row.expected[i]);
        EXPECT_EQ(buffer[row.expected.size()], 0xEEEEEEEEu);
    }

    // Rate ranges, 16 bytes each.
    for (UInt32 entries = 0; entries <= 3; ++entries) {
        AudioValueRange ranges[4] = {};
        UInt32 outSize = 0;
        ASSERT_EQ(d.get(kDevice, Addr(FourCC("nsr#")), entries * 16 + 8, &outSize, ranges), kNoErr);
        ASSERT_EQ(outSize, entries * 16);
        const double rates[] = {16000, 44100, 48000};
        for (UInt32 i = 0; i < entries; ++i) {
            EXPECT_EQ(ranges[i].mMinimum, rates[i]);
            EXPECT_EQ(ranges[i].mMaximum, rates[i]);
        }
        EXPECT_EQ(ranges[entries].mMinimum, 0.0);
    }

    // Formats, 56 bytes each.
    for (AudioObjectPropertySelector s : {FourCC("sfma"), FourCC("pfta")}) {
        for (UInt32 entries = 0; entries <= 3; ++entries) {
            AudioStreamRangedDescription formats[4] = {};
            UInt32 outSize = 0;
            ASSERT_EQ(d.get(kStream, Addr(s), entries * 56 + 55, &outSize, formats), kNoErr);
            ASSERT_EQ(outSize, entries * 56);
            const double rates[] = {16000, 44100, 48000};
            for (UInt32 i = 0; i < entries; ++i) {
                EXPECT_EQ(formats[i].mFormat.mSampleRate, rates[i]);
                EXPECT_EQ(formats[i].mFormat.mFormatID, FourCC("lpcm"));
                EXPECT_EQ(formats[i].mFormat.mChannelsPerFrame, 1u);
                EXPECT_EQ(formats[i].mSampleRateRange.mMinimum, rates[i]);
                EXPECT_EQ(formats[i].mSampleRateRange.mMaximum, rates[i]);
            }
            EXPECT_EQ(formats[entries].mFormat.mFormatID, 0u);
        }
    }
}

// Looks up a device id from a string passed as the qualifier. A string that matches nothing is a
// valid question with the answer 0 and kNoErr; wrong sizes or a missing qualifier are errors and
// leave the result alone.
TEST_F(DriverPropertyTest, TranslatesOnlyTheDeviceUID) {
    // These three owners must outlive the loop, because the rows hold plain pointers taken from
    // them.
    velmora::cf::Owned<CFStringRef> uid(CFStringCreateWithCString("com.velmora.driver.device"));
    velmora::cf::Owned<CFStringRef> other(CFStringCreateWithCString("com.velmora.driver.model"));
    // The same 25 characters without the terminator, but in a data object: the type must be
    // checked before the content is compared.
    velmora::cf::Owned<CFDataRef> notAString(CFDataCreate("com.velmora.driver.device", 25));
    struct Row {
        const char* what;
        CFTypeRef qualifier;
        UInt32 qualifierSize;
        // Separates two kinds of null: with this set no qualifier is passed at all, which is an
        // error, while a null qualifier above means a valid pointer to a null string, which finds
        // no device.
        bool nullQualifier;
        UInt32 dataSize;
        OSStatus status;
        // 77 is the start value of the result, so those rows require that nothing was written.
        AudioObjectID device;
    } rows[] = {
        {"the UID", uid.get(), 8, false, 4, kNoErr, 2},
        {"another string", other.get(), 8, false, 4, kNoErr, 0},
        {"a null string", nullptr, 8, false, 4, kNoErr, 0},
        {"a CFData with the UID's bytes", notAString.get(), 8, false, 4, kNoErr, 0},
        {"qualifier size 4", uid.get(), 4, false, 4, kBadSize, 77},
        {"qualifier size 16", uid.get(), 16, false, 4, kBadSize, 77},
        {"no qualifier", uid.get(), 8, true, 4, kBadSize, 77},
        {"data size 3", uid.get(), 8, false, 3, kBadSize, 77},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Two slots, so that the row announcing a qualifier of 16 bytes still points at 16
        // readable bytes.
        CFTypeRef q[2] = {row.qualifier, nullptr};
        AudioObjectID device = 77;
        UInt32 outSize = 0;
        EXPECT_EQ(d.get(kPlugIn, Addr(FourCC("uidd")), row.dataSize, &outSize, &device, row.qualifierSize,
                        row.nullQualifier ? nullptr : q),
                  row.status);
        EXPECT_EQ(device, row.device);
        // outSize is checked only for successful rows; this test sets no rule for it on errors.
        if (row.status == kNoErr) {
            EXPECT_EQ(outSize, 4u);
        }
    }
}

TEST_F(DriverPropertyTest, BadObjectsAndNullPointers) {
    // A property that each real object has, so in the loop only the object id can be the reason
    // for an error.
    const AudioObjectPropertyAddress a = Addr(kAudioObjectPropertyClass);
    Boolean flag = 1;
    UInt32 size = 5;
    UInt32 data = 0;
    // The objects use ids 1 to 5, so this takes the values just outside that range and the largest
    // possible one.
    for (AudioObjectID bad : {AudioObjectID(0), AudioObjectID(6), AudioObjectID(0xFFFFFFFF)}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(d.has(bad, a));
        // Set again on each round because the call clears it; without this, later rounds would
        // pass even if the flag was not written.
        flag = 1;
        EXPECT_EQ(d.settable(bad, a, &flag), kBadObject);
        EXPECT_EQ(flag, 0);
        EXPECT_EQ(d.size(bad, a, &size), kBadObject);
        EXPECT_EQ(d.get(bad, a, 4, &size, &data), kBadObject);
        // Writing differs from the other calls: a bad object gives kUnsupported here, not
        // kBadObject.
        EXPECT_EQ(d.set(bad, a, 4, &data), kUnsupported);
    }
    // Goes to the driver's function table directly, since the helpers take an address value and
    // cannot pass a null one.
    auto& t = d.t();
    // This call returns a Boolean and has no status to report, so a null address simply reads as
    // absent.
    EXPECT_FALSE(t.HasProperty(d.ref(), kDevice, 0, nullptr));
    EXPECT_EQ(t.IsPropertySettable(d.ref(), kDevice, 0, nullptr, &flag), kIllegal);
    EXPECT_EQ(t.IsPropertySettable(d.ref(), kDevice, 0, &a, nullptr), kIllegal);
    EXPECT_EQ(t.GetPropertyDataSize(d.ref(), kDevice, 0, nullptr, 0, nullptr, &size), kIllegal);
    EXPECT_EQ(t.GetPropertyDataSize(d.ref(), kDevice, 0, &a, 0, nullptr, nullptr), kIllegal);
    EXPECT_EQ(t.GetPropertyData(d.ref(), kDevice, 0, nullptr, 0, nullptr, 4, &size, &data), kIllegal);
    EXPECT_EQ(t.GetPropertyData(d.ref(), kDevice, 0, &a, 0, nullptr, 4, nullptr, &data), kIllegal);
    EXPECT_EQ(t.GetPropertyData(d.ref(), kDevice, 0, &a, 0, nullptr, 4, &size, nullptr), kIllegal);
    EXPECT_EQ(t.SetPropertyData(d.ref(), kVolume, 0, nullptr, 0, nullptr, 4, &data), kIllegal);
    EXPECT_EQ(t.SetPropertyData(d.ref(), kVolume, 0, &a, 0, nullptr, 4, nullptr), kIllegal);
    // A null pointer also wins over a bad object: nothing is looked at first.
    EXPECT_EQ(t.GetPropertyDataSize(d.ref(), 99, 0, nullptr, 0, nullptr, &size), kIllegal);
}

TEST_F(DriverPropertyTest, WritesOutsideTheSettablePropertiesAreRefused) {
    const UInt32 v = 1;
    const Float64 rate = 16000;
    struct Row {
        AudioObjectID object;
        AudioObjectPropertySelector selector;
        OSStatus status;
    } rows[] = {
        {kPlugIn, FourCC("clas"), kUnsupported}, {kPlugIn, FourCC("nsrt"), kUnsupported},
        {kPlugIn, FourCC("vlpm"), kUnsupported}, {kDevice, FourCC("lnam"), kUnsupported},
        {kDevice, FourCC("goin"), kUnsupported}, {kDevice, FourCC("zzzz"), kUnsupported},
        {kStream, FourCC("nsrt"), kUnsupported}, {kStream, FourCC("sact"), kUnsupported},
        {kVolume, FourCC("bcvl"), kUnsupported}, {kVolume, FourCC("lcsd"), kUnsupported},
        {kMute, FourCC("lcdv"), kUnsupported},   {kDevice, FourCC("vlst"), kUnsupported},
        {kPlugIn, FourCC("vlpt"), kUnsupported},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("object " + std::to_string(row.object) + " '" + Name(row.selector) + "'");
        const bool isRate = row.selector == FourCC("nsrt");
        EXPECT_EQ(d.set(row.object, Addr(row.selector), isRate ? 8 : 4, isRate ? (const void*)&rate : (const void*)&v),
                  row.status);
    }
    EXPECT_EQ(d.rate(), 48000.0);
    EXPECT_TRUE(host.notifications().empty());
}

// Scalar and decibels are two views of one value, joined by a straight line: decibels = 96 *
// scalar - 96, so 0.5 gives -48 and -20 gives 76 / 96. Inputs outside the range, infinities
// included, are clamped to its ends. The gain is 10 to the power decibels / 20, so -20 gives 0.1,
// except that the bottom of the range is full silence.
TEST_F(DriverPropertyTest, VolumeWritesStoreDecibelsAndGain) {
    struct Row {
        AudioObjectPropertySelector selector;
        float value;
        float decibels;
        float scalar;
        float gain;
    } rows[] = {
        {FourCC("lcsv"), 0.5f, -48.0f, 0.5f, std::pow(10.0f, -48.0f / 20.0f)},
        {FourCC("lcsv"), 1.0f, 0.0f, 1.0f, 1.0f},
        {FourCC("lcsv"), 3.0f, 0.0f, 1.0f, 1.0f},
        {FourCC("lcsv"), 0.0f, -96.0f, 0.0f, 0.0f},
        {FourCC("lcsv"), -1.0f, -96.0f, 0.0f, 0.0f},
        {FourCC("lcdv"), 6.0f, 0.0f, 1.0f, 1.0f},
        {FourCC("lcdv"), -120.0f, -96.0f, 0.0f, 0.0f},
        {FourCC("lcdv"), -96.0f, -96.0f, 0.0f, 0.0f},
        {FourCC("lcdv"), -20.0f, -20.0f, 76.0f / 96.0f, 0.1f},
        {FourCC("lcdv"), -std::numeric_limits<float>::infinity(), -96.0f, 0.0f, 0.0f},
        {FourCC("lcdv"), std::numeric_limits<float>::infinity(), 0.0f, 1.0f, 1.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("'" + Name(row.selector) + "' = " + std::to_string(row.value));
        // Initialises again before each row, then clears the record, so that the check below sees
        // the notifications of this row's write alone.
        ASSERT_EQ(d.t().Initialize(d.ref(), host.ref()), kNoErr);
        host.clear();
        ASSERT_EQ(d.setValue(kVolume, row.selector, row.value), kNoErr);
        EXPECT_FLOAT_EQ(d.value<Float32>(kVolume, FourCC("lcdv")), row.decibels);
        EXPECT_FLOAT_EQ(d.value<Float32>(kVolume, FourCC("lcsv")), row.scalar);
        // Writing either selector sends one notification that names both, in this order. It is
        // sent even when the stored value stays the same, as in the 3.0 row, which clamps to the 0
        // dB already set.
        EXPECT_EQ(host.notifications(), (std::vector<Notification>{{kVolume, {FourCC("lcsv"), FourCC("lcdv")}}}));

        // The gain shows in the samples: at 16000 Hz a pushed 1.0 comes out
        // as the gain itself.
        const Float64 rate16k = 16000;
        ASSERT_EQ(d.set(kDevice, Addr(FourCC("nsrt")), 8, &rate16k), kNoErr);  // performed by the host below
        // A rate change takes two steps: the write asks for it, and this call carries it out, with
        // the new rate passed as the action number. At 16000 pushed samples and frames read match
        // one to one, so no rate conversion blurs the gain.
        ASSERT_EQ(d.t().PerformDeviceConfigurationChange(d.ref(), kDevice, 16000, nullptr), kNoErr);
        ASSERT_EQ(d.push({1.0f, 1.0f}), kNoErr);
        auto out = d.read(2);
        // The tolerance is tight enough to tell silence from the formula at -96 dB, which would
        // give about 0.000016.
        EXPECT_NEAR(out[0], row.gain, 1e-6);
        EXPECT_NEAR(out[1], row.gain, 1e-6);
    }
}

// Covers writes to settable controls that fail because of the value or the length, and then
// confirms that neither the stored values nor the host's record changed.
TEST_F(DriverPropertyTest, RejectedVolumeAndMuteWritesChangeNothing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float half = 0.5f;
    // NaN has no place in the range and cannot be clamped to an end, so it is refused, unlike the
    // infinities in the volume test.
    EXPECT_EQ(d.set(kVolume, Addr(FourCC("lcdv")), 4, &nan), kIllegal);
    EXPECT_EQ(d.set(kVolume, Addr(FourCC("lcsv")), 4, &nan), kIllegal);
    EXPECT_EQ(d.set(kVolume, Addr(FourCC("lcsv")), 3, &half), kBadSize);
    // The size is checked before the property.
    EXPECT_EQ(d.set(kVolume, Addr(FourCC("zzzz")), 2, &half), kBadSize);
    const UInt32 on = 1;
    EXPECT_EQ(d.set(kMute, Addr(FourCC("bcvl")), 3, &on), kBadSize);
    // 0 dB and 0 are the values from Initialize, so this also shows that no failed write stored
    // something before it returned.
    EXPECT_EQ(d.value<Float32>(kVolume, FourCC("lcdv")), 0.0f);
    EXPECT_EQ(d.value<UInt32>(kMute, FourCC("bcvl")), 0u);
    EXPECT_TRUE(host.notifications().empty());
}

TEST_F(DriverPropertyTest, VolumeConversionsWorkInPlace) {
    struct Row {
        AudioObjectPropertySelector selector;
        float in;
        float out;
    } rows[] = {
        {FourCC("lcsd"), 0.5f, -48.0f}, {FourCC("lcsd"), 0.0f, -96.0f},  {FourCC("lcsd"), -2.0f, -96.0f},
        {FourCC("lcsd"), 1.0f, 0.0f},   {FourCC("lcsd"), 9.0f, 0.0f},    {FourCC("lcds"), -48.0f, 0.5f},
        {FourCC("lcds"), -96.0f, 0.0f}, {FourCC("lcds"), -200.0f, 0.0f}, {FourCC("lcds"), 0.0f, 1.0f},
        {FourCC("lcds"), 12.0f, 1.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("'" + Name(row.selector) + "' " + std::to_string(row.in));
        float v = row.in;
        UInt32 outSize = 0;
        ASSERT_EQ(d.get(kVolume, Addr(row.selector), 4, &outSize, &v), kNoErr);
        EXPECT_EQ(outSize, 4u);
        EXPECT_FLOAT_EQ(v, row.out);
        v = row.in;
        EXPECT_EQ(d.get(kVolume, Addr(row.selector), 3, &outSize, &v), kBadSize);
        EXPECT_EQ(v, row.in);
    }
    // Conversions never touch the control's value.
    EXPECT_EQ(d.value<Float32>(kVolume, FourCC("lcdv")), 0.0f);
}

// Muting changes what is heard, not how fast queued samples are used up, so after unmuting the
// sound goes on from the current position and not from old samples.
TEST_F(DriverPropertyTest, MuteStoresABooleanAndSilencesWhileTheRingDrains) {
    // A nonzero value counts as on and is stored as 1, so 7 reads back as 1.
    ASSERT_EQ(d.setValue<UInt32>(kMute, FourCC("bcvl"), 7), kNoErr);
    EXPECT_EQ(d.value<UInt32>(kMute, FourCC("bcvl")), 1u);
    EXPECT_EQ(host.notifications(), (std::vector<Notification>{{kMute, {FourCC("bcvl")}}}));

    ASSERT_EQ(d.push(std::vector<float>(300, 0.75f)), kNoErr);
    auto out = d.read(300);  // 48000 Hz: one pushed sample per three frames
    // Fatal on failure, so a broken mute reports one bad sample instead of 300.
    for (float s : out) ASSERT_EQ(s, 0.0f);
    // 300 frames at one sample per three frames use 100 of the 300 pushed samples, which leaves
    // 200. The margin of one allows for the position falling between two samples.
    EXPECT_NEAR(double(d.queued()), 200.0, 1.0);

    ASSERT_EQ(d.setValue<UInt32>(kMute, FourCC("bcvl"), 0), kNoErr);
    EXPECT_EQ(d.value<UInt32>(kMute, FourCC("bcvl")), 0u);
    // Three frames cover one more pushed sample. The first is already at full level, so unmuting
    // acts at once, without a fade, on samples that were queued while the mute was on.
    out = d.read(3);
    EXPECT_FLOAT_EQ(out[0], 0.75f);
}

}  // namespace
