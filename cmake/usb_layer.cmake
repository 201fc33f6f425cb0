# Which USB layer the library is built on (TAMBER_USB). A layer is offered
# here only once its sources exist under api/usb/<layer>/; adding a layer
# means adding it to tamber_usb_layers, and, where it suits a host better,
# making it that host's default below.
set(tamber_usb_layers emulated winusb libusb)

if(WIN32)
  set(tamber_default_usb winusb)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(tamber_default_usb libusb)
else()
  set(tamber_default_usb emulated)
endif()

list(JOIN tamber_usb_layers " | " tamber_usb_choices)
set(TAMBER_USB ${tamber_default_usb} CACHE STRING "USB layer: ${tamber_usb_choices}")
set_property(CACHE TAMBER_USB PROPERTY STRINGS ${tamber_usb_layers})

if(NOT TAMBER_USB IN_LIST tamber_usb_layers)
  message(FATAL_ERROR "TAMBER_USB=${TAMBER_USB}: this build offers ${tamber_usb_choices}")
endif()
# Caught here rather than at the first #include <windows.h>.
if(TAMBER_USB STREQUAL "winusb" AND NOT WIN32)
  message(FATAL_ERROR "TAMBER_USB=winusb needs a Windows target (WinUSB and SetupAPI): build it on "
                      "Windows, or cross-build with -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake. "
                      "On ${CMAKE_SYSTEM_NAME} use -DTAMBER_USB=emulated or libusb.")
endif()

option(TAMBER_USB_TESTBED "libusb or winusb layer: its tests against adapters on a testbed" OFF)
if(TAMBER_USB_TESTBED AND NOT TAMBER_USB MATCHES "^(libusb|winusb)$")
  message(FATAL_ERROR "TAMBER_USB_TESTBED=ON goes with TAMBER_USB=libusb or winusb")
endif()
