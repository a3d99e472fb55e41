// Telling the I/O board by its USB identity: Windows instance IDs, and which
// board --port auto and --port serial:SERIAL stand for.
#include "boards.h"
#include "usb-id.h"

#include <gtest/gtest.h>

namespace {

// One row of the instance-ID table: when ok is false the parse must fail, and the remaining fields
// are never compared.
struct InstanceCase {
  const char *id;
  bool ok;
  uint16_t vid, pid;
  const char *serial;
  bool is_interface;
};

TEST(UsbId, ReadsWindowsInstanceIds) {
  const InstanceCase cases[] = {
      {"USB\\VID_2E8A&PID_000A\\E6616407E3496E28", true, 0x2E8A, 0x000A, "E6616407E3496E28", false},
      {"usb\\vid_2e8a&pid_000a\\e66164", true, 0x2E8A, 0x000A, "e66164", false},
      {"USB\\VID_2E8A&PID_000A&MI_00\\7&2A3B&0&0000", true, 0x2E8A, 0x000A, "", true},
      // Windows' own made-up name of a device that reports no serial number.
      {"USB\\VID_0403&PID_6001\\6&1A2B3C&0&2", true, 0x0403, 0x6001, "", false},
      {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", false, 0, 0, "", false},
      {"USB\\VID_2E8A&PID_00\\X", false, 0, 0, "", false},
      {"USB\\VID_2E8A&PID_000A", false, 0, 0, "", false},
      {"USB\\VID_2E8A&PID_000A\\A\\B", false, 0, 0, "", false},
  };
  // Each ID is parsed on its own, and every message carries the ID so a failing row can be found.
  for (const InstanceCase &c : cases) {
    usb_identity_t id;
    bool is_interface = false;
    // A wrong accept or reject stops the test here, before any field of a half-parsed identity is
    // read.
    ASSERT_EQ(usb_parse_instance_id(c.id, &id, &is_interface), c.ok) << c.id;
    if (!c.ok)
      continue;
    EXPECT_EQ(id.vendor_id, c.vid) << c.id;
    EXPECT_EQ(id.product_id, c.pid) << c.id;
    EXPECT_EQ(id.serial, c.serial) << c.id;
    EXPECT_EQ(is_interface, c.is_interface) << c.id;
  }
}

// Builds a serial-port board with the Raspberry Pi vendor and the given serial, leaving the other
// fields at board_t's defaults.
board_t board(const char *port, const char *serial) {
  board_t b;
  b.port = port;
  b.id.vendor_id = USB_VENDOR_RASPBERRY_PI;
  b.id.serial = serial;
  return b;
}

// One call of port_choose: a null port means the argument must be refused, and err is the exact
// text expected on stderr, empty when the choice is silent.
struct ChoiceCase {
  const char *name;
  const char *arg;
  std::vector<board_t> boards;
  const char *port; // null: refused
  const char *err;
};

TEST(PortChoice, AutoAndSerialStandForExactlyOneBoard) {
  const board_t a = board("/dev/ttyACM0", "E661AA"), b = board("/dev/ttyACM1", "E661BB");
  // With only a drive set, this board is listed as in BOOTSEL and is never chosen; the "auto, one
  // board beside one in BOOTSEL" case picks b.
  board_t bootsel;
  bootsel.drive = "/media/t/RPI-RP2";
  // The ports present, as NUL-ended names; the literal's own terminator adds a second NUL that
  // closes the list, so it names only /dev/ttyS0 in the "Ports present" line.
  const char ports[] = "/dev/ttyS0\0";
  const ChoiceCase cases[] = {
      {"a port name is taken as it is", "COM3", {}, "COM3", ""},
      {"auto, one board", "auto", {a}, "/dev/ttyACM0", ""},
      {"auto, one board beside one in BOOTSEL", "auto", {bootsel, b}, "/dev/ttyACM1", ""},
      {"serial, letter case aside", "serial:e661bb", {a, b}, "/dev/ttyACM1", ""},
      {"auto, none",
       "auto",
       {bootsel},
       nullptr,
       "ERROR: --port auto: no I/O board is connected\n  Ports present: /dev/ttyS0.\n"
       "  In BOOTSEL: RPI-RP2 drive /media/t/RPI-RP2.\n"},
      {"auto, several",
       "auto",
       {a, b},
       nullptr,
       "ERROR: --port auto: 2 I/O boards are connected:\n  /dev/ttyACM0 (serial E661AA)\n"
       "  /dev/ttyACM1 (serial E661BB)\nChoose one with --port serial:SERIAL, or name its port.\n"},
      {"serial, not there",
       "serial:E661CC",
       {a},
       nullptr,
       "ERROR: --port serial:E661CC: no I/O board with that USB serial number is connected; these are:\n"
       "  /dev/ttyACM0 (serial E661AA)\n"},
      {"serial, empty",
       "serial:",
       {a},
       nullptr,
       "ERROR: --port serial: needs the board's USB serial number (--boards lists them)\n"},
  };
  for (const ChoiceCase &c : cases) {
    std::string port;
    // Stderr is captured for each call, so a stray message on a success fails just like a wrong
    // error text.
    testing::internal::CaptureStderr();
    const bool chosen = port_choose(c.arg, c.boards, ports, &port);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.name;
    ASSERT_EQ(chosen, c.port != nullptr) << c.name;
    if (chosen) {
      // The port is compared only on success; after a refusal its content is not checked.
      EXPECT_EQ(port, c.port) << c.name;
    }
  }
}

} // namespace
