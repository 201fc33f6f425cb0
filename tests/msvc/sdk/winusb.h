/* winusb.h's one type that tamber.h uses, for the MSVC-mode check (see
 * windows.h beside it). */
#ifndef TAMBER_MSVC_CHECK_WINUSB_H
#define TAMBER_MSVC_CHECK_WINUSB_H

typedef void* WINUSB_INTERFACE_HANDLE;

#endif
