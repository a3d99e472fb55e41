/*
 * Checks uf2_read, which walks a UF2 file block by block as the RP2040 boot ROM would, and
 * uf2_reason, which turns the resulting report into one sentence. Each test builds a vector of
 * blocks with the firmware_gen helpers, alters fields or order, serialises it with uf2_file and
 * reads it back. The report carries an outcome and counts (counted blocks, restarts and where the
 * first one happened), the target and the written address range. Tests are table-driven: one row
 * per case, with the row's label streamed into each failure message.
 */
#include "uf2.h"

#include "support/firmware_gen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

using namespace orvtest;

namespace {

// Also checks that the value uf2_read returns equals the outcome it stores in the report, so every
// read in the file tests that as well.
uf2_report_t read_uf2(const Bytes &file) {
  uf2_report_t report;
  EXPECT_EQ(uf2_read(file.data(), file.size(), &report), report.outcome);
  return report;
}

// A complete image has an empty reason, so rows expecting success compare against "".
std::string reason_of(const uf2_report_t &report) {
  char text[512];
  uf2_reason(&report, text, sizeof text);
  return text;
}

using Change = std::function<void(std::vector<Uf2Block> &)>;

// A block the ROM does not count is skipped without a word: in a 4-block
// image, block 2 changed this way leaves the download one block short.
TEST(Uf2Read, OnlyIntactRp2040MainFlashBlocksOf256BytesCount) {
  const struct {
    const char *what;
    Change change;
  } rows[] = {
      {"first start magic", [](auto &b) { b[2].magic0 ^= 1; }},
      {"second start magic", [](auto &b) { b[2].magic1 ^= 0x100; }},
      {"end magic", [](auto &b) { b[2].magic_end = 0; }},
      {"no family flag", [](auto &b) { b[2].flags = 0; }},
      {"RP2350 family", [](auto &b) { b[2].family = kFamilyRp2350ArmS; }},
      {"not main flash", [](auto &b) { b[2].flags |= kUf2FlagNotMainFlash; }},
      {"476-byte payload", [](auto &b) { b[2].payload_size = 476; }},
      {"empty payload", [](auto &b) { b[2].payload_size = 0; }},
  };
  for (const auto &row : rows) {
    // A fresh image for every row, so one row's change cannot leak into the next.
    auto blocks = uf2_flash_blocks(4);
    row.change(blocks);
    const uf2_report_t r = read_uf2(uf2_file(blocks));
    EXPECT_EQ(r.outcome, UF2_MISSING_BLOCK) << row.what;
    EXPECT_EQ(r.counted_blocks, 3u) << row.what;
    EXPECT_EQ(reason_of(r), "block 2 of 4 is missing or damaged") << row.what;
  }
  // The untouched image completes, showing that each failure above comes from its change alone.
  EXPECT_EQ(read_uf2(uf2_file(uf2_flash_blocks(4))).outcome, UF2_COMPLETE);
}

// A file the ROM skips whole: the reason names what the blocks carry instead.
TEST(Uf2Read, NoCountedBlockSaysWhatTheBlocksCarry) {
  // Two blocks per family listed, all starting at kRp2040Flash. So six families give twelve
  // blocks, and none of them is for the RP2040.
  const auto family_blocks = [](std::vector<uint32_t> families) {
    std::vector<Uf2Block> blocks;
    for (uint32_t f : families) {
      const auto more = uf2_flash_blocks(2, kRp2040Flash, f);
      blocks.insert(blocks.end(), more.begin(), more.end());
    }
    return blocks;
  };
  auto unflagged = uf2_flash_blocks(3);
  for (auto &b : unflagged) {
    b.flags = 0;
    b.family = 768; // the file size, as the field holds without the flag
  }
  // RP2350 blocks followed by two blocks without the family flag, so the reason names the family
  // and then adds the count of unflagged blocks.
  auto rp2350_and_unflagged = family_blocks({kFamilyRp2350ArmS});
  rp2350_and_unflagged.insert(rp2350_and_unflagged.end(), unflagged.begin(), unflagged.begin() + 2);
  auto not_main_flash = uf2_flash_blocks(3);
  for (auto &b : not_main_flash)
    b.flags |= kUf2FlagNotMainFlash;
  auto big_payloads = uf2_flash_blocks(3);
  for (auto &b : big_payloads)
    b.payload_size = 476;
  auto damaged = uf2_flash_blocks(2);
  for (auto &b : damaged)
    b.magic_end = 0;

  // In the third row six families are given, but 0xe48bff58 is repeated, leaving five distinct
  // ones. The reason names the first four and sums up the rest as "and others". Only known ids get
  // a name in parentheses, so 0x1c5f21b0 appears bare.
  const struct {
    std::vector<Uf2Block> blocks;
    const char *reason;
  } rows[] = {
      {family_blocks({kFamilyRp2350ArmS}),
       "it is built for family 0xe48bff59 (RP2350 Arm secure), not for the RP2040 (family 0xe48bff56)"},
      {family_blocks({kFamilyRp2350ArmS, kFamilyRp2350Riscv}),
       "it is built for family 0xe48bff59 (RP2350 Arm secure) and family 0xe48bff5a (RP2350 RISC-V), not for the "
       "RP2040 (family 0xe48bff56)"},
      {family_blocks({0x1c5f21b0, kFamilyAbsolute, 0xe48bff58, 0xe48bff5b, 0xbfdd4eee, 0xe48bff58}),
       "it is built for family 0x1c5f21b0, family 0xe48bff57 (Raspberry Pi absolute download), family 0xe48bff58 "
       "(Raspberry Pi data download), family 0xe48bff5b (RP2350 Arm non-secure) and others, not for the RP2040 "
       "(family 0xe48bff56)"},
      {unflagged, "no block is marked with the RP2040 family 0xe48bff56; 3 of its blocks carry no family id"},
      {rp2350_and_unflagged, "it is built for family 0xe48bff59 (RP2350 Arm secure), not for the RP2040 (family "
                             "0xe48bff56); 2 of its blocks carry no family id"},
      {not_main_flash, "its 3 RP2040 blocks are all marked \"not main flash\""},
      {big_payloads, "its RP2040 blocks carry 476-byte payloads; the boot ROM takes only 256-byte ones"},
      {damaged, "none of its 2 blocks has intact UF2 magic numbers"},
  };
  for (const auto &row : rows) {
    const uf2_report_t r = read_uf2(uf2_file(row.blocks));
    EXPECT_EQ(r.outcome, UF2_NO_COUNTED_BLOCK) << row.reason;
    EXPECT_EQ(reason_of(r), row.reason);
  }
}

// Where a block may write: a whole page inside flash (page-aligned) or
// inside RAM. A one-block image shows each address's verdict.
TEST(Uf2Read, TargetIsAWholePageInFlashOrRam) {
  // Rows put the end of RAM at 0x20042000: 0x20041F00 is the last page that fits, and 0x20041F01
  // would run one byte past it. The cache-as-RAM window runs from 0x15000000 to 0x15004000 and,
  // unlike main RAM, rejects an unaligned page. Past it, 0x15004000 counts as flash again.
  const struct {
    uint32_t address;
    uf2_outcome_t outcome;
    uf2_target_t target;
  } rows[] = {
      {0x10000000, UF2_COMPLETE, UF2_TARGET_FLASH},
      {0x1FFFFF00, UF2_COMPLETE, UF2_TARGET_FLASH},
      {0x10000080, UF2_RESTART_UNALIGNED, UF2_TARGET_NONE},
      {0x0FFFFF00, UF2_RESTART_ADDRESS, UF2_TARGET_NONE},
      {0x20000000, UF2_COMPLETE, UF2_TARGET_RAM},
      {0x20000080, UF2_COMPLETE, UF2_TARGET_RAM}, // RAM needs no alignment
      {0x20041F00, UF2_COMPLETE, UF2_TARGET_RAM},
      {0x20041F01, UF2_RESTART_ADDRESS, UF2_TARGET_NONE}, // its last byte lies past the end of RAM
      {0x20042000, UF2_RESTART_ADDRESS, UF2_TARGET_NONE},
      {0x15000000, UF2_COMPLETE, UF2_TARGET_RAM}, // the XIP cache as RAM, inside the flash window
      {0x15003F00, UF2_COMPLETE, UF2_TARGET_RAM},
      {0x15000080, UF2_RESTART_UNALIGNED, UF2_TARGET_NONE},
      {0x15004000, UF2_COMPLETE, UF2_TARGET_FLASH},
      {0xFFFFFF80, UF2_RESTART_ADDRESS, UF2_TARGET_NONE}, // would wrap around
      {0x00000000, UF2_RESTART_ADDRESS, UF2_TARGET_NONE},
  };
  for (const auto &row : rows) {
    // A one-block image, so that block's own verdict is the outcome and target of the whole file.
    const uf2_report_t r = read_uf2(uf2_file(uf2_flash_blocks(1, row.address)));
    EXPECT_EQ(r.outcome, row.outcome) << std::hex << row.address;
    EXPECT_EQ(r.target, row.target) << std::hex << row.address;
  }
}

// What restarts the download, and which block then begins the next one:
// a block with another count begins it itself; any other restarting block
// is dropped, and the next block begins it.
TEST(Uf2Read, RestartsForgetEverythingBefore) {
  // Block n of an image at page n of flash, with the given count; ram below does the same in RAM.
  const auto flash = [](uint32_t n, uint32_t count) {
    Uf2Block b;
    b.address = kRp2040Flash + 256 * n;
    b.number = n;
    b.count = count;
    return b;
  };
  const auto ram = [](uint32_t n, uint32_t count) {
    Uf2Block b;
    b.address = kRp2040Ram + 256 * n;
    b.number = n;
    b.count = count;
    return b;
  };
  // 0x30000000 lies in neither flash nor RAM, and +4 moves page 1 to 0x10000104, inside flash but
  // off a 256-byte boundary.
  Uf2Block outside = flash(1, 2);
  outside.address = 0x30000000;
  Uf2Block unaligned = flash(1, 2);
  unaligned.address += 4;

  // In "sent again", the restart at index 1 is dropped, and blocks 1 and 0 that follow begin a new
  // download that sees both numbers. In "RAM after flash", the RAM block 1 is dropped, so the new
  // download sees only block 0 and never completes. In "another count: begins anew itself", block
  // 0 of 1 starts and finishes a download alone. In "skipped blocks restart nothing", the RP2350
  // block is never counted, so it cannot restart anything.
  const struct {
    const char *what;
    std::vector<Uf2Block> blocks;
    uf2_outcome_t outcome;
    const char *reason;
  } rows[] = {
      {"address outside",
       {flash(0, 2), outside, flash(1, 2)},
       UF2_RESTART_ADDRESS,
       "block index 1 in the file targets 0x30000000, not wholly inside flash or RAM; the boot ROM restarts the "
       "download there"},
      {"... and the blocks before it sent again", {flash(0, 2), outside, flash(1, 2), flash(0, 2)}, UF2_COMPLETE, ""},
      {"unaligned flash",
       {flash(0, 2), unaligned, flash(1, 2)},
       UF2_RESTART_UNALIGNED,
       "block index 1 in the file targets 0x10000104, in flash but not on a 256-byte boundary; the boot ROM "
       "restarts the download there"},
      {"RAM after flash: dropped",
       {flash(0, 2), ram(1, 2), ram(0, 2)},
       UF2_RESTART_KIND,
       "block index 1 in the file targets RAM at 0x20000100 after blocks for flash; the boot ROM restarts the "
       "download there"},
      {"flash after RAM",
       {ram(0, 2), flash(1, 2), ram(1, 2)},
       UF2_RESTART_KIND,
       "block index 1 in the file targets flash at 0x10000100 after blocks for RAM; the boot ROM restarts the "
       "download there"},
      {"another count: begins anew itself", {flash(0, 3), flash(1, 3), flash(0, 1)}, UF2_COMPLETE, ""},
      {"another count",
       {flash(0, 3), flash(1, 2), flash(2, 3)},
       UF2_RESTART_COUNT,
       "block index 1 in the file says the image has 2 blocks, the blocks before it say 3; the boot ROM restarts "
       "the download there"},
      {"number not below count",
       {flash(0, 2), flash(2, 2), flash(1, 2)},
       UF2_RESTART_NUMBER,
       "block index 1 in the file is numbered 2, not below its block count 2; the boot ROM restarts the download "
       "there"},
      {"count 0",
       {flash(0, 0)},
       UF2_RESTART_NUMBER,
       "block index 0 in the file is numbered 0, not below its block count 0; the boot ROM restarts the download "
       "there"},
      {"skipped blocks restart nothing",
       {flash(0, 2), Uf2Block{.family = kFamilyRp2350ArmS}, flash(1, 2)},
       UF2_COMPLETE,
       ""},
  };
  for (const auto &row : rows) {
    const uf2_report_t r = read_uf2(uf2_file(row.blocks));
    EXPECT_EQ(r.outcome, row.outcome) << row.what;
    EXPECT_EQ(reason_of(r), row.reason) << row.what;
  }

  // Of several restarts the first is named: with one damaged count, the
  // block after it restarts too, returning to the old count.
  auto blocks = uf2_flash_blocks(154);
  // Block 9 says 155 and restarts the download. Block 10 returns to 154 and restarts it again,
  // giving two restarts, while the report keeps the index of the first.
  blocks[9].count = 155;
  const uf2_report_t r = read_uf2(uf2_file(blocks));
  EXPECT_EQ(r.restarts, 2u);
  EXPECT_EQ(r.restart_index, 9u);
  EXPECT_EQ(r.outcome, UF2_RESTART_COUNT);
}

// The ROM keeps a table of at most 1280 blocks for a RAM image: a larger one
// never begins, whatever its blocks hold. Flash has no such limit here.
TEST(Uf2Read, RamImageOfAtMost1280Blocks) {
  // Addresses wrap every 1024 pages, so every block lands inside RAM and only the count decides
  // the row. With 1281 blocks, pages 0 to 256 are reused.
  const auto ram_image = [](uint32_t n) {
    auto blocks = uf2_ram_blocks(n);
    for (uint32_t i = 0; i < n; ++i)
      blocks[i].address = kRp2040Ram + 256 * (i % 1024); // RAM holds only 1056 pages
    return blocks;
  };
  // The 1281-block RAM image fails at index 0: the first block's count is already too large. A
  // flash image of the same size completes.
  const struct {
    const char *what;
    std::vector<Uf2Block> blocks;
    uf2_outcome_t outcome;
    const char *reason;
  } rows[] = {
      {"1280 RAM blocks", ram_image(1280), UF2_COMPLETE, ""},
      {"1281 RAM blocks", ram_image(1281), UF2_RESTART_RAM_COUNT,
       "block index 0 in the file says the RAM image has 1281 blocks; the boot ROM keeps track of at most 1280 "
       "blocks for RAM, so it never completes the download"},
      {"1281 flash blocks", uf2_flash_blocks(1281), UF2_COMPLETE, ""},
  };
  for (const auto &row : rows) {
    const uf2_report_t r = read_uf2(uf2_file(row.blocks));
    EXPECT_EQ(r.outcome, row.outcome) << row.what;
    EXPECT_EQ(reason_of(r), row.reason) << row.what;
  }
}

// The ROM erases the 4 KiB sector where the first block of every 16 numbers
// lands. Block numbers that run on across an address gap elsewhere than at a
// 16-block, 4 KiB boundary leave pages written where nothing was erased, or
// erased after they were written; the download completes all the same.
TEST(Uf2Read, FlashBlockNumbersInStepWithSectors) {
  // The first run starts at flash, and the second run's addresses start again at second_base while
  // the block numbers keep counting on.
  const auto two_runs = [](uint32_t first, uint32_t second, uint32_t second_base) {
    auto blocks = uf2_flash_blocks(first + second);
    for (uint32_t i = first; i < first + second; ++i)
      blocks[i].address = second_base + 256 * (i - first);
    return blocks;
  };
  auto reversed = two_runs(10, 10, 0x10010000);
  std::reverse(reversed.begin(), reversed.end());
  auto in_step_reversed = uf2_flash_blocks(40);
  std::reverse(in_step_reversed.begin(), in_step_reversed.end());
  auto late_duplicate = uf2_flash_blocks(20);
  late_duplicate.push_back(late_duplicate[3]);
  late_duplicate.back().address = 0x10020000; // a number already seen writes nothing
  auto ram_gap = two_runs(10, 10, 0x20010000);
  for (uint32_t i = 0; i < 10; ++i)
    ram_gap[i].address = kRp2040Ram + 256 * i;

  const std::string rule = "; the ROM erases one sector per 16 block numbers, where the first of them lands, so "
                           "block numbers may run on across an address gap only at a 16-block, 4 KiB boundary";
  // Gap after 10: numbers 0-15 share the erase made where block 0 landed, 0x10000000. Blocks 10-15
  // at 0x10010000 hit an unerased sector, 6 pages. Reversed: block 15 is the first of 0-15 met, at
  // index 4, and erases 0x10010000 after blocks 16-19 were written there. Blocks 0-9 land
  // unerased, so 4+10 = 14 pages. Mid-sector: block 15 lands at 0x10001000 before block 16 erases
  // that sector, 1 page.
  const struct {
    const char *what;
    std::vector<Uf2Block> blocks;
    uf2_outcome_t outcome;
    std::string reason;
  } rows[] = {
      {"gap after 10 blocks", two_runs(10, 10, 0x10010000), UF2_SECTOR_MISMATCH,
       "block 10 (index 10 in the file) writes 0x10010000, in a 4 KiB flash sector the boot ROM has not erased" + rule +
           " (6 of the 20 pages would be wrong)"},
      {"the same, last block first", reversed, UF2_SECTOR_MISMATCH,
       "block 15 (index 4 in the file) is the first of blocks 0-15, so the boot ROM erases the 4 KiB flash sector "
       "at 0x10010000 there, after pages of the image were written to it" +
           rule + " (14 of the 20 pages would be wrong)"},
      {"image starting mid-sector", uf2_flash_blocks(20, 0x10000100), UF2_SECTOR_MISMATCH,
       "block 15 (index 15 in the file) writes 0x10001000, in a 4 KiB flash sector the boot ROM has not erased" + rule +
           " (1 of the 20 pages would be wrong)"},
      {"gap after 16 blocks", two_runs(16, 4, 0x10010000), UF2_COMPLETE, ""},
      {"in step, any order", in_step_reversed, UF2_COMPLETE, ""},
      {"repeated number elsewhere", late_duplicate, UF2_COMPLETE, ""},
      {"gap in a RAM image", ram_gap, UF2_COMPLETE, ""},
  };
  for (const auto &row : rows) {
    const uf2_report_t r = read_uf2(uf2_file(row.blocks));
    EXPECT_EQ(r.outcome, row.outcome) << row.what;
    // A sector mismatch spoils pages, but the download still completes, so every row here passes
    // uf2_rom_completes.
    EXPECT_TRUE(uf2_rom_completes(r.outcome)) << row.what;
    EXPECT_EQ(reason_of(r), row.reason) << row.what;
  }
}

// Numbers, not positions, decide completeness: order and duplicates do not matter, and a block
// after the last new number is never read.
TEST(Uf2Read, CompleteWhenEveryNumberIsSeen) {
  auto shuffled = uf2_flash_blocks(6);
  std::swap(shuffled[0], shuffled[5]);
  std::swap(shuffled[2], shuffled[3]);
  auto duplicates = uf2_flash_blocks(3);
  duplicates.insert(duplicates.begin() + 1, duplicates[0]);
  auto then_garbage = uf2_flash_blocks(3);
  then_garbage.push_back(Uf2Block{.address = 0x30000000, .count = 7}); // after completion: never read
  auto missing = uf2_flash_blocks(154);
  // Removes number 9; later positions 100 and 101 then hold numbers 101 and 102, so
  // missing_several lacks three numbers with 9 the lowest.
  missing.erase(missing.begin() + 9);
  auto missing_several = missing;
  missing_several.erase(missing_several.begin() + 100, missing_several.begin() + 102);
  auto cut_short = uf2_flash_blocks(154);
  // Keeps numbers 0-99, so 100 is named first and 154 - 100 = 54 are missing.
  cut_short.resize(100);

  const struct {
    const char *what;
    Bytes file;
    uf2_outcome_t outcome;
    const char *reason;
  } rows[] = {
      {"any order", uf2_file(shuffled), UF2_COMPLETE, ""},
      {"duplicates", uf2_file(duplicates), UF2_COMPLETE, ""},
      {"blocks after completion", uf2_file(then_garbage), UF2_COMPLETE, ""},
      {"one missing", uf2_file(missing), UF2_MISSING_BLOCK, "block 9 of 154 is missing or damaged"},
      {"three missing", uf2_file(missing_several), UF2_MISSING_BLOCK,
       "block 9 of 154 is missing or damaged (3 of the 154 are)"},
      {"cut short", uf2_file(cut_short), UF2_MISSING_BLOCK,
       "block 100 of 154 is missing or damaged (54 of the 154 are)"},
  };
  for (const auto &row : rows) {
    const uf2_report_t r = read_uf2(row.file);
    EXPECT_EQ(r.outcome, row.outcome) << row.what;
    EXPECT_EQ(reason_of(r), row.reason) << row.what;
  }
}

// A trailing part shorter than a block is not looked at, whatever it holds.
TEST(Uf2Read, TrailingPartOfABlockIsIgnored) {
  // Each tail is shorter than a 512-byte block, so file_blocks stays 2 and the partial block's
  // outside address never restarts anything.
  for (size_t tail : {1, 300, 511}) {
    Bytes file = uf2_file(uf2_flash_blocks(2));
    const Bytes extra = uf2_block_bytes(Uf2Block{.address = 0x30000000});
    file.insert(file.end(), extra.begin(), extra.begin() + static_cast<std::ptrdiff_t>(tail));
    const uf2_report_t r = read_uf2(file);
    EXPECT_EQ(r.outcome, UF2_COMPLETE) << tail;
    EXPECT_EQ(r.file_blocks, 2u) << tail;
  }
  const Bytes empty;
  // A file with no blocks at all has nothing counted, and reads the same as a file the ROM skips
  // whole.
  EXPECT_EQ(read_uf2(empty).outcome, UF2_NO_COUNTED_BLOCK);
}

// What the report says a complete download will do.
TEST(Uf2Read, ReportsWhatTheDownloadWrites) {
  // The 80 RP2350 blocks come first and are skipped, so the report describes only the 64 RP2040
  // blocks behind them.
  auto rp2350_first = uf2_flash_blocks(80, kRp2040Flash, kFamilyRp2350ArmS);
  const auto rp2040 = uf2_flash_blocks(64);
  rp2350_first.insert(rp2350_first.end(), rp2040.begin(), rp2040.end());
  const struct {
    const char *what;
    std::vector<Uf2Block> blocks;
    uf2_target_t target;
    uint32_t count, low, end;
  } rows[] = {
      {"flash image", uf2_flash_blocks(154), UF2_TARGET_FLASH, 154, 0x10000000, 0x10009A00},
      {"RAM image", uf2_ram_blocks(40, 0x20001000), UF2_TARGET_RAM, 40, 0x20001000, 0x20003800},
      {"universal RP2040 + RP2350", uf2_universal_blocks(64, 80), UF2_TARGET_FLASH, 64, 0x10000000, 0x10004000},
      {"universal, RP2350 first", rp2350_first, UF2_TARGET_FLASH, 64, 0x10000000, 0x10004000},
  };
  for (const auto &row : rows) {
    const uf2_report_t r = read_uf2(uf2_file(row.blocks));
    ASSERT_EQ(r.outcome, UF2_COMPLETE) << row.what;
    EXPECT_EQ(r.target, row.target) << row.what;
    EXPECT_EQ(r.block_count, row.count) << row.what;
    EXPECT_EQ(r.address_low, row.low) << row.what;
    EXPECT_EQ(r.address_end, row.end) << row.what;
  }
}

TEST(Uf2Reason, CutToTheBuffer) {
  const uf2_report_t r = read_uf2(uf2_file(uf2_flash_blocks(1, 0x30000000)));
  // Twelve bytes hold eleven characters and the terminating NUL, so the reason is cut to "block
  // index".
  char small[12];
  uf2_reason(&r, small, sizeof small);
  EXPECT_STREQ(small, "block index");
}

} // namespace
