// The I/O boards as sysfs shows them: USB serial ports of the RP2040's
// vendor, and BOOTSEL drives of its boot ROM.
#include "boards.h"
#include "support/usb_tree.h"
#include "usb-id.h"

#include <gtest/gtest.h>

namespace {

TEST(UsbIdLinux, FindsTheBoardsAmongTheSystemsPortsAndDrives) {
  orvtest::UsbTree tree;
  tree.add_port("ttyACM1", {"1-2.3", 0x2E8A, 0x000A, "E6616407E3496E28", "Orvane I/O"});
  tree.add_port("ttyACM0", {"3-1", 0x2E8A, 0x1234, "", ""});
  tree.add_port("ttyUSB0", {"1-4", 0x0403, 0x6001, "A50285BI", "FT232R USB UART"}); // an adapter
  tree.add_plain_port("ttyS0");
  tree.add_drive("/media/t/RPI-RP2", {"1-5", 0x2E8A, 0x0003, "E66164AA", "RP2 Boot"});
  tree.add_drive("/media/t/other/RPI-RP2", {"1-6", 0x0781, 0x5567, "4C53", "Cruzer"}); // a stick of that name

  std::vector<std::string> shown;
  for (const board_t &b :
       boards_find_in(tree.sys().c_str(), tree.dev().c_str(), tree.mountinfo().c_str(), tree.by_label().c_str()))
    shown.push_back(board_describe(b));
  const std::string dev = tree.dev();
  EXPECT_EQ(shown, (std::vector<std::string>{dev + "/ttyACM0  USB 3-1",
                                             dev + "/ttyACM1  serial E6616407E3496E28  USB 1-2.3  Orvane I/O",
                                             "RPI-RP2 drive /media/t/RPI-RP2  serial E66164AA  USB 1-5  RP2 Boot  "
                                             "(in BOOTSEL)"}));
  usb_identity_t id;
  EXPECT_FALSE(port_usb_identity_in((dev + "/ttyS0").c_str(), tree.sys().c_str(), &id));
}

} // namespace
