// SPDX-License-Identifier: Apache-2.0
// Byte layout of the floppy image that the host and a program in the guest share:
// two text areas, one per direction, and one control byte per area. Plain C, so a
// guest program (or a test standing in for one) can include it without the class.
#ifndef VELMARA_FLOPPYIO_FLOPPYIO_LAYOUT_H_
#define VELMARA_FLOPPYIO_FLOPPYIO_LAYOUT_H_

enum {
    // The whole image file, 0x7000 bytes.
    FLOPPY_IMAGE_SIZE = 28672,
    // Each area: a text, a zero byte after it, zero padding to the area's end.
    FLOPPY_AREA_SIZE = 14335,
    // The longest text an area holds; the last byte always stays zero.
    FLOPPY_MAX_TEXT = FLOPPY_AREA_SIZE - 1,
    FLOPPY_HOST_TO_GUEST_OFFSET = 0,
    FLOPPY_GUEST_TO_HOST_OFFSET = FLOPPY_AREA_SIZE,
    // Control bytes: FLOPPY_CTRL_WAITING while the area holds a text the other
    // side has not read yet, FLOPPY_CTRL_EMPTY once it has been read (or none).
    FLOPPY_HOST_TO_GUEST_CTRL = FLOPPY_IMAGE_SIZE - 2,
    FLOPPY_GUEST_TO_HOST_CTRL = FLOPPY_IMAGE_SIZE - 1,
    FLOPPY_CTRL_EMPTY = 0,
    FLOPPY_CTRL_WAITING = 1,
};

#ifdef __cplusplus
static_assert(FLOPPY_GUEST_TO_HOST_OFFSET + FLOPPY_AREA_SIZE == FLOPPY_HOST_TO_GUEST_CTRL,
              "the guest-to-host area ends where the control bytes begin");
static_assert(FLOPPY_HOST_TO_GUEST_CTRL == 0x6FFE && FLOPPY_GUEST_TO_HOST_CTRL == 0x6FFF,
              "control bytes are the image's last two bytes");
#endif

#endif  // VELMARA_FLOPPYIO_FLOPPYIO_LAYOUT_H_
