#pragma once
// A small Linux system's view of its USB serial devices and BOOTSEL drives,
// made in a temporary folder: sys/ stands for /sys (class/tty links into
// devices/, each USB device with its idVendor, serial, ... attributes), dev/
// for /dev, and a mount table, as the kernel lays them out. The unit tests
// hand the folders to the readers; the end-to-end tests mount them over the
// real ones in a private mount namespace.
#include <cstdint>
#include <string>
#include <vector>

namespace orvtest {

struct UsbDevice {
  std::string location; // "1-2.3": bus 1, hub port 2, its port 3
  uint16_t vendor_id = 0x2E8A;
  uint16_t product_id = 0x000A;
  std::string serial;  // empty: the device has none
  std::string product; // empty: none
};

class UsbTree {
public:
  UsbTree();
  ~UsbTree();
  UsbTree(const UsbTree &) = delete;
  UsbTree &operator=(const UsbTree &) = delete;

  // A USB serial port /dev/TTY of that device.
  void add_port(const std::string &tty, const UsbDevice &device);
  // A serial port with no USB behind it (ttyS0).
  void add_plain_port(const std::string &tty);
  // A drive of that device mounted at `mount_point` (its folder named
  // RPI-RP2 marks it as the boot ROM's drive), as block device 8:N.
  void add_drive(const std::string &mount_point, const UsbDevice &device);

  std::string sys() const { return root_ + "/sys"; }
  std::string dev() const { return root_ + "/dev"; }
  std::string mountinfo() const { return root_ + "/mountinfo"; }
  std::string by_label() const { return root_ + "/by-label"; }

  // The command line that runs `argv` with this tree as /sys and /dev (a
  // private mount namespace; needs root), `pty` mounted as /dev/`tty` when
  // given.
  std::vector<std::string> command(const std::vector<std::string> &argv, const std::string &pty = {},
                                   const std::string &tty = {}) const;

private:
  std::string usb_dir(const UsbDevice &device);
  std::string root_;
  int drives_ = 0;
};

} // namespace orvtest
