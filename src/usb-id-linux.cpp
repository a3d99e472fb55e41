#include "drive.h"
#include "functions.h"
#include "ports-sysfs.h"
#include "usb-id.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

// Everything here reads sysfs attributes and link targets, as libudev does
// but without its database (containers and small systems have none): none
// of it blocks, and none of it opens a port (opening a tty raises DTR, which
// resets some boards).

namespace {

// A sysfs attribute's text without its line end; empty when it is not there.
std::string read_attribute(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::string();
  char text[256];
  const ssize_t n = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (n <= 0)
    return std::string();
  std::string value(text, static_cast<size_t>(n));
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
    value.pop_back();
  return value;
}

std::string last_part(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The sysfs folder of the USB device that a device link leads into.
bool usb_device_dir(const std::string &link, std::string *dir) {
  char *real = realpath(link.c_str(), nullptr);
  if (!real)
    return false;
  char found[4096];
  const bool ok = usb_device_of_sysfs_path(real, found, sizeof found);
  std::free(real);
  if (ok)
    *dir = found;
  return ok;
}

// The RPI-RP2 drives whose block device is the RP2040's boot ROM.
void add_bootsel_boards(const char *sys_root, const char *mountinfo_path, const char *by_label_dir,
                        std::vector<board_t> *boards) {
  char *drives = bootsel_find_mounts_in(mountinfo_path, by_label_dir);
  for (const char *drive = drives; drive && *drive; drive += std::strlen(drive) + 1) {
    char dir[4096];
    board_t board;
    board.drive = drive;
    if (drive_usb_location_in(drive, mountinfo_path, sys_root, dir, sizeof dir) &&
        usb_identity_of_device_dir(dir, &board.id) &&
        (board.id.vendor_id != USB_VENDOR_RASPBERRY_PI || board.id.product_id != USB_PRODUCT_RP2040_BOOTSEL))
      continue; // a drive of that name on some other USB device
    boards->push_back(board);
  }
  string_list_free(drives);
}

} // namespace

bool usb_identity_of_device_dir(const std::string &dir, usb_identity_t *out) {
  usb_identity_t id;
  if (!usb_parse_hex16(read_attribute(dir + "/idVendor").c_str(), &id.vendor_id) ||
      !usb_parse_hex16(read_attribute(dir + "/idProduct").c_str(), &id.product_id))
    return false;
  id.serial = read_attribute(dir + "/serial");
  id.manufacturer = read_attribute(dir + "/manufacturer");
  id.product = read_attribute(dir + "/product");
  // busnum and devpath make the name the kernel gives the device ("1-2.3");
  // the folder's own name says the same where they cannot be read.
  const std::string bus = read_attribute(dir + "/busnum"), path = read_attribute(dir + "/devpath");
  id.location = !bus.empty() && !path.empty() ? bus + "-" + path : last_part(dir);
  *out = id;
  return true;
}

bool port_usb_identity_in(const char *port, const char *sys_root, usb_identity_t *out) {
  // --port may be a by-id or by-path link; sysfs knows the node's own name.
  char *node = realpath(port, nullptr);
  if (!node)
    return false;
  const std::string name = last_part(node);
  std::free(node);
  std::string dir;
  return usb_device_dir(std::string(sys_root) + "/class/tty/" + name + "/device", &dir) &&
         usb_identity_of_device_dir(dir, out);
}

bool port_usb_identity(const char *port, usb_identity_t *out) { return port_usb_identity_in(port, "/sys", out); }

std::vector<board_t> boards_find_in(const char *sys_root, const char *dev_root, const char *mountinfo_path,
                                    const char *by_label_dir) {
  std::vector<board_t> boards;
  const std::string tty_root = std::string(sys_root) + "/class/tty";
  char *ports = ports_scan_sysfs(tty_root.c_str(), dev_root);
  for (const char *port = ports; port && *port; port += std::strlen(port) + 1) {
    board_t board;
    board.port = port;
    if (port_usb_identity_in(port, sys_root, &board.id) && usb_is_io_board(board.id))
      boards.push_back(board);
  }
  string_list_free(ports);
  add_bootsel_boards(sys_root, mountinfo_path, by_label_dir, &boards);
  return boards;
}

std::vector<board_t> boards_find() {
  return boards_find_in("/sys", "/dev", "/proc/self/mountinfo", "/dev/disk/by-label");
}
