// Bounds-checked little-endian reads over bytes that came from a device or
// a file and are trusted for nothing.
#ifndef TAMBER_LIBUSB_BYTE_VIEW_H
#define TAMBER_LIBUSB_BYTE_VIEW_H

#include <cstddef>
#include <cstdint>

namespace tamber::usb {

struct ByteView {
    const uint8_t* data = nullptr;
    size_t size = 0;

    bool has(size_t offset, size_t count) const {
        return data != nullptr && offset <= size && count <= size - offset;
    }
    uint8_t u8(size_t offset) const { return data[offset]; }
    uint16_t u16(size_t offset) const { return static_cast<uint16_t>(data[offset] | data[offset + 1] << 8); }
    uint32_t u32(size_t offset) const {
        return static_cast<uint32_t>(u16(offset)) | uint32_t{u16(offset + 2)} << 16;
    }
    // The part from `offset` on, at most `count` bytes; empty past the end.
    ByteView sub(size_t offset, size_t count) const {
        if (!has(offset, 0)) return {};
        const size_t left = size - offset;
        return {data + offset, count < left ? count : left};
    }
};

}  // namespace tamber::usb

#endif  // TAMBER_LIBUSB_BYTE_VIEW_H
