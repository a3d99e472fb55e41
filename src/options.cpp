/*
 * Parses the command line into the global `options`, choosing one action, or prints usage, help,
 * the version or an error when the run ends there. options_load clears `options`, walks argv once
 * setting flags and copying the three valued options through take_value, then decides in a fixed
 * order: missing value, help, version, list, boards, then the update checks. A false return means
 * the output is already printed and nothing should run.
 */
#include "options.h"

#include "board-text.h"
#include "orvup-version.h"
#include "ports.h"

#include <cstdio>
#include <cstring>

options_t options;

const char orvup_version[] = ORVUP_VERSION_BANNER;

const char cli_usage[] = "orvup - Orvane command-line updater\n"
                         "\n"
                         "Usage: orvup --screen-fw <filename> --port <device> [--no-status]\n"
                         "       orvup --io-fw <filename.uf2> --port <device>\n"
                         "       orvup --list\n"
                         "       orvup --boards\n"
                         "       orvup --version\n"
                         "       orvup --help\n";

const char cli_help[] = "\n"
                        "       --screen-fw <filename> The ESP32 screen firmware image (.bin) to send.\n"
                        "               Relayed to the screen board over RS485 via the I/O board.\n"
                        "       --io-fw <filename.uf2> The RP2040 I/O board firmware (.uf2) to flash.\n"
                        "               The I/O board is rebooted into its USB BOOTSEL and the .uf2\n"
                        "               is copied onto the RPI-RP2 drive that appears.\n"
                        "       --port <device> The serial device of the RP2040 I/O board\n"
                        "               (e.g. /dev/ttyACM0 or COM3).\n"
                        "               auto: the one I/O board connected; serial:SERIAL: the\n"
                        "               I/O board with that USB serial number (see --boards).\n"
                        "       --list  List available serial ports and exit.\n"
                        "       --boards List the I/O boards connected (port, USB serial number,\n"
                        "               USB location, product) and exit.\n"
                        "       --no-status Don't display progress while the upload is in progress.\n"
                        "       --version Print the version and exit.\n"
                        "       --help  Print this help and exit.\n";

namespace {

void print_usage() { std::printf("%s", cli_usage); }

// Returns false so a check can end options_load in one statement; the message goes to standard
// error, the usage to standard output.
bool usage_error(const char *message) {
  std::fputs(message, stderr);
  print_usage();
  return false;
}

// Copies a value into its field, the rest of the field NUL. A value too
// long for it is refused, never cut: a cut path can name another file or
// device (".../screen.bin.old" cut to ".../screen.bin" flashes the wrong
// image).
template <size_t N> bool take_value(char (&field)[N], const char *option, const char *value, size_t limit = N - 1) {
  const size_t length = std::strlen(value);
  if (length > limit) {
    std::fprintf(stderr, "ERROR: %s value too long (%lu characters; the limit is %lu)\n", option,
                 static_cast<unsigned long>(length), static_cast<unsigned long>(limit));
    return false;
  }
  // Safe from cutting because length is at most limit, at most N - 1; strncpy pads the rest with
  // NUL, so a shorter repeated value leaves nothing of the earlier one, and the last byte stays
  // NUL from the memset in options_load.
  std::strncpy(field, value, N - 1);
  return true;
}

} // namespace

bool options_load(int argc, char **argv) {
  // Zeroing gives every string field the final NUL that take_value never writes, and leaves action
  // at ACTION_NONE and no_status false.
  std::memset(&options, 0, sizeof options);

  if (argc <= 1) {
    print_usage();
    return false;
  }

  bool help = false, version = false, list = false, boards = false;
  bool screen_fw = false, io_fw = false, port = false;
  bool value_missing = false;

  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (std::strcmp(arg, "--help") == 0) {
      help = true;
    } else if (std::strcmp(arg, "--version") == 0) {
      version = true;
    } else if (std::strcmp(arg, "--list") == 0) {
      list = true;
    } else if (std::strcmp(arg, "--boards") == 0) {
      boards = true;
    } else if (std::strcmp(arg, "--no-status") == 0) {
      options.no_status = true;
    } else if (std::strcmp(arg, "--screen-fw") == 0 || std::strcmp(arg, "--io-fw") == 0 ||
               std::strcmp(arg, "--port") == 0) {
      if (i + 1 >= argc) {
        value_missing = true;
        // Stops the walk without an error line; the check after the loop then prints usage alone
        // and returns false.
        break;
      }
      // The next argument is the value whatever it looks like: a file may
      // well be called "--list".
      const char *value = argv[++i];
      bool taken;
      // The third character tells the three options apart: "--screen-fw" has 's', "--io-fw" 'i',
      // "--port" 'p'. A repeated option overwrites its field, so the last value wins.
      if (arg[2] == 's') {
        screen_fw = true;
        taken = take_value(options.screen_fw, arg, value);
      } else if (arg[2] == 'i') {
        io_fw = true;
        taken = take_value(options.io_fw, arg, value);
      } else {
        port = true;
        taken = take_value(options.port, arg, value, static_cast<size_t>(PORT_NAME_MAX_CHARS));
      }
      // A refused value has already printed its error, so the run ends without usage.
      if (!taken)
        return false;
    } else {
      std::fprintf(stderr, "ERROR: Unknown argument '%s'\n", safe_to_show(arg).c_str());
      print_usage();
      return false;
    }
  }

  if (value_missing) {
    print_usage();
    return false;
  }
  // Help outranks everything after it: "--list --help" prints usage and help and returns false,
  // even though --list was given.
  if (help) {
    print_usage();
    std::printf("%s", cli_help);
    return false;
  }
  if (version) {
    std::printf("orvup %s\n", orvup_version);
    return false;
  }
  // Listing ignores any firmware and port options, so "--list --screen-fw a.bin" just lists ports.
  if (list) {
    options.action = ACTION_LIST_PORTS;
    return true;
  }
  if (boards) {
    options.action = ACTION_LIST_BOARDS;
    return true;
  }
  if (screen_fw && io_fw)
    return usage_error("ERROR: Use --screen-fw or --io-fw, not both\n");
  if (!screen_fw && !io_fw)
    return usage_error("ERROR: Missing firmware filename (--screen-fw or --io-fw)\n");
  if (!port)
    return usage_error("ERROR: Missing serial port name e.g. COM3 or /dev/ttyACM0 (--port)\n");

  // Reached only with exactly one firmware option and a port; "--io-fw x.uf2 --port COM3" gives
  // ACTION_UPDATE_IO.
  options.action = io_fw ? ACTION_UPDATE_IO : ACTION_UPDATE_SCREEN;
  return true;
}
