/*
 * Builds the sysfs attributes, class and block links, device files and mount table that describe
 * USB serial ports and mounted drives, all under a fresh mkdtemp folder. The destructor removes
 * that folder again. Each add_ call writes the device's attribute folder through usb_dir, then the
 * tty or block entries below it. The links are relative, so they still resolve once the folders
 * are bind-mounted elsewhere. command wraps a program in a private mount namespace where these
 * folders replace /sys and /dev.
 */
#include "usb_tree.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace orvtest {

namespace {

// Every device hangs under this one host controller folder inside sys/.
const char kHub[] = "devices/pci0000:00/0000:00:14.0/usb1";

void write_file(const fs::path &path, const std::string &text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string hex4(uint16_t v) {
  char text[8];
  // Four hex digits and a newline, as a sysfs attribute reads: 0x2E8A gives "2e8a\n", six bytes
  // with the NUL, which fits the 8-byte buffer.
  std::snprintf(text, sizeof text, "%04x\n", v);
  return text;
}

} // namespace

UsbTree::UsbTree() {
  char pattern[] = "/tmp/orvup-usb-XXXXXX";
  if (!mkdtemp(pattern))
    throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  fs::create_directories(sys() + "/class/tty");
  fs::create_directories(sys() + "/dev/block");
  fs::create_directories(dev());
  fs::create_directories(by_label());
  // One root mount with id 22; the lines that add_drive writes name 22 as their parent.
  write_file(mountinfo(), "22 1 0:21 / / rw,relatime shared:1 - tmpfs tmpfs rw\n");
}

UsbTree::~UsbTree() {
  std::error_code ec;
  // Errors land in ec instead of being thrown, so the destructor never throws.
  fs::remove_all(root_, ec);
}

std::string UsbTree::usb_dir(const UsbDevice &d) {
  // sys/devices/.../usb1/1-2.3, named bus-ports as the kernel names it.
  const std::string rel = std::string(kHub) + "/" + d.location;
  const fs::path dir = fs::path(sys()) / rel;
  write_file(dir / "idVendor", hex4(d.vendor_id));
  write_file(dir / "idProduct", hex4(d.product_id));
  if (!d.serial.empty())
    write_file(dir / "serial", d.serial + "\n");
  if (!d.product.empty())
    write_file(dir / "product", d.product + "\n");
  // busnum is the part of the location before '-', devpath the rest: "1-2.3" gives 1 and 2.3.
  write_file(dir / "busnum", d.location.substr(0, d.location.find('-')) + "\n");
  write_file(dir / "devpath", d.location.substr(d.location.find('-') + 1) + "\n");
  return rel;
}

void UsbTree::add_port(const std::string &tty, const UsbDevice &device) {
  // The interface folder is named <location>:1.0, and the tty folder goes under it.
  const std::string interface = usb_dir(device) + "/" + device.location + ":1.0";
  const fs::path tty_dir = fs::path(sys()) / interface / "tty" / tty;
  fs::create_directories(tty_dir);
  write_file(tty_dir / "dev", "166:0\n");
  // device points two levels up, from tty/<name> to the interface folder, whose parent holds
  // idVendor and the other attributes.
  fs::create_directory_symlink("../..", tty_dir / "device");
  // Resolved from sys/class/tty, "../../" leads back to sys/, so the link reaches the tty folder.
  fs::create_directory_symlink("../../" + interface + "/tty/" + tty, fs::path(sys()) / "class/tty" / tty);
  // An empty file stands in for the device node; command's bind mount of a pty needs it to exist.
  write_file(fs::path(dev()) / tty, "");
}

void UsbTree::add_plain_port(const std::string &tty) {
  const std::string rel = "devices/platform/serial8250/tty/" + tty;
  const fs::path tty_dir = fs::path(sys()) / rel;
  fs::create_directories(tty_dir);
  // Its device link leads to a platform folder with no USB attributes above it.
  write_file(tty_dir / "type", "4\n");
  fs::create_directory_symlink("../..", tty_dir / "device");
  fs::create_directory_symlink("../../" + rel, fs::path(sys()) / "class/tty" / tty);
  write_file(fs::path(dev()) / tty, "");
}

void UsbTree::add_drive(const std::string &mount_point, const UsbDevice &device) {
  // Pre-incremented: the first drive gets minor 1, disk sda and partition sda1; the second gets
  // sdb.
  const int minor = ++drives_;
  const std::string disk = "sd" + std::string(1, static_cast<char>('a' + minor - 1));
  const std::string block = usb_dir(device) + "/" + device.location + ":1.0/host" + std::to_string(minor) +
                            "/target0:0:0/0:0:0:0/block/" + disk + "/" + disk + "1";
  fs::create_directories(fs::path(sys()) / block);
  fs::create_directory_symlink("../../" + block, fs::path(sys()) / "dev/block" / ("8:" + std::to_string(minor)));
  // Mount id 40 + N under parent 22: the first drive writes "41 22 8:1 / <mount point> rw,relatime
  // shared:2 - vfat /dev/sda1 rw".
  std::ofstream(mountinfo(), std::ios::app) << 40 + minor << " 22 8:" << minor << " / " << mount_point
                                            << " rw,relatime shared:2 - vfat /dev/" << disk << "1 rw\n";
}

std::vector<std::string> UsbTree::command(const std::vector<std::string> &argv, const std::string &pty,
                                          const std::string &tty) const {
  std::string script;
  // In the script $1 is sys, $2 is dev and $3 is the pty or "-", and shift 3 leaves only argv for
  // exec. The pty is bind-mounted onto its placeholder in the tree before that tree is mounted
  // over /dev.
  if (!pty.empty())
    script += "mount --bind \"$3\" \"$2/" + tty + "\" && ";
  script += "mount --rbind \"$1\" /sys && mount --rbind \"$2\" /dev && shift 3 && exec \"$@\"";
  // Private propagation keeps these mounts out of the host's namespace. "-" fills $3 when there is
  // no pty, so the argument positions stay fixed.
  std::vector<std::string> cmd = {"unshare", "-m",  "--propagation",        "private", "sh", "-c", script, "sh",
                                  sys(),     dev(), pty.empty() ? "-" : pty};
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  return cmd;
}

} // namespace orvtest
