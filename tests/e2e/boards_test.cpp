// The I/O boards known by their USB identity, as a user meets them:
// `--boards`, and `--port auto` / `--port serial:SERIAL` in an update.
// Natively the system is a fixture sysfs and /dev (tests/support/usb_tree)
// in a private mount namespace, the simulated board's pseudo-terminal as
// its /dev/ttyACM port; under Wine, a prefix of its own whose COM ports are
// given USB device entries (tests/wine/list-ports.sh).
#include "board_sim.h"
#include "firmware_gen.h"
#include "target.h"
#include "usb_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using orvtest::Target;

namespace {

// The tests folder, two levels above this file, so the Wine helper script is found by absolute
// path.
const std::string kTests = std::filesystem::path(__FILE__).parent_path().parent_path().string();

struct Board {
  const char *tty; // natively
  const char *com; // under Wine
  orvtest::UsbDevice usb;
};

// kIo and kIo2 share vendor and product and differ only in serial and location, so auto sees two
// candidates. The adapter's vendor is not the RP2040's, so it is never listed as a board.
const Board kIo = {"ttyACM0", "COM3", {"1-2", 0x2E8A, 0x000A, "E6616407E3496E28", "Orvane IO"}};
const Board kIo2 = {"ttyACM1", "COM4", {"1-3", 0x2E8A, 0x000A, "E661640000000002", "Orvane IO"}};
const Board kAdapter = {"ttyUSB0", "COM7", {"1-4", 0x0403, 0x6001, "A50285BI", "FT232R USB UART"}};

// A device entry for the Wine prefix: the port's USB device, as Windows
// keeps it in its device database.
std::string wine_device(const Board &b) {
  char id[64];
  // With kIo this gives "VID_2E8A&PID_000A". The instance path joins it to the serial with a
  // backslash, the interface path with '#'.
  std::snprintf(id, sizeof id, "VID_%04X&PID_%04X", b.usb.vendor_id, b.usb.product_id);
  const std::string inst = std::string(id) + "\\" + b.usb.serial, path = std::string(id) + "#" + b.usb.serial;
  const std::string guid = "{86e0d1e0-8089-11d0-9ce4-08003e301f73}";
  const std::string enum_key = "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Enum\\USB\\" + inst + "]\n";
  const std::string cls = "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\DeviceClasses\\" + guid +
                          "\\##?#USB#" + path + "#" + guid;
  // The Windows location is built from the Linux one: "1-2".substr(2) is "2", giving
  // "Port_#0002.Hub_#0001". This keeps four digits only for one-digit ports. Each board gets a
  // device node with its description, location and PortName, plus a COM-port interface entry
  // pointing back at that node.
  return enum_key + "\"ClassGUID\"=\"{4d36e978-e325-11ce-bfc1-08002be10318}\"\n\"Class\"=\"Ports\"\n\"DeviceDesc\"=\"" +
         b.usb.product + "\"\n\"LocationInformation\"=\"Port_#000" + b.usb.location.substr(2) +
         ".Hub_#0001\"\n\n[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Enum\\USB\\" + inst +
         "\\Device Parameters]\n\"PortName\"=\"" + b.com + "\"\n\n" + cls + "]\n\"DeviceInstance\"=\"USB\\\\" +
         std::string(id) + "\\\\" + b.usb.serial + "\"\n\n" + cls + "\\#]\n\"SymbolicLink\"=\"\\\\\\\\?\\\\USB#" +
         path + "#" + guid + "\"\n\n" + cls + "\\#\\Control]\n\"Linked\"=dword:00000001\n\n";
}

class Boards : public ::testing::Test {
protected:
  void SetUp() override {
    // A skip in SetUp skips the whole test body.
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for a private mount namespace (CI runs as root)";
  }

