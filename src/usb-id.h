#pragma once
// Who is behind a serial port or a drive, as USB tells it: the I/O board is
// the RP2040's own USB device (vendor 0x2E8A), known by its serial number
// wherever the system puts its port, and found again on the same USB port
// after a restart.
#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint16_t USB_VENDOR_RASPBERRY_PI = 0x2E8A;
// The RP2040's boot ROM, the board in BOOTSEL with its RPI-RP2 drive.
inline constexpr uint16_t USB_PRODUCT_RP2040_BOOTSEL = 0x0003;

struct usb_identity_t {
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  std::string serial;       // empty when the device reports none
  std::string manufacturer; // empty when not known
  std::string product;      // empty when not known
  // The USB port the device sits on, from the root hub down: "1-2.3" on
  // Linux (bus 1, hub port 2, its port 3), the hub and port location on
  // Windows ("Port_#0003.Hub_#0002"). Empty when not known.
  std::string location;
};

// One I/O board present now: on its serial port, or in BOOTSEL on its drive.
struct board_t {
  std::string port;  // the serial port (empty in BOOTSEL)
  std::string drive; // the RPI-RP2 drive (only in BOOTSEL)
  usb_identity_t id;
};

// A four-digit hexadecimal USB id as sysfs writes it ("2e8a\n"); blanks and a
// line end around it are allowed, nothing else.
bool usb_parse_hex16(const char *text, uint16_t *out);

// A Windows device instance ID of a USB device or of one interface of it:
// "USB\VID_2E8A&PID_000A\E6616407E3496E28", or
// "USB\VID_2E8A&PID_000A&MI_00\7&2A3B&0&0000" for an interface of a
// composite device, whose last part is made up by Windows (the serial
// number is then its parent device's). Letter case does not matter. Fills
// the ids, and the serial for a device; `is_interface` tells which it was.
// False for anything that is not a USB instance ID.
bool usb_parse_instance_id(const char *instance_id, usb_identity_t *out, bool *is_interface);

// An I/O board running its firmware: the RP2040's vendor id, not its boot ROM.
bool usb_is_io_board(const usb_identity_t &id);

// USB serial numbers compared as a technician types them: letter case aside.
bool usb_serial_equal(const std::string &a, const std::string &b);

// How --port names the board's port.
enum port_choice_t {
  PORT_CHOICE_NAME = 0,   // a port name or path, taken as it is
  PORT_CHOICE_AUTO = 1,   // "auto": the one I/O board connected
  PORT_CHOICE_SERIAL = 2, // "serial:SERIAL": the I/O board with that USB serial number
};
// The kind of choice, and for PORT_CHOICE_SERIAL the serial number asked for.
port_choice_t port_choice_parse(const char *arg, std::string *serial);

// Every I/O board present now: those on serial ports in the port list's
// order, then those in BOOTSEL. Operating-system half: usb-id-linux.cpp,
// usb-id-win32.cpp. Reads sysfs or the device database; does not wait.
std::vector<board_t> boards_find();

// The USB identity of the device behind a serial port. False when the port
// is not a USB device or its identity cannot be read.
bool port_usb_identity(const char *port, usb_identity_t *out);

// Linux only: the same over another sysfs root (/sys) and device folder
// (/dev), for tests.
std::vector<board_t> boards_find_in(const char *sys_root, const char *dev_root, const char *mountinfo_path,
                                    const char *by_label_dir);
bool port_usb_identity_in(const char *port, const char *sys_root, usb_identity_t *out);
// Linux only: the identity of a USB device's sysfs folder (".../usb1/1-2").
bool usb_identity_of_device_dir(const std::string &dir, usb_identity_t *out);
