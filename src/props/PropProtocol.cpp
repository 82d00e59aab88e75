// The host side of the bootloader protocol: one 65-byte output report per command,
// one input report of at most 64 bytes read right after a status or info request.

#include "props/Prop.h"

namespace
{
    juce::MemoryOutputStream& command (juce::MemoryOutputStream& out, PropCommand::Value c)
    {
        out.writeInt ((int) c);     // JUCE streams write little-endian
        return out;
    }

    /** The reply's bytes from offset on, up to the first zero byte, at most width of them,
        as 7-bit text; any other byte makes the whole text "unknown". */
    juce::String textField (const juce::uint8* bytes, size_t size, size_t offset, size_t width)
    {
        if (offset >= size)
            return {};

        const auto end = std::min (offset + width, size);
        size_t length = 0;

        while (offset + length < end && bytes[offset + length] != 0)
        {
            if (bytes[offset + length] > 127)
                return "unknown";
            ++length;
        }

        return juce::String (reinterpret_cast<const char*> (bytes + offset), length);
    }
}

void Prop::sendPacket (const juce::MemoryOutputStream& payload)
{
    if (device == nullptr)
        return;

    juce::uint8 report[reportSize] = {};
    std::memcpy (report + 1, payload.getData(), std::min<size_t> (reportSize - 1, payload.getDataSize()));

    // hidapi bounds the write itself; its result is not examined: the next read
    // shows whether the device answers.
    hid_write (device, report, reportSize);
}

std::optional<juce::MemoryBlock> Prop::readReply()
{
    if (device == nullptr)
        return std::nullopt;

    juce::uint8 buffer[reportSize - 1];
    const int n = hid_read_timeout (device, buffer, sizeof (buffer), readTimeoutMs);

    if (n <= 0)
        return std::nullopt;

    return juce::MemoryBlock (buffer, (size_t) n);
}

void Prop::discardLateReplies()
{
    // A reply that came after its read gave up would otherwise answer this request.
    juce::uint8 buffer[reportSize - 1];

    for (int i = 0; i < 16 && device != nullptr; ++i)
        if (hid_read_timeout (device, buffer, sizeof (buffer), 0) <= 0)
            break;
}

bool Prop::updateStatus()
{
    discardLateReplies();

    juce::MemoryOutputStream payload;
    command (payload, PropCommand::getStatus);
    sendPacket (payload);

    if (auto reply = readReply())
    {
        applyStatusReply (*reply);
        return true;
    }

    if (isUploading)
    {
        // Counts every missing reply of the upload, in a row or not.
        if (++noReplyCount >= maxMissingReplies)
            state = PropDeviceState::uploadError;
    }

    return false;
}

void Prop::applyStatusReply (const juce::MemoryBlock& reply)
{
    const auto* bytes = static_cast<const juce::uint8*> (reply.getData());
    const auto size = reply.getSize();

    position = size >= 8 ? (int) juce::ByteOrder::littleEndianInt (bytes + 4) : 0;
    state = size >= 9 ? (int) (juce::int8) bytes[8] : 0;

    size_t length = 0;
    while (9 + length < size && bytes[9 + length] != 0)
        ++length;

    statusText = length > 0 ? juce::String::fromUTF8 (reinterpret_cast<const char*> (bytes + 9), (int) length)
                            : juce::String();
}

void Prop::requestInfo (int which)
{
    discardLateReplies();

    juce::MemoryOutputStream payload;
    command (payload, PropCommand::getInfo).writeInt (which);
    sendPacket (payload);

    if (auto reply = readReply())
        applyInfoReply (which, *reply);
}

void Prop::applyInfoReply (int which, const juce::MemoryBlock& reply)
{
    const auto* bytes = static_cast<const juce::uint8*> (reply.getData());
    const auto size = reply.getSize();

    // A number whose bytes the reply does not hold in full reads as 0.
    auto u16 = [&] (size_t at) { return at + 2 <= size ? juce::ByteOrder::littleEndianShort (bytes + at) : (juce::uint16) 0; };
    auto i32 = [&] (size_t at) { return at + 4 <= size ? (juce::int32) juce::ByteOrder::littleEndianInt (bytes + at) : 0; };
    const bool flag = size > 1 && bytes[1] == 1;

    if (which == 1)
    {
        info1Flag = flag;
        infoWord1 = u16 (4);
        infoWord2 = u16 (6);
        hwRev = u16 (8);
        info1Text = textField (bytes, size, 16, 8);
    }
    else if (which == 2)
    {
        info2Flag = flag;
        firmwareVersionCode = u16 (10);
        const auto buildTime = i32 (12);
        info2Text = textField (bytes, size, 24, 20);

        firmwareVersion = juce::String (firmwareVersionCode >> 8) + "." + juce::String (firmwareVersionCode & 0xff);
        firmwareDate = juce::Time ((juce::int64) buildTime * 1000).toString (true, false);
    }
}

void Prop::sendEnterUploadMode()
{
    juce::MemoryOutputStream payload;
    command (payload, PropCommand::enterUploadMode);
    sendPacket (payload);
}

void Prop::sendBeginUpload (int size)
{
    juce::MemoryOutputStream payload;
    command (payload, PropCommand::beginUpload).writeInt (size);
    payload.writeInt (0);
    payload.writeShort ((short) infoWord1);
    payload.writeShort ((short) infoWord2);
    payload.writeShort ((short) hwRev);
    sendPacket (payload);
}

void Prop::sendDataChunk (const juce::uint8* chunk)
{
    juce::MemoryOutputStream payload;
    command (payload, PropCommand::sendData).write (chunk, chunkSize);
    sendPacket (payload);
}

void Prop::sendRestart (int mode)
{
    juce::MemoryOutputStream payload;
    command (payload, PropCommand::restart).writeInt (mode);
    sendPacket (payload);
}