  // Runs orvup with `args` on a system with these boards; natively the
  // simulated board's port is the first board's.
  orvtest::ProcessResult run(const std::vector<Board> &boards, const std::vector<std::string> &args,
                             const std::string &pty = {}) {
    const Target &target = Target::get();
    // Assigning a new tree destroys the previous one, so the boards of one loop case never carry
    // over into the next run.
    tree_ = std::make_unique<orvtest::UsbTree>();
    if (target.wine()) {
      std::string reg = "Windows Registry Editor Version 5.00\n\n";
      std::vector<std::string> argv = {kTests + "/wine/list-ports.sh", target.wine_root() + "-list", target.exe()};
      for (const Board &b : boards) {
        reg += wine_device(b);
        argv.push_back(b.com);
      }
      // The registry file sits beside the fixture's dev folder, inside the tree's own space.
      const std::string reg_file = tree_->dev() + "/../devices.reg";
      std::ofstream(reg_file) << reg;
      orvtest::ProcessOptions opts;
      opts.timeout_ms = 240000;
      // The arguments travel joined by single spaces, so none passed here may contain a space.
      opts.env = {{"ORVUP_LIST_REG", reg_file}, {"ORVUP_LIST_ARGS", join(args)}};
      orvtest::ProcessResult r = orvtest::run_process(argv, opts);
      r.out = orvtest::crlf_to_lf(r.out);
      // Windows line ends and Wine's own diagnostic lines are stripped so the expectations are the
      // same text as natively.
      r.err = orvtest::without_wine_lines(orvtest::crlf_to_lf(r.err));
      return r;
    }
    for (const Board &b : boards)
      tree_->add_port(b.tty, b.usb);
    std::vector<std::string> argv = {target.exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    orvtest::ProcessOptions opts;
    opts.cwd = tree_->dev() + "/..";
    // The simulated board's pty stands in for the first board's tty; with no boards, no port is
    // given one.
    return orvtest::run_process(tree_->command(argv, pty, boards.empty() ? "" : boards[0].tty), opts);
  }

  static std::string join(const std::vector<std::string> &args) {
    std::string s;
    for (const std::string &a : args)
      s += (s.empty() ? "" : " ") + a;
    return s;
  }

  // The strings each platform prints for a board: natively "/dev/ttyACM0" and "1-2", under Wine
  // "COM3" and "Port_#0002.Hub_#0001".
  std::string port(const Board &b) const { return Target::get().wine() ? b.com : "/dev/" + std::string(b.tty); }
  std::string location(const Board &b) const {
    return Target::get().wine() ? "Port_#000" + b.usb.location.substr(2) + ".Hub_#0001" : b.usb.location;
  }

  // The file to flash, in a folder of its own.
  std::string firmware() {
    // work_ is a separate tree used only for its folder, so the firmware file outlives the tree_
    // that each run() replaces.
    const std::string fw = work_.dev() + "/../fw.bin";
    orvtest::write_file(fw, orvtest::esp_app_image_of_size(4096));
    return fw;
  }

  orvtest::UsbTree work_;
  std::unique_ptr<orvtest::UsbTree> tree_;
};

TEST_F(Boards, ListsTheIoBoardsByTheirUsbIdentity) {
  EXPECT_EQ(run({}, {"--boards"}).out, "orvup v1.00\nI/O boards connected:\n  (none found)\n");
  // The adapter is present but left out of the list, which shows kIo alone.
  const orvtest::ProcessResult r = run({kIo, kAdapter}, {"--boards"});
  EXPECT_EQ(r.out, "orvup v1.00\nI/O boards connected:\n  " + port(kIo) + "  serial E6616407E3496E28  USB " +
                       location(kIo) + "  Orvane IO\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(Boards, AutoAndSerialRefuseWhenNotExactlyOneBoardMatches) {
  const std::string fw = firmware();
  struct Case {
    std::vector<Board> boards;
    std::string port, err;
  } cases[] = {
      {{kAdapter}, "auto", "ERROR: --port auto: no I/O board is connected\n  Ports present: " + port(kAdapter) + ".\n"},
      {{kIo, kIo2},
       "auto",
       "ERROR: --port auto: 2 I/O boards are connected:\n  " + port(kIo) + " (serial E6616407E3496E28)\n  " +
           port(kIo2) + " (serial E661640000000002)\nChoose one with --port serial:SERIAL, or name its port.\n"},
      {{kIo},
       "serial:E6616407E3496E2",
       "ERROR: --port serial:E6616407E3496E2: no I/O board with that USB serial number is connected; these are:\n  " +
           port(kIo) + " (serial E6616407E3496E28)\n"},
  };
  for (const Case &c : cases) {
    const orvtest::ProcessResult r = run(c.boards, {"--screen-fw", fw, "--port", c.port});
    EXPECT_EQ(r.out, "orvup v1.00\n") << c.port;
    EXPECT_EQ(r.err, c.err) << c.port;
    // Each refusal prints only the banner on stdout and exits 255 before any update starts.
    EXPECT_EQ(r.status, 255) << c.port;
  }
}

TEST_F(Boards, SerialChoosesTheBoardToUpdate) {
  if (Target::get().wine())
    GTEST_SKIP() << "the choice is the same code as natively; the Wine prefix's ports have no board behind them";
  orvtest::BoardSim board;
  const std::string fw = firmware();
  // The serial is asked for in lowercase while the board reports it in uppercase, so the choice
  // must ignore letter case.
  const orvtest::ProcessResult r =
      run({kIo}, {"--screen-fw", fw, "--port", "serial:e6616407e3496e28", "--no-status"}, board.pty_path());
  // The chosen port is printed as ttyACM0, the fixture name the pty was bound to.
  EXPECT_NE(r.out.find("I/O board port:  /dev/ttyACM0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Success: screen firmware updated."), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.status, 0);
}

} // namespace
