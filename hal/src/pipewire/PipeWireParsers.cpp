/*
 * Turns the text and pods that PipeWire attaches to nodes and metadata into plain numbers and
 * strings, and picks a node's capture format from them. Input that is missing or does not parse
 * gives 0, an empty string or false instead of an error. NodeInfo relies on that: a 0 in one of
 * its fields means unknown, and the capture functions then move on to the next source.
 */
#include "PipeWireParsers.h"

#include "PipeWireInternal.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace velmora::hal::pwimpl {

namespace {

// For a choice, the first value is its default, so that is the one read. A missing property,
// another pod type and a value of zero or less all give 0.
UInt32 podDefaultInt(const spa_pod_prop* prop) {
    if (!prop) return 0;
    uint32_t count = 0, choice = 0;
    const spa_pod* value = spa_pod_get_values(&prop->value, &count, &choice);
    int32_t v = 0;
    if (!value || count < 1 || spa_pod_get_int(value, &v) < 0 || v <= 0) return 0;
    return UInt32(v);
}

}  // namespace

bool isAudioDeviceClass(const char* mediaClass) {
    // A virtual source (the Velmora source, a user's loopback) is a
    // microphone to recorders and the session manager alike.
    return mediaClass &&
           (std::strcmp(mediaClass, "Audio/Sink") == 0 || std::strcmp(mediaClass, "Audio/Source") == 0 ||
            std::strcmp(mediaClass, kVirtualSourceClass) == 0 || std::strcmp(mediaClass, "Audio/Duplex") == 0);
}

UInt32 parsePositiveInt(const char* text) {
    if (!text) return 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    // No digits at all leave end at the start of the text. A number too large for long comes back
    // as LONG_MAX, which the upper bound rejects.
    if (end == text || v <= 0 || v > 1'000'000) return 0;
    return UInt32(v);
}

UInt32 countPositions(const char* text) {
    if (!text) return 0;
    UInt32 n = 0;
    bool inWord = false;
    for (const char* p = text; *p; ++p) {
        bool wordChar = std::isalnum(static_cast<unsigned char>(*p)) || *p == '_';
        // Counts only the step into a word, so brackets, commas and repeated spaces add nothing:
        // "[ FL FR ]" steps into a word twice and gives 2.
        if (wordChar && !inWord) ++n;
        inWord = wordChar;
    }
    return n;
}

std::string jsonName(const char* value) {
    if (!value) return {};
    spa_json it[2];
    spa_json_init(&it[0], value, std::strlen(value));
    if (spa_json_enter_object(&it[0], &it[1]) <= 0) return {};
    char key[64];
    // A decoded string is never longer than its JSON text, so a buffer of the whole value's length
    // plus the terminator has room for any name in it.
    std::vector<char> buf(std::strlen(value) + 1);
    while (spa_json_get_string(&it[1], key, sizeof key) > 0) {
        if (std::strcmp(key, "name") == 0) {
            if (spa_json_get_string(&it[1], buf.data(), int(buf.size())) > 0) return buf.data();
            return {};
        }
        // Steps over the value of another key, so that the next read starts at a key again.
        const char* v = nullptr;
        if (spa_json_next(&it[1], &v) <= 0) break;
    }
    return {};
}

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += char(c);
                }
        }
    }
    return out + "\"";
}

// Writes the outputs only when it returns true, and even then either may be 0 when the format
// leaves that property out.
bool parseAudioFormat(const spa_pod* param, UInt32* rate, UInt32* channels) {
    if (!param || !spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Format)) return false;
    uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0) return false;
    if (mediaType != SPA_MEDIA_TYPE_audio || mediaSubtype != SPA_MEDIA_SUBTYPE_raw) return false;
    *rate = podDefaultInt(spa_pod_find_prop(param, nullptr, SPA_FORMAT_AUDIO_rate));
    *channels = podDefaultInt(spa_pod_find_prop(param, nullptr, SPA_FORMAT_AUDIO_channels));
    return true;
}

UInt32 NodeInfo::captureRate() const {
    if (propRate) return propRate;
    if (formatRate) return formatRate;
    if (enumRate) return enumRate;
    if (nodeRate) return nodeRate;
    return kGraphDefaultRate;
}

UInt32 NodeInfo::captureChannels() const {
    if (propChannels) return propChannels;
    if (formatChannels) return formatChannels;
    if (enumChannels) return enumChannels;
    if (positionChannels) return positionChannels;
    // Nothing is known about the channels here: a plug-in source is taken as mono, other nodes as
    // stereo.
    return plugIn ? 1 : 2;
}

}  // namespace velmora::hal::pwimpl
