// The message table: every kind the libraries report prints the text scripts have always read.
#include "driver/messages.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using driver::message_of;

// Each case gives the complete text, prefix and newline included, since scripts may match the
// whole line. One kind begins with FAIL and the others with FATAL. An entry count is printed in
// decimal, an offset in upper-case hexadecimal without padding: 0x1A0, not 0x000001A0. The values
// 4294967295 and 0xFFFFFFFF show that the largest 32-bit number is not printed as -1.
TEST(Messages, each_package_failure_prints_its_text_with_its_number) {
    using K = dbpf::FatalKind;
    struct Case {
        dbpf::Fatal fatal;
        std::string text;
    };
    const Case cases[] = {
        {dbpf::Fatal(K::header_not_rebuilt), "FAIL: Couldn't fix bad DBPF header!\n"},
        {dbpf::Fatal(K::not_dbpf), "FATAL: Specified file is not recognizeable DBPF!\n"},
        {dbpf::Fatal(K::index_outside_file), "FATAL: DBPF index lies outside the file: Probably corrupt file\n"},
        {dbpf::Fatal(K::index_too_short, 4294967295u),
         "FATAL: DBPF index too short for its 4294967295 entries: Probably corrupt file\n"},
        {dbpf::Fatal(K::resources_past_end),
         "FATAL: DBPF resources reach far past the end of the file: Probably corrupt file\n"},
        {dbpf::Fatal(K::resources_overlap),
         "FATAL: DBPF resources overlap far beyond the file's size: Probably corrupt file\n"},
        {dbpf::Fatal(K::stream_does_not_decode, 0x1A0),
         "FATAL: Couldn't decompress data at 0x1A0: Probably corrupt file\n"},
        {dbpf::Fatal(K::new_stream_does_not_decode_back, 0xFFFFFFFF),
         "FATAL: New compressed data at 0xFFFFFFFF does not decode back to the original\n"},
        {dbpf::Fatal(K::package_too_large),
         "FATAL: Package would exceed 4 GiB, beyond the reach of its 32-bit offsets\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(message_of(c.fatal).text(), c.text);
        // Findings are a text of their own, and a failure without any gives an empty one.
        EXPECT_EQ(driver::findings_text(c.fatal), "");
    }
    // The reason is the same message without its prefix and newline, fit to be placed inside
    // another line: broken_line, tested below, adds its own newline.
    EXPECT_EQ(message_of(dbpf::Fatal(K::stream_does_not_decode, 0x60)).reason,
              "Couldn't decompress data at 0x60: Probably corrupt file");
}

// The two kinds differ in form: the tail ends with an exclamation mark and the index follows a
// colon. The result holds the findings alone; the failure's own message comes from message_of.
TEST(Messages, repair_findings_print_before_the_failure_in_the_order_found) {
    dbpf::Fatal fatal(dbpf::FatalKind::index_outside_file);
    fatal.findings = {{dbpf::RepairFinding::Kind::unrecognized_tail, 0x5},
                      {dbpf::RepairFinding::Kind::bad_index, 0xFFFFFFFF}};
    EXPECT_EQ(driver::findings_text(fatal), "Unrecognized compression tail 0x5!\nBad index: 0xFFFFFFFF\n");
}

TEST(Messages, each_sims3pack_failure_prints_its_text_with_its_numbers) {
    using K = s3pack::FatalKind;
    // The constructor takes the kind and one number. A message that needs a second one reads it
    // from a field set afterwards, here the block.
    s3pack::Fatal negative_length(K::negative_length, -5);
    negative_length.block = 3;
    // 0x100000000 is 4294967296, one more than 32 bits can hold, so a number narrowed on its way
    // to the text would print as 0.
    s3pack::Fatal too_much(K::more_than_file_can_back, 0x100000000);
    too_much.file_length = 1234;
    struct Case {
        s3pack::Fatal fatal;
        std::string text;
    };
    // These numbers come from signed fields, so negative values must keep their sign. The LL
    // suffix makes the lowest 32-bit value a 64-bit constant before it is handed over.
    const Case cases[] = {
        {s3pack::Fatal(K::unexpected_magic_length, -1), "ERROR: Got unexpected value -1 instead of 7?\n"},
        {s3pack::Fatal(K::unexpected_magic_length, 0x7FFFFFFF),
         "ERROR: Got unexpected value 2147483647 instead of 7?\n"},
        {s3pack::Fatal(K::negative_manifest_length, -2147483648LL),
         "ERROR: Got negative manifest length -2147483648!\n"},
        {negative_length, "ERROR: Got negative length -5 for packaged file 3!\n"},
        {too_much,
         "ERROR: Sims3Pack needs 4294967296 bytes of packaged data, more than a file of 1234 bytes can back!\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(message_of(c.fatal).text(), c.text);
}

TEST(Messages, unusable_packaged_package_prints_what_the_package_found_and_says) {
    dbpf::Fatal package(dbpf::FatalKind::header_not_rebuilt);
    package.findings = {{dbpf::RepairFinding::Kind::bad_index, 8}};
    s3pack::Fatal fatal(s3pack::FatalKind::package_unusable);
    // The block number appears in neither text: for this kind the message is that of the package
    // inside, with its FAIL prefix.
    fatal.block = 2;
    fatal.package = std::make_shared<const dbpf::Fatal>(package);
    fatal.junk_magic = s3pack::JunkMagic{'T', 'S', '3', 'P', 'a', 'c', 'x'};
    // The junk magic comes first, then what was found in the package, although both are stored in
    // the one failure.
    EXPECT_EQ(driver::findings_text(fatal), "ERROR: Got junk 'TS3Pacx' instead of 'TS3Pack'!\nBad index: 0x8\n");
    EXPECT_EQ(message_of(fatal).text(), "FAIL: Couldn't fix bad DBPF header!\n");
}

// The seven bytes have no terminator of their own, so the text must end at the first zero or after
// the seventh byte. Here the zero in third place cuts it to 'TS', and the letters behind it are
// not printed.
TEST(Messages, junk_magic_prints_up_to_its_first_zero_byte) {
    EXPECT_EQ(driver::junk_magic_text({'T', 'S', 0, 'P', 'a', 'c', 'k'}),
              "ERROR: Got junk 'TS' instead of 'TS3Pack'!\n");
    EXPECT_EQ(driver::junk_magic_text({}), "ERROR: Got junk '' instead of 'TS3Pack'!\n");
}

TEST(Messages, each_refusal_prints_its_text_with_its_number) {
    using K = s3pack::RefusalKind;
    // 2147483648 is 2^31, exactly 2 GiB and so the smallest size that the words "2 GiB or more"
    // fit.
    EXPECT_EQ(message_of(s3pack::Refused(K::data_area_too_large, 2147483648u)).text(),
              "ERROR: Sims3Pack data area would be 2147483648 bytes, 2 GiB or more; not written!\n");
    // The third argument is the block. The 0 before it is the size, which this kind does not
    // print.
    EXPECT_EQ(message_of(s3pack::Refused(K::block_cannot_be_rewritten, 0, 7)).text(),
              "ERROR: Sims3Pack block 7 has an Offset, Length or Crc that cannot be rewritten; not written!\n");
    EXPECT_EQ(message_of(s3pack::Refused(K::manifest_too_large, 2147483700u)).text(),
              "ERROR: Sims3Pack manifest would be 2147483700 bytes, 2 GiB or more; not written!\n");
}

TEST(Messages, running_out_of_memory) {
    EXPECT_EQ(driver::out_of_memory().text(), "FATAL: Out of memory: the file is too large to be held in memory\n");
}

// The texts also say what happens to the record, and must agree with the store: a damaged one is
// started afresh, one of another format is left alone. No problem gives an empty text. Without a
// folder there is no path to name, so the line names the variable to set.
TEST(Messages, each_record_problem_is_one_line_that_names_the_folder) {
    using P = driver::RecordProblem;
    EXPECT_EQ(driver::record_problem_text(P::none, "/c"), "");
    EXPECT_EQ(driver::record_problem_text(P::no_folder, ""),
              "compressify: no cache folder for the record of files already done (set COMPRESSIFY_CACHE_DIR); every "
              "file is read "
              "again next time.\n");
    EXPECT_EQ(driver::record_problem_text(P::unreadable, "/c"),
              "compressify: the record of files already done in /c cannot be read; it is left alone.\n");
    EXPECT_EQ(driver::record_problem_text(P::damaged, "/c"),
              "compressify: the record of files already done in /c was damaged; it is started afresh.\n");
    EXPECT_EQ(driver::record_problem_text(P::other_format, "/c"),
              "compressify: the record of files already done in /c is a later version's; it is left alone.\n");
    EXPECT_EQ(driver::record_problem_text(P::unwritable, "/c"),
              "compressify: the record of files already done could not be saved in /c; the files handled now are read "
              "again next "
              "time.\n");
}

// The name holds a non-ASCII letter, which must come out as it went in. A rewritten file prints
// nothing but its name.
TEST(Messages, each_line_of_the_driver_prints_its_text_with_the_name) {
    using L = driver::FileLine;
    struct Case {
        L line;
        std::string text;
    };
    const Case cases[] = {
        {L::cannot_open, "Could not stat café.package\n"},
        {L::cannot_read, "ERROR: Couldn't read café.package!\n"},
        {L::not_sims3_package, "café.package: not a Sims3 package?\n"},
        {L::cannot_write, "ERROR: Couldn't write café.package!\n"},
        {L::cannot_open_for_writing, "Couldn't open café.package for writing!\n"},
        {L::cannot_reopen_writable, "ERROR: Couldn't reopen café.package as writeable!\n"},
        {L::rewritten, "café.package\n"},
        {L::fixed_only, "café.package - fix only\n"},
        {L::folder_unreadable, "ERROR: Couldn't read folder café.package!\n"},
        {L::sound, "café.package: OK\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(driver::line_of(c.line, "café.package"), c.text);
    EXPECT_EQ(driver::bad_file_line("a b.package", 95), "a b.package: Bad file 95!\n");
    EXPECT_EQ(driver::broken_line("a.package", "why"), "a.package: BROKEN: why\n");
    EXPECT_EQ(driver::unrecognized_letter_line('x'), "Unrecognized option 'x'\n");
    // The flag tells whether the option itself is known: true blames its value, false the whole
    // option.
    EXPECT_EQ(driver::bad_option_line("--jobs=0", true),
              "Bad value in '--jobs=0': a whole number from 1 to 256 is needed\n");
    EXPECT_EQ(driver::bad_option_line("--frob", false), "Unknown option '--frob'\n");
    // The arguments are files, files already done, bytes before and bytes after. Here 1000 - 750 =
    // 250 saved, and 250 / 1000 gives 25.0%.
    EXPECT_EQ(driver::stats_line(2, 0, 1000, 750),
              "Rewritten: 2 files, 1000 bytes before, 750 bytes after, saved 250 bytes (25.0%)\n");
    // Growth has its own wording instead of a negative saving: 1 byte on 100 is 1.0%.
    EXPECT_EQ(driver::stats_line(1, 0, 100, 101),
              "Rewritten: 1 files, 100 bytes before, 101 bytes after, grew by 1 bytes (1.0%)\n");
    // The part in brackets appears only when the second count is not zero, and equal sizes count
    // as 0 saved, not as growth.
    EXPECT_EQ(driver::stats_line(117, 113, 1000, 1000),
              "Rewritten: 117 files (113 already done), 1000 bytes before, 1000 bytes after, saved 0 bytes (0.0%)\n");
    EXPECT_EQ(driver::done_line(), "Done!\n");
}

}  // namespace
