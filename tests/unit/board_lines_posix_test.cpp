// The update actions' waits on board lines, over a pseudo-terminal whose
// master side plays the board.
#include "board-lines.h"
#include "serial.h"
#include "timer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <pty.h>
#include <string>
#include <unistd.h>

namespace {

// Returns a verdict of 7 rather than 1, so the tests can see that the wait passes on the
// function's own value.
int is_start(const char *line) { return std::strcmp(line, "START") == 0 ? 7 : 0; }
int any_line(const char *) { return 1; }
// Answers only when it was given all 255 characters, however small the caller's buffer is.
int full_length_line(const char *line) { return std::strlen(line) == 255 ? 1 : 0; }

class BoardLines : public testing::Test {
protected:
  void SetUp() override {
    char name[256];
    // The slave's name lets serial_init open the terminal as it would a real port, while the
    // master end stays with the test.
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    ASSERT_TRUE(serial_init(&link_, name));
  }
  void TearDown() override {
    // The link is freed before its terminal is closed.
    serial_free(&link_);
    close(master_);
    close(slave_);
  }
  void say(const std::string &bytes) {
    // Bytes written to the master arrive at the link as if the board had sent them.
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The next line within 5 s, or "<none>".
  std::string next_line() {
    char line[BOARD_LINE_SIZE] = "<none>";
    board_lines_wait(&link_, 5000, 5, any_line, line, BOARD_LINE_SIZE);
    return line;
  }

  serial_t link_{};
  int master_ = -1, slave_ = -1;
};

TEST_F(BoardLines, AWaitEndsAtTheFirstLineWithAVerdictAndLeavesTheRest) {
  say("DONE\r\nrelay log\r\nSTART\r\nFAIL\r\n");
  char line[BOARD_LINE_SIZE] = {};
  // DONE and relay log are passed over; FAIL stays unread for the next wait.
  EXPECT_EQ(board_lines_wait(&link_, 5000, 5, is_start, line, BOARD_LINE_SIZE), 7);
  EXPECT_STREQ(line, "START");
  EXPECT_EQ(next_line(), "FAIL");
}

TEST_F(BoardLines, TheVerdictSeesTheWholeLineHoweverLittleTheCallerKeeps) {
  std::string longest(255, 'x');
  longest += '\n';
  say(longest);
  char line[8] = {};
  // The 8-byte buffer gets the first 7 characters and a NUL.
  EXPECT_EQ(board_lines_wait(&link_, 5000, 5, full_length_line, line, sizeof line), 1);
  EXPECT_STREQ(line, "xxxxxxx");
}

TEST_F(BoardLines, AWaitWithoutAnAnswerEndsWhenItsTimeIsUp) {
  say("relay log\r\n");
  char line[BOARD_LINE_SIZE] = "untouched";
  const int32_t start = get_absolute_time();
  // relay log is not START, so the wait runs its full 150 ms and returns 0.
  EXPECT_EQ(board_lines_wait(&link_, 150, 5, is_start, line, BOARD_LINE_SIZE), 0);
  EXPECT_TRUE(time_reached(start, 150));
  EXPECT_STREQ(line, "untouched");
  // One look finds nothing more, and pauses before it says so.
  const int32_t look = get_absolute_time();
  EXPECT_FALSE(board_line_take(&link_, line, BOARD_LINE_SIZE, 20));
  EXPECT_TRUE(time_reached(look, 20));
}

// A wait keeps the lines it passes over, the last 100 of them, to be shown
// when no answer came; the answer itself is not among them.
TEST_F(BoardLines, AWaitKeepsTheLinesItPassesOver) {
  const struct {
    int lines;
    bool answer;
    size_t kept;
    const char *first_kept;
  } rows[] = {{3, true, 3, "log 0"}, {150, false, 100, "log 50"}, {0, false, 0, ""}};
  for (const auto &row : rows) {
    std::string said;
    for (int i = 0; i < row.lines; ++i)
      said += "log " + std::to_string(i) + "\r\n";
    say(said + (row.answer ? "START\r\n" : ""));
    char line[BOARD_LINE_SIZE] = {};
    board_lines_kept_t kept;
    EXPECT_EQ(board_lines_wait(&link_, row.answer ? 5000 : 300, 5, is_start, line, BOARD_LINE_SIZE, &kept),
              row.answer ? 7 : 0);
    EXPECT_EQ(kept.passed_over, static_cast<uint32_t>(row.lines)) << row.lines;
    ASSERT_EQ(kept.lines.size(), row.kept) << row.lines;
    if (row.kept > 0) {
      EXPECT_EQ(kept.lines.front(), row.first_kept);
      EXPECT_EQ(kept.lines.back(), "log " + std::to_string(row.lines - 1));
    }
  }
}

TEST_F(BoardLines, StaleLinesAreDroppedAndLaterOnesKept) {
  say("boot banner\r\nFAIL\r\nDONE\r\n");
  // Drops what is already waiting, so BOOTSEL, said afterwards, is the next line read.
  board_lines_drop_stale(&link_);
  say("BOOTSEL\r\n");
  EXPECT_EQ(next_line(), "BOOTSEL");
}

} // namespace
