/*
 * Checks the project's CoreFoundation calls for data, strings and UUIDs: reference counts,
 * equality, and which input is refused with null.
 */
#include "velmora/hal/CoreFoundation.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(CoreFoundation, DataCopiesBytesAndCountsReferences) {
    const float samples[3] = {0.5f, -1.0f, 0.25f};
    CFDataRef data = CFDataCreate(samples, sizeof samples);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(CFDataGetLength(data), CFIndex(sizeof samples));
    EXPECT_EQ(std::memcmp(CFDataGetBytePtr(data), samples, sizeof samples), 0);
    EXPECT_TRUE(CFIsObjectOfType(data, CFDataGetTypeID()));
    EXPECT_FALSE(CFIsObjectOfType(data, CFStringGetTypeID()));
    // Creation leaves one reference and this adds a second, so the two releases below balance
    // both.
    CFRetain(data);
    EXPECT_EQ(CFGetRetainCount(data), 2);
    CFRelease(data);
    CFRelease(data);

    // Zero bytes from a null pointer is valid and still yields a non-null byte pointer; a null
    // pointer with length 4, or a negative length, creates nothing.
    CFDataRef empty = CFDataCreate(nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(CFDataGetLength(empty), 0);
    EXPECT_NE(CFDataGetBytePtr(empty), nullptr);
    CFRelease(empty);
    EXPECT_EQ(CFDataCreate(nullptr, 4), nullptr);
    EXPECT_EQ(CFDataCreate(samples, -1), nullptr);
    CFRelease(nullptr);
}

TEST(CoreFoundation, EqualityByTypeAndContent) {
    velmora::cf::Owned a(CFStringCreateWithCString("com.velmora.driver.device"));
    // The length 25 stops before the "!", so b equals a, and its C string must end there too.
    velmora::cf::Owned b(CFStringCreateWithUTF8("com.velmora.driver.device!", 25));
    velmora::cf::Owned c(CFStringCreateWithCString("com.velmora.driver.devicf"));
    // Same 25 bytes as a, but equality also requires the same type.
    velmora::cf::Owned d(CFDataCreate("com.velmora.driver.device", 25));
    EXPECT_TRUE(CFEqual(a.get(), b.get()));
    EXPECT_FALSE(CFEqual(a.get(), c.get()));
    EXPECT_FALSE(CFEqual(a.get(), d.get()));
    EXPECT_FALSE(CFEqual(a.get(), nullptr));
    EXPECT_STREQ(CFStringGetCStringPtr(b.get()), "com.velmora.driver.device");
}

TEST(CoreFoundation, UUIDParsing) {
    velmora::cf::Owned u(CFUUIDCreateFromString("443ABAB8-E7B3-491A-B985-BEB9187030DB"));
    ASSERT_TRUE(u);
    CFUUIDBytes bytes = CFUUIDGetUUIDBytes(u.get());
    EXPECT_EQ(bytes.byte[0], 0x44);
    EXPECT_EQ(bytes.byte[15], 0xDB);
    velmora::cf::Owned same(CFUUIDCreateFromUUIDBytes(bytes));
    EXPECT_TRUE(CFEqual(u.get(), same.get()));
    // In order: empty, no hyphens, a non-hex last digit, one character too many, and "+" for the
    // second hyphen.
    for (const char* bad : {"", "443ABAB8E7B3491AB985BEB9187030DB", "443ABAB8-E7B3-491A-B985-BEB9187030DG",
                            "443ABAB8-E7B3-491A-B985-BEB9187030DB0", "443ABAB8-E7B3+491A-B985-BEB9187030DB"}) {
        EXPECT_EQ(CFUUIDCreateFromString(bad), nullptr) << bad;
    }
}
