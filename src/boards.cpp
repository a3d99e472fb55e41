/*
 * Describes the I/O boards found by boards_find and picks one of them for --port. board_describe
 * builds the one-line --boards entry with device text escaped. port_choose keeps a plain port name
 * as it is. Otherwise it narrows the boards to those that have a serial port, and for
 * serial:SERIAL to the matching serial number. When no single board remains, it prints an ERROR
 * naming the candidates in the shorter form board_short gives.
 */
#include "boards.h"

#include "board-text.h"
#include "functions.h"
#include "open-error.h"
#include "ports.h"

#include <cstdio>
#include <cstring>

namespace {

// "/dev/ttyACM0 (serial E6616407E3496E28)", how the choice errors name a board.
std::string board_short(const board_t &board) {
  // A board without a port is in BOOTSEL, so it is named by its drive instead.
  std::string text =
      board.port.empty() ? "RPI-RP2 drive " + safe_to_show(board.drive.c_str()) : safe_to_show(board.port.c_str());
  if (!board.id.serial.empty())
    text += " (serial " + safe_to_show(board.id.serial.c_str()) + ")";
  return text;
}

// The boards on a serial port: a board in BOOTSEL has none to open.
std::vector<const board_t *> boards_on_ports(const std::vector<board_t> &boards, const std::string *serial) {
  // With serial null, every board that has a port counts; otherwise only those whose serial
  // matches by usb_serial_equal.
  std::vector<const board_t *> found;
  for (const board_t &b : boards)
    if (!b.port.empty() && (!serial || usb_serial_equal(b.id.serial, *serial)))
      found.push_back(&b);
  return found;
}

void print_boards(const std::vector<const board_t *> &boards) {
  for (const board_t *b : boards)
    std::fprintf(stderr, "  %s\n", board_short(*b).c_str());
}

} // namespace

std::string board_describe(const board_t &board) {
  std::string text =
      board.port.empty() ? "RPI-RP2 drive " + safe_to_show(board.drive.c_str()) : safe_to_show(board.port.c_str());
  if (!board.id.serial.empty())
    text += "  serial " + safe_to_show(board.id.serial.c_str());
  if (!board.id.location.empty())
    text += "  USB " + safe_to_show(board.id.location.c_str());
  if (!board.id.product.empty())
    text += "  " + safe_to_show(board.id.product.c_str());
  if (board.port.empty())
    text += "  (in BOOTSEL)";
  return text;
}

int action_list_boards() {
  const std::vector<board_t> boards = boards_find();
  std::printf("I/O boards connected:\n");
  for (const board_t &b : boards)
    std::printf("  %s\n", board_describe(b).c_str());
  if (boards.empty())
    std::printf("  (none found)\n");
  return 0;
}

bool port_choose(const char *arg, const std::vector<board_t> &boards, const char *ports_present, std::string *port) {
  std::string serial;
  const port_choice_t choice = port_choice_parse(arg, &serial);
  // A plain port name needs no board list and is returned unchanged, even when no board is
  // connected.
  if (choice == PORT_CHOICE_NAME) {
    *port = arg;
    return true;
  }
  if (choice == PORT_CHOICE_SERIAL && serial.empty()) {
    std::fprintf(stderr, "ERROR: --port serial: needs the board's USB serial number (--boards lists them)\n");
    return false;
  }
  // all holds every board that has a port. For serial:SERIAL, found narrows it; for any other
  // choice, found is all, so auto succeeds only with exactly one board on a port.
  const std::vector<const board_t *> all = boards_on_ports(boards, nullptr);
  const std::vector<const board_t *> found = choice == PORT_CHOICE_SERIAL ? boards_on_ports(boards, &serial) : all;
  if (found.size() == 1) {
    *port = found[0]->port;
    return true;
  }
  const std::string shown = safe_to_show(arg);
  // No board has a port at all, so the list of ports present stands in for a list of boards.
  if (found.empty() && all.empty()) {
    std::fprintf(stderr, "ERROR: --port %s: no I/O board is connected\n", shown.c_str());
    std::fprintf(stderr, "  %s\n", ports_sentence(ports_present).c_str());
    // A board in BOOTSEL has no port to open; the I/O update can still
    // reach it through its drive when given the port it had.
    for (const board_t &b : boards)
      if (b.port.empty())
        std::fprintf(stderr, "  In BOOTSEL: %s.\n", board_short(b).c_str());
    return false;
  }
  // Boards are connected but none carries that serial, so every board on a port is listed to
  // choose from.
  if (found.empty()) {
    std::fprintf(stderr, "ERROR: --port %s: no I/O board with that USB serial number is connected; these are:\n",
                 shown.c_str());
    print_boards(all);
    return false;
  }
  // Reached only with two or more matches, so the count printed is at least 2.
  std::fprintf(stderr, "ERROR: --port %s: %d I/O boards are connected:\n", shown.c_str(),
               static_cast<int>(found.size()));
  print_boards(found);
  std::fprintf(stderr, "Choose one with --port serial:SERIAL, or name its port.\n");
  return false;
}
