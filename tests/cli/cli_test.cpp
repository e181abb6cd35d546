// Runs the compressify binary on files in a temporary folder and checks its output, exit status and the files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dbpf/package.h"
#include "fixtures.h"
#include "passes.h"
#include "s3pack/s3pack.h"
#include "tool_runner.h"

namespace {

namespace fs = std::filesystem;
using fixtures::bytes;

using tool::read_bytes;
using tool::temp_leftovers;
using tool::TempDir;
using tool::User;
using tool::write_bytes;

// ---------------------------------------------------------------- looking inside results

struct Loaded {
    // Copies of the bytes, in the order of the package's entries, so they stay usable after the
    // package is gone.
    std::vector<bytes> contents;   // every resource decompressed
    std::vector<bool> compressed;  // stored compressed, as written
};

// Leaves the package it was given decompressed. A caller that still needs the package's bytes as
// stored has to write them out before calling this.
Loaded load_package(dbpf::Package& package) {
    Loaded result;
    // The flags have to be collected before the decompress call below, since afterwards they would
    // no longer tell how the resources were stored.
    for (std::size_t i = 0; i < package.entries().size(); ++i)
        result.compressed.push_back(package.record(i).compressed != 0);
    support::Passes passes;
    package.decompress(passes.context);
    for (const auto& e : package.entries()) {
        const auto stored = package.data_of(e).bytes();
        result.contents.emplace_back(stored.begin(), stored.end());
    }
    return result;
}

// The length of 0 lets the package run to the end of the bytes. The package dies at the return,
// which is fine because the result holds copies.
Loaded load_package(const bytes& file) {
    dbpf::Package package(file, 0, 0);
    return load_package(package);
}

// The expected side of a comparison with Loaded::contents. It works position by position, so it
// relies on the package listing its resources in the order they were given.
std::vector<bytes> contents_of(const std::vector<fixtures::Resource>& resources) {
    std::vector<bytes> c;
    for (const auto& r : resources) c.push_back(r.data);
    return c;
}

// ---------------------------------------------------------------- the cases

struct File {
    std::string name{};
    bytes content{};
    // A mode other than 0644 marks the case as one that needs POSIX permissions, and EveryCase
    // skips it elsewhere.
    unsigned mode = 0644;
    // With this set, content and mode are ignored by both set_up() and check_files(). The path is
    // taken relative to the folder the link lies in, as symbolic links are.
    std::string link_to{};  // when set, name is a symbolic link to this path
};

// One run of the tool: the files to lay out, the arguments, and what must come of it. The defaults
// are expectations too: a case that gives no status or err demands status 0 and an empty standard
// error, and a file named in neither changed nor checked must keep its bytes.
struct Case {
    std::string title{};
    std::vector<File> files{};
    std::vector<std::string> args{};
    std::string out{};
    int status = 0;
    // Standard error: the lines that name files left unchanged, and their count.
    std::string err{};
    User user = User::root;
    // Folders that everyone may write; every other folder only root.
    std::vector<std::string> open_dirs{};
    // Files that end up with other bytes; every other file must be unchanged.
    std::map<std::string, bytes> changed{};
    // Checks for files whose exact new bytes are not spelled out, such as compressed ones. A name
    // found here is not looked up in changed.
    std::map<std::string, std::function<void(const bytes&)>> checked{};
};

// Compared character by character with standard output. It is expected alone when the letters
// clash or no file is named, and after a line naming the problem when a long option is bad.
const std::string USAGE =
    "usage: compressify [-d|-f] [-r] a.package [b.package ...]\n"
    "   -d   decompress all files\n"
    "   -f   fix only\n"
    "   -r   force repair\n"
    "   -s   ensmallen save file\n";

// The full text for --help, also compared exactly, so a change to the tool's help has to be made
// here as well.
const std::string HELP =
    "usage: compressify [-d|-f] [-r] [-s] [--check] [--dry-run] [--stats] [--jobs N] [--no-cache] [--help] "
    "[--version] FILE|FOLDER ...\n"
    "Compresses packages and Sims3Packs in place, or expands or repairs them; in a folder, every one at any depth.\n"
    "   -d            decompress every resource\n"
    "   -f            fix only: rewrite without changing compression; rebuild a \"DBPP\" header in place\n"
    "   -r            force repair: rebuild from the index a header that does not lead to it\n"
    "   -s            accepted; changes nothing\n"
    "   --check       read every file and say whether it can be rewritten safely; write nothing\n"
    "   --dry-run     do everything but replace the files, and print what the run would print\n"
    "   --stats       before \"Done!\", say how many files were rewritten and how many bytes that saved\n"
    "   --jobs N      handle N files at a time (also --jobs=N; default: one per core)\n"
    "   --no-cache    handle every file in full, without the record of files already done\n"
    "   --help        print this text\n"
    "   --version     print the program's name, version and platform\n"
    "Options go before the file names. Exit status: 0 when every file was handled, 1 when a file was left\n"
    "unchanged by a failure (named on standard error) or --check found one not OK, 2 for a bad option.\n";

// Three resources chosen to give both outcomes: 4000 and 2000 bytes that compress well around 300
// bytes that do not. The flag applies to the first and last; the middle one is stored plain either
// way, which is why the expected pattern after compression is true, false, true.
std::vector<fixtures::Resource> sample_resources(bool compressed) {
    std::vector<fixtures::Resource> r(3);
    r[0].data = fixtures::compressible(4000, 0);
    r[0].compressed = compressed;
    r[1].instance = 2;
    r[1].data = fixtures::incompressible(300, 7);
    r[2].type = 0x0333406C;
    r[2].instance = 3;
    r[2].data = fixtures::compressible(2000, 5);
    r[2].compressed = compressed;
    return r;
}

// The hexadecimal digits of the Crc value that starts at pos.
std::string crc_text(const bytes& file, std::size_t pos) {
    // Reads up to the "<" that opens the closing tag, or to the end of the file, so the caller has
    // to pass the position just after "<Crc>".
    std::string digits;
    while (pos < file.size() && file[pos] != '<') digits.push_back(static_cast<char>(file[pos++]));
    return digits;
}

// A package that the tool can shrink, and the same package compressed.
const bytes& plain_package() {
    // Built on first use and then shared, because the table refers to it in dozens of places.
    static const bytes b = fixtures::package(sample_resources(false));
    return b;
}
// The -d cases expect this file to turn into plain_package() byte for byte, so the two must differ
// in nothing but how their resources are stored.
const bytes& compressed_package() {
    static const bytes b = fixtures::package(sample_resources(true));
    return b;
}

// The same package with a "DBPP" header whose fields are garbage.
bytes damaged_header(bytes package) {
    package[3] = 'P';
    // These writes leave the version at 0x04 alone, so the file still counts as a package of
    // version 2. What the repair has to bring back includes the entry count at 0x24, the index
    // size at 0x2C and the index offset at 0x40.
    support::put_le32(package, 0x08, 7);
    support::put_le32(package, 0x10, 0x55555555);
    support::put_le32(package, 0x24, 0xFFFF);
    support::put_le32(package, 0x2C, 0);
    support::put_le32(package, 0x40, 0x7FFFFFF0);
    return package;
}

// "DBPP" with no index behind it: its last word is 1, not a tail word.
bytes unrepairable() {
    // 200 bytes is above the 95-byte limit for bad files, so the tool gets as far as trying the
    // repair.
    bytes b = fixtures::compressible(200, 3);
    b[0] = 'D';
    b[1] = 'B';
    b[2] = 'P';
    b[3] = 'P';
    // The message quotes this word, which is where the 0x1 in "Unrecognized compression tail 0x1!"
    // comes from.
    support::put_le32(b, b.size() - 4, 1);
    return b;
}

// Overwrites the major version at 0x04. With 1 there the file still starts with "DBPF" but is
// turned away as another kind of package.
bytes with_version(bytes package, std::uint32_t major) {
    support::put_le32(package, 0x04, major);
    return package;
}

// Overwrites the index offset at 0x40 and keeps the "DBPF" magic. Unlike a "DBPP" file, such a
// package is rebuilt under -r and is a fatal error without it.
bytes with_index_offset(bytes package, std::uint32_t offset) {
    support::put_le32(package, 0x40, offset);
    return package;
}

// A one-record package whose header says "DBPP": the rebuild needs two records.
bytes one_record_dbpp() {
    bytes b = fixtures::package({sample_resources(false)[0]});
    b[3] = 'P';
    return b;
}

// A package of 160 records that name one 56 KB stream, each read under a
// marker of its own and so each a resource of its own, each expanding
// 257-fold: 2.3 GB decoded, from a file of 60 KB.
bytes expanding_package() {
    const std::uint32_t copies = 14000;
    // The first command yields one literal byte and a copy of 1028, every later one a copy of
    // 1028, so 14,000 of them give 1 + 1028 * 14000 = 14,392,001 bytes. That still fits the three
    // size bytes this stream header has room for.
    const std::uint32_t size = 1 + 1028 * copies;
    bytes stream = {0x10,
                    0xFB,
                    static_cast<std::uint8_t>(size >> 16),
                    static_cast<std::uint8_t>(size >> 8),
                    static_cast<std::uint8_t>(size),
                    0xCD,
                    0x00,
                    0x00,
                    0xFF,
                    'z'};
    // Four bytes of input that repeat the last byte 1028 times: 1028 / 4 is the 257-fold growth
    // named above.
    for (std::uint32_t i = 1; i < copies; ++i) stream.insert(stream.end(), {0xCC, 0x00, 0x00, 0xFF});
    // Ends the stream without adding a literal.
    stream.push_back(0xFC);
    support::PackageBuilder p;
    p.add(stream, size, 0xFFFF);
    // Lists the first resource's stream again under the markers 1 to 159. Together with the 0xFFFF
    // of the first listing that makes 160 resources while the stream is stored once.
    for (std::uint16_t i = 1; i < 160; ++i) p.add_listing(0).compressed = i;
    return p.build();
}

const bytes& readme() {
    // Ten bytes, too few for a package header, so inside a Sims3Pack this is carried as a raw
    // file.
    static const bytes b = {'r', 'e', 'a', 'd', ' ', 'm', 'e', '!', '\r', '\n'};
    return b;
}

// The sample package with only its first resource stored compressed.
const bytes& mixed_package() {
    // The third resource would compress well too but is stored plain here. That is what tells the
    // default mode on a Sims3Pack, which re-encodes what was compressed, from the one on a
    // package, which compresses whatever gains from it.
    static const bytes b = [] {
        auto r = sample_resources(false);
        r[0].compressed = true;
        return fixtures::package(r);
    }();
    return b;
}

// Checks a Sims3Pack of the mixed package and the readme after the default
// mode: the compressed resource stays compressed, the uncompressed ones stay
// uncompressed, and the manifest describes exactly what was written.
void is_recompressed_mixed(const bytes& file) {
    // The compressed bytes cannot be written down in advance, so the packaged package is taken
    // from the result, wrapped in a freshly built Sims3Pack and compared with the whole file. That
    // proves the offsets, lengths and checksums; the contents are checked separately afterwards.
    s3pack::Sims3Pack pack(file);
    // These two checks are fatal to the test function because the lines after them use the first
    // item and its package.
    ASSERT_EQ(pack.items.size(), 2u);
    ASSERT_NE(pack.items[0]->file.package(), nullptr);
    auto& package = *pack.items[0]->file.package();
    bytes package_bytes;
    package.write(package_bytes);
    EXPECT_EQ(file, fixtures::s3pack({{"a.package", package_bytes}, {"readme.txt", readme()}}, true));
    // Has to come after the package was written out above, as it decompresses the packaged package
    // in place.
    const Loaded loaded = load_package(package);
    EXPECT_EQ(loaded.contents, contents_of(sample_resources(false)));
    // The last flag stays false although those 2000 bytes would shrink: in a Sims3Pack, resources
    // stored plain are left plain.
    EXPECT_EQ(loaded.compressed, (std::vector<bool>{true, false, false}));
}

// Checks that a file is the sample package, compressed where that pays.
void is_compressed_sample(const bytes& file) {
    const Loaded loaded = load_package(file);
    EXPECT_EQ(loaded.contents, contents_of(sample_resources(false)));
    EXPECT_EQ(loaded.compressed, (std::vector<bool>{true, false, true}));
    // Of 6300 bytes of content 6000 compress well, so falling below half is a bound that does not
    // depend on the exact output of the compressor.
    EXPECT_LT(file.size(), plain_package().size() / 2);
}

// Builds the table in groups: command line, kinds of file, modes, repair, fatal errors,
// permissions and links, Sims3Packs, folders and long options. Each entry runs in a temporary
// folder of its own, so entries do not depend on each other. A new one may go anywhere, though it
// shifts the numbers in the test names of those after it.
std::vector<Case> cases() {
    const bytes& plain = plain_package();
    const bytes& packed = compressed_package();
    std::vector<Case> c;

    // Command line.
    c.push_back({.title = "no arguments print the usage", .out = USAGE});
    // A mode with no file to work on gives the usage on standard output and status 0. That differs
    // from a bad long option further down, which ends with status 2.
    c.push_back({.title = "-d alone prints the usage", .args = {"-d"}, .out = USAGE});
    // The file is laid out just to prove that it is not touched: it appears in neither changed nor
    // checked, so check_files() demands the old bytes.
    c.push_back({.title = "-df refuses to run and touches no file",
                 .files = {{"a.package", plain}},
                 .args = {"-df", "a.package"},
                 .out = USAGE});
    c.push_back({.title = "-d -f refuses to run",
                 .files = {{"a.package", plain}},
                 .args = {"-d", "-f", "a.package"},
                 .out = USAGE});
    // An unknown letter costs a line of output and nothing more: the status stays 0 and the file
    // is compressed as with no option.
    c.push_back({.title = "unknown option letter is reported and the file handled by default",
                 .files = {{"a.package", plain}},
                 .args = {"-q", "a.package"},
                 .out = "Unrecognized option 'q'\na.package\nDone!\n",
                 .checked = {{"a.package", is_compressed_sample}}});
    // Here "--" is not an end-of-options marker. Its second dash is read as an option letter and
    // reported like the "q" above.
    c.push_back({.title = "-- reports the dash and goes on",
                 .files = {{"a.package", plain}},
                 .args = {"--", "a.package"},
                 .out = "Unrecognized option '-'\na.package\nDone!\n",
                 .checked = {{"a.package", is_compressed_sample}}});
    // With -f a package that is in order is written back to the same bytes, so no changed entry is
    // needed. The lone dash carries no letter and is passed over without a message.
    c.push_back({.title = "lone - and -s change nothing",
                 .files = {{"a.package", packed}},
                 .args = {"-", "-s", "-f", "a.package"},
                 .out = "a.package\nDone!\n"});
    // The check on a.package shows that the trailing "-d" did not take effect as an option either:
    // the package comes out compressed, not expanded.
    c.push_back({.title = "a name after the first file name is a file even when it starts with -",
                 .files = {{"a.package", plain}},
                 .args = {"a.package", "-d"},
                 .out = "a.package\nCould not stat -d\nDone!\n",
                 .status = 1,
                 .err = "compressify: -d: left unchanged: no such file; options go before file names\n1 file was left "
                        "unchanged (see above)\n",
                 .checked = {{"a.package", is_compressed_sample}}});
    // A name that does not exist gives a line on each stream and status 1, and the run still
    // reaches "Done!".
    c.push_back(
        {.title = "missing file",
         .args = {"nope.package"},
         .out = "Could not stat nope.package\nDone!\n",
         .status = 1,
         .err = "compressify: nope.package: left unchanged: no such file\n1 file was left unchanged (see above)\n"});
    c.push_back({.title = "a long option after the file names is a missing file, and is told to go before them",
                 .files = {{"a.package", plain}},
                 .args = {"a.package", "--stats"},
                 .out = "a.package\nCould not stat --stats\nDone!\n",
                 .status = 1,
                 .err = "compressify: --stats: left unchanged: no such file; options go before file names\n1 file was "
                        "left unchanged (see above)\n",
                 .checked = {{"a.package", is_compressed_sample}}});

    // File kinds.
    bytes short95(95, 0);
    // One byte short of the 96-byte header but with the right magic, so it is the length that
    // makes this file bad.
    short95[0] = 'D', short95[1] = 'B', short95[2] = 'P', short95[3] = 'F';
    // f96 is all zeros: it is long enough to be looked at, is no package, and so leaves no line.
    // The two bad files do not raise the status.
    c.push_back({.title = "files of 95 bytes or less are bad, 96 bytes pass the length test",
                 .files = {{"empty", {}}, {"f95", short95}, {"f96", bytes(96, 0)}},
                 .args = {"empty", "f95", "f96"},
                 .out = "empty: Bad file 0!\nf95: Bad file 95!\nDone!\n"});
    c.push_back({.title = "text file is passed over silently",
                 .files = {{"notes.txt", fixtures::compressible(200, 9)}},
                 .args = {"notes.txt"},
                 .out = "Done!\n"});
    // Files in a folder are printed by the path as walked, starting with the name given on the
    // command line.
    c.push_back({.title = "a named folder has its files handled",
                 .files = {{"sub/a.package", plain}},
                 .args = {"sub"},
                 .out = "sub/a.package\nDone!\n",
                 .checked = {{"sub/a.package", is_compressed_sample}}});
    // The slash at the end of the argument must not be doubled in the printed path. The package is
    // in order, so -f leaves its bytes alone.
    c.push_back({.title = "a named folder has its files handled under -f",
                 .files = {{"sub/a.package", plain}},
                 .args = {"-f", "sub/"},
                 .out = "sub/a.package\nDone!\n"});
    // This is a message on standard output alone: no line on standard error, and the status stays
    // 0.
    c.push_back({.title = "version 1 package is refused and unchanged",
                 .files = {{"v1.package", with_version(plain, 1)}},
                 .args = {"v1.package"},
                 .out = "v1.package: not a Sims3 package?\nDone!\n"});

    // The three modes on a package.
    c.push_back({.title = "default mode compresses what gains from it",
                 .files = {{"a.package", plain}},
                 .args = {"a.package"},
                 .out = "a.package\nDone!\n",
                 .checked = {{"a.package", is_compressed_sample}}});
    // Decompression is checked by exact bytes, which is possible because the result does not
    // depend on a compressor's choices.
    c.push_back({.title = "-d decompresses every resource",
                 .files = {{"c.package", packed}},
                 .args = {"-d", "c.package"},
                 .out = "c.package\nDone!\n",
                 .changed = {{"c.package", plain}}});
    // One package of each kind, and neither may change: -f must not compress the plain one nor
    // expand the compressed one.
    c.push_back({.title = "-f keeps every resource as stored",
                 .files = {{"c.package", packed}, {"p.package", plain}},
                 .args = {"-f", "c.package", "p.package"},
                 .out = "c.package\np.package\nDone!\n"});

    // Header repair.
    c.push_back({.title = "DBPP under -f gets its header rebuilt in place",
                 .files = {{"p.package", damaged_header(plain)}},
                 .args = {"-f", "p.package"},
                 .out = "p.package - fix only\nDone!\n",
                 .changed = {{"p.package", plain}}});
    // The "- fix only" line appears even though the repair failed; the failure shows in the tail
    // message before it, the status and standard error.
    c.push_back({.title = "DBPP under -f that cannot be repaired stays as it is",
                 .files = {{"bad.package", unrepairable()}},
                 .args = {"-f", "bad.package"},
                 .out = "Unrecognized compression tail 0x1!\nbad.package - fix only\nDone!\n",
                 .status = 1,
                 .err = "compressify: bad.package: left unchanged: its \"DBPP\" header could not be rebuilt from its "
                        "index\n1 file was left unchanged (see above)\n"});
    // Two steps in one run: the header is rebuilt in memory, then the package goes through -d like
    // any other. No "- fix only" is printed, since the whole file is rewritten.
    c.push_back({.title = "DBPP without -f is repaired and rewritten whole",
                 .files = {{"p.package", damaged_header(packed)}},
                 .args = {"-d", "p.package"},
                 .out = "p.package\nDone!\n",
                 .changed = {{"p.package", plain}}});
    // In contrast to -f, the name of the bad file is not printed on standard output. The second
    // file proves that the failure does not end the run.
    c.push_back({.title = "DBPP without -f that cannot be repaired is passed over",
                 .files = {{"bad.package", unrepairable()}, {"a.package", packed}},
                 .args = {"-d", "bad.package", "a.package"},
                 .out = "Unrecognized compression tail 0x1!\na.package\nDone!\n",
                 .status = 1,
                 .err = "compressify: bad.package: left unchanged: its \"DBPP\" header could not be rebuilt from its "
                        "index\n1 file was left unchanged (see above)\n",
                 .changed = {{"a.package", plain}}});

    // Fatal conditions.
    c.push_back({.title = "fatal first file stops the run before the second",
                 .files = {{"bad.package", fixtures::corrupt_package()}, {"a.package", plain}},
                 .args = {"bad.package", "a.package"},
                 .out = "FATAL: Couldn't decompress data at 0x60: Probably corrupt file\n",
                 .status = 1,
                 .err = "compressify: bad.package: left unchanged: its data at 0x60 does not decompress; it is "
                        "damaged\n"});

    // Permissions, links and names.
    c.push_back({.title = "read-only package without -f cannot be reopened",
                 .files = {{"ro.package", plain, 0444}, {"a.package", packed, 0666}},
                 .args = {"-d", "ro.package", "a.package"},
                 .out = "Couldn't open ro.package for writing!\nERROR: Couldn't write a.package!\nDone!\n",
                 .status = 1,
                 .err = "compressify: ro.package: left unchanged: it is read-only\ncompressify: a.package: left "
                        "unchanged: its folder is read-only\n2 files were left unchanged (see above)\n",
                 .user = User::nobody});
    // Repairing in place needs the file open for writing from the start, so a read-only file fails
    // at the first open. Without -f, as in the case above, it is read first and fails later with
    // another message.
    c.push_back(
        {.title = "read-only package under -f cannot be opened",
         .files = {{"ro.package", damaged_header(plain), 0444}},
         .args = {"-f", "ro.package"},
         .out = "Could not stat ro.package\nDone!\n",
         .status = 1,
         .err = "compressify: ro.package: left unchanged: it is read-only\n1 file was left unchanged (see above)\n",
         .user = User::nobody});
    // The link and its target are listed as two files. check_files() demands that the link is
    // still a link with the same text, and that the target got the new bytes.
    c.push_back({.title = "symbolic link keeps pointing at its target, which is replaced",
                 .files = {{"store/real.package", packed}, {"link.package", {}, 0644, "store/real.package"}},
                 .args = {"-d", "link.package"},
                 .out = "link.package\nDone!\n",
                 .changed = {{"store/real.package", plain}}});
    // Treated like a file that does not exist. The link itself has to survive the run.
    c.push_back(
        {.title = "dangling symbolic link cannot be opened",
         .files = {{"dangling.package", {}, 0644, "missing.package"}},
         .args = {"dangling.package"},
         .out = "Could not stat dangling.package\nDone!\n",
         .status = 1,
         .err =
             "compressify: dangling.package: left unchanged: no such file\n1 file was left unchanged (see above)\n"});
    // The output uses the link's name, while the check looks at the file under its real folder.
    // Links found inside a walked folder are another matter: see "loop" in the tree below.
    c.push_back({.title = "named symbolic link to a folder has the folder's files handled",
                 .files = {{"sub/a.package", plain}, {"sublink", {}, 0644, "sub"}},
                 .args = {"sublink"},
                 .out = "sublink/a.package\nDone!\n",
                 .checked = {{"sub/a.package", is_compressed_sample}}});
    // The temporary folder is not writable for this user but "store" is. The run can succeed only
    // if the replacement is made next to the target and not next to the link.
    c.push_back({.title = "link in a read-only directory: its target is replaced in the target's own directory",
                 .files = {{"store/real.package", packed, 0666}, {"link.package", {}, 0644, "store/real.package"}},
                 .args = {"-d", "link.package"},
                 .out = "link.package\nDone!\n",
                 .user = User::nobody,
                 .open_dirs = {"store"},
                 .changed = {{"store/real.package", plain}}});
    // The file's own mode of 0666 does not help: a Sims3Pack is replaced by a new file, and that
    // takes write permission on the folder.
    c.push_back({.title = "writable Sims3Pack in a read-only directory cannot be replaced",
                 .files = {{"s.Sims3Pack", fixtures::s3pack({{"a.package", packed}}, false), 0666}},
                 .args = {"s.Sims3Pack"},
                 .out = "ERROR: Couldn't write s.Sims3Pack!\nDone!\n",
                 .status = 1,
                 .err = "compressify: s.Sims3Pack: left unchanged: its folder is read-only\n1 file was left unchanged "
                        "(see above)\n",
                 .user = User::nobody});
    // The counterpart of the case above: the header is written into the existing file, so a
    // writable file in a folder closed to the user is enough.
    c.push_back({.title = "header rebuilt in place needs no write permission on the directory",
                 .files = {{"p.package", damaged_header(plain), 0666}},
                 .args = {"-f", "p.package"},
                 .out = "p.package - fix only\nDone!\n",
                 .user = User::nobody,
                 .changed = {{"p.package", plain}}});
    // The two escapes are the UTF-8 bytes of one letter. The dot after them also ends the second
    // escape, which would swallow a hexadecimal digit.
    c.push_back({.title = "names with spaces and non-ASCII letters",
                 .files = {{"my chair \xC3\xBC.package", packed}},
                 .args = {"-d", "my chair \xC3\xBC.package"},
                 .out = "my chair \xC3\xBC.package\nDone!\n",
                 .changed = {{"my chair \xC3\xBC.package", plain}}});

    // Force repair.
    const bytes lost_index = with_index_offset(plain, 0x7FFFFFF0);
    // A named file with a fatal error ends the run, so a.package is neither printed nor changed,
    // and "Done!" is absent.
    c.push_back({.title = "package whose header misplaces the index ends the run without -r",
                 .files = {{"lost.package", lost_index}, {"a.package", plain}},
                 .args = {"-f", "lost.package", "a.package"},
                 .out = "FATAL: DBPF index lies outside the file: Probably corrupt file\n",
                 .status = 1,
                 .err = "compressify: lost.package: left unchanged: its index lies outside the file; -r rebuilds the "
                        "header from the index\n"});
    // The letters are combined in one word. The second package is healthy and must pass through -r
    // and -f without a change.
    c.push_back({.title = "package whose header misplaces the index is rebuilt with -r",
                 .files = {{"lost.package", lost_index}, {"c.package", packed}},
                 .args = {"-rf", "lost.package", "c.package"},
                 .out = "lost.package\nc.package\nDone!\n",
                 .changed = {{"lost.package", plain}}});
    // The repair option must not keep the other mode from working: the package is expanded just as
    // with -d alone.
    c.push_back({.title = "-r changes nothing for a healthy package",
                 .files = {{"c.package", packed}},
                 .args = {"-r", "-d", "c.package"},
                 .out = "c.package\nDone!\n",
                 .changed = {{"c.package", plain}}});

    // Sims3Packs.
    const std::vector<fixtures::Packaged> packed_files = {{"a.package", packed}, {"readme.txt", readme()}};
    const std::vector<fixtures::Packaged> plain_files = {{"a.package", plain}, {"readme.txt", readme()}};
    // With true the fixture carries the offsets, lengths and checksums that the tool itself would
    // write, so this doubles as the expected result of a rewrite. With false those values still
    // have to be recomputed.
    const bytes written = fixtures::s3pack(packed_files, true);
    c.push_back({.title = "Sims3Pack under -f gets offsets, lengths and checksums recomputed",
                 .files = {{"s.Sims3Pack", fixtures::s3pack(packed_files, false)}},
                 .args = {"-f", "s.Sims3Pack"},
                 .out = "s.Sims3Pack\nDone!\n",
                 .changed = {{"s.Sims3Pack", written}}});
    // Rewriting must be stable: with no changed entry, the output has to equal the input to the
    // byte.
    c.push_back({.title = "Sims3Pack written by the tool is rewritten to the same bytes under -f",
                 .files = {{"s.Sims3Pack", written}},
                 .args = {"-f", "s.Sims3Pack"},
                 .out = "s.Sims3Pack\nDone!\n"});
    // The packaged package grows, so its Length and Crc and the Offset of the readme behind it all
    // change. The fixture built from the plain files has those new values.
    c.push_back({.title = "Sims3Pack under -d has every packaged package decompressed",
                 .files = {{"s.Sims3Pack", written}},
                 .args = {"-d", "s.Sims3Pack"},
                 .out = "s.Sims3Pack\nDone!\n",
                 .changed = {{"s.Sims3Pack", fixtures::s3pack(plain_files, true)}}});
    c.push_back({.title = "Sims3Pack by default re-encodes only what was stored compressed",
                 .files = {{"s.Sims3Pack",
                            fixtures::s3pack({{"a.package", mixed_package()}, {"readme.txt", readme()}}, false)}},
                 .args = {"s.Sims3Pack"},
                 .out = "s.Sims3Pack\nDone!\n",
                 .checked = {{"s.Sims3Pack", is_recompressed_mixed}}});
    // The name is printed as if handled and the status is 0, but a container with nothing to
    // rewrite keeps its bytes.
    c.push_back({.title = "Sims3Pack without a packaged-file block is left as it is",
                 .files = {{"empty.Sims3Pack", fixtures::s3pack_without_blocks()}},
                 .args = {"empty.Sims3Pack"},
                 .out = "empty.Sims3Pack\nDone!\n"});
    bytes magic8 = written;
    // The lowest byte of the little-endian length in front of "TS3Pack", so the value read is 8
    // and not 7.
    magic8[0] = 8;
    // Sims3Pack's constructor checks this length before anything else and throws Fatal, which ends
    // the run: the second container, whose values do need recomputing, stays as it is.
    c.push_back({.title = "Sims3Pack whose magic length is not 7 ends the run",
                 .files = {{"bad.Sims3Pack", magic8}, {"s.Sims3Pack", fixtures::s3pack(packed_files, false)}},
                 .args = {"bad.Sims3Pack", "s.Sims3Pack"},
                 .out = "ERROR: Got unexpected value 8 instead of 7?\n",
                 .status = 1,
                 .err = "compressify: bad.Sims3Pack: left unchanged: it begins like a Sims3Pack but is not one this "
                        "tool can read\n"});
    // A block without Offset for a file that no longer starts the data area.
    std::string no_offset = "<PackagedFile><Name>b</Name><Length>3</Length></PackagedFile>";
    // The 17-byte container header built by hand: the magic's length, the magic, the bytes 1 and
    // 1, and four bytes for the manifest length, filled in at position 13 below.
    bytes undescribable = {7, 0, 0, 0, 'T', 'S', '3', 'P', 'a', 'c', 'k', 1, 1, 0, 0, 0, 0};
    // Both blocks claim three bytes, and the second, having no Offset, reads from 0 as well. So
    // both packaged files come from the same "AAA", which is valid to load.
    const std::string manifest = "<Sims3Package><PackagedFile><Offset>0</Offset><Length>3</Length></PackagedFile>" +
                                 no_offset + "</Sims3Package>";
    support::put_le32(undescribable, 13, static_cast<std::uint32_t>(manifest.size()));
    undescribable.insert(undescribable.end(), manifest.begin(), manifest.end());
    undescribable.insert(undescribable.end(), {'A', 'A', 'A'});
    // On writing, the files are laid one after the other, which puts the second at offset 3. Its
    // block has no Offset element to say so, and a missing one stands for 0, so can_describe()
    // fails and place() throws Refused for i + 1 = 2. That is not fatal, and the next file is
    // still handled.
    c.push_back({.title = "Sims3Pack whose manifest could not describe its data is refused and the run goes on",
                 .files = {{"u.Sims3Pack", undescribable}, {"a.package", plain}},
                 .args = {"-f", "u.Sims3Pack", "a.package"},
                 .out = "ERROR: Sims3Pack block 2 has an Offset, Length or Crc that cannot be rewritten; not "
                        "written!\na.package\nDone!\n",
                 .status = 1,
                 .err = "compressify: u.Sims3Pack: left unchanged: its block 2 could not be written back as it is\n1 "
                        "file was left unchanged (see above)\n"});
    // Folders, and the options beyond the letters.
    bytes dbpf_short(50, 'x');
    // With the magic in place this counts as a broken package even when found in a folder. A file
    // without it, such as notes.txt, is passed over there in silence.
    std::copy_n("DBPF", 4, dbpf_short.begin());
    // Several entries are traps for the walk: a temporary file that holds a valid package, a link
    // back to the parent folder that would loop if followed, and a broken package between good
    // ones. The temporary file must be neither handled nor removed, which check_files() verifies.
    const std::vector<File> tree = {
        {"tree/a.package", plain},
        {"tree/notes.txt", bytes(40, 'n')},
        {"tree/sub/.gone.package.compressify.tmp", plain},
        {"tree/sub/b.package", plain},
        {"tree/sub/deeper/bad.package", fixtures::corrupt_package()},
        {"tree/sub/deeper/c.package", plain},
        {"tree/sub/loop", {}, 0644, ".."},
        {"tree/z/short.bin", dbpf_short},
    };
    // The lines follow the names within each folder, with "sub" and "z" taking their place among
    // them. The fatal line does not name its file; standard error does.
    const std::string tree_out =
        "tree/a.package\ntree/sub/b.package\nFATAL: Couldn't decompress data at 0x60: Probably corrupt file\n"
        "tree/sub/deeper/c.package\ntree/z/short.bin: Bad file 50!\nDone!\n";
    const std::map<std::string, std::function<void(const bytes&)>> tree_checked = {
        {"tree/a.package", is_compressed_sample},
        {"tree/sub/b.package", is_compressed_sample},
        {"tree/sub/deeper/c.package", is_compressed_sample}};
    // The number of files handled at a time must not show: all three runs are held to the same
    // output, in the same order.
    for (const char* jobs : {"--jobs=1", "--jobs=2", "--jobs=7"}) {
        c.push_back(
            {.title = std::string("a folder is walked in name order, a broken file in it ends nothing, ") + jobs,
             .files = tree,
             .args = {jobs, "tree"},
             .out = tree_out,
             .status = 1,
             .err = "compressify: tree/sub/deeper/bad.package: left unchanged: its data at 0x60 does not decompress; "
                    "it is damaged\n1 file was left unchanged (see above)\n",
             .checked = tree_checked});
    }
    // With three jobs, b.package may already be prepared when the failure of the file before it
    // comes up in order. It must then not be replaced, so it has no entry in checked and must keep
    // its bytes.
    c.push_back({.title = "a named broken file still ends the run with files prepared after it untouched",
                 .files = {{"bad.package", fixtures::corrupt_package()}, {"a.package", plain}, {"b.package", plain}},
                 .args = {"--jobs=3", "a.package", "bad.package", "b.package"},
                 .out = "a.package\nFATAL: Couldn't decompress data at 0x60: Probably corrupt file\n",
                 .status = 1,
                 .err = "compressify: bad.package: left unchanged: its data at 0x60 does not decompress; it is "
                        "damaged\n",
                 .checked = {{"a.package", is_compressed_sample}}});
    // With two jobs both mentions could be worked on at the same time and replace the file under
    // each other. The second has to find what the first left, and the result is still a sound
    // package.
    c.push_back({.title = "a file named twice is handled twice, one after the other",
                 .files = {{"a.package", plain}},
                 .args = {"--jobs=2", "a.package", "a.package"},
                 .out = "a.package\na.package\nDone!\n",
                 .checked = {{"a.package", is_compressed_sample}}});
    bytes wrong_crc = fixtures::s3pack(packed_files, true);
    const std::string canonical_crc = "<Crc>";
    // The 5 is the length of "<Crc>", which makes this the position of the first digit in the
    // first block.
    const std::size_t crc_at = std::string(wrong_crc.begin(), wrong_crc.end()).find(canonical_crc) + 5;
    // Picks a digit that surely differs from the one there: 1 becomes 2, any other digit becomes
    // 1. The value keeps its length, so the rest of the container stays as it was.
    wrong_crc[crc_at] = wrong_crc[crc_at] == '1' ? '2' : '1';
    // A file that can be repaired counts against the status as much as a broken one. The findings
    // go to standard output, so standard error stays empty. For the wrong checksum the line quotes
    // the stored value first and the computed one second.
    c.push_back(
        {.title = "--check says which files are broken and writes nothing",
         .files = {{"a.package", plain},
                   {"bad.package", fixtures::corrupt_package()},
                   {"p.package", damaged_header(plain)},
                   {"s.Sims3Pack", written},
                   {"t.Sims3Pack", wrong_crc},
                   {"notes.txt", bytes(200, 'n')}},
         .args = {"--check", "a.package", "bad.package", "p.package", "s.Sims3Pack", "t.Sims3Pack", "notes.txt"},
         .out = "a.package: OK\nbad.package: BROKEN: Couldn't decompress data at 0x60: Probably corrupt file\n"
                "p.package: REPAIRABLE: its header says \"DBPP\" (-f rebuilds it)\n"
                "s.Sims3Pack: OK\nt.Sims3Pack: REPAIRABLE: block 1: its Crc " +
                crc_text(wrong_crc, crc_at) + " does not match its data (" + crc_text(written, crc_at) +
                ") (-f rewrites it)\nnotes.txt: SKIPPED: not a package or Sims3Pack\nDone!\n",
         .status = 1});
    c.push_back(
        {.title = "--check counts a file it cannot open as not sound",
         .args = {"--check", "missing.package"},
         .out = "Could not stat missing.package\nDone!\n",
         .status = 1,
         .err = "compressify: missing.package: left unchanged: no such file\n1 file was left unchanged (see above)\n"});
    // Run as another user because root could read the file whatever its mode.
    c.push_back({.title = "--check counts a file it may not read as not sound",
                 .files = {{"a.package", plain, 0000}},
                 .args = {"--check", "a.package"},
                 .out = "Could not stat a.package\nDone!\n",
                 .status = 1,
                 .err = "compressify: a.package: left unchanged: permission to read it is denied\n1 file was left "
                        "unchanged (see above)\n",
                 .user = User::nobody});
    // The rebuild needs two records and this package has one. Promising that -f would help, as for
    // an ordinary "DBPP" file, would be wrong, so the verdict is BROKEN.
    c.push_back({.title = "--check names no rebuild for a DBPP header that -f cannot rebuild",
                 .files = {{"one.package", one_record_dbpp()}},
                 .args = {"--check", "one.package"},
                 .out = "one.package: BROKEN: its header says \"DBPP\" and cannot be rebuilt from its index (Bad "
                        "index: 0xFFFFFFFF)\nDone!\n",
                 .status = 1});
    // The container itself is small, about 60 KB, so the refusal must come from working out the
    // decoded size and not from the length of the file.
    const bytes expanding = fixtures::s3pack({{"e.package", expanding_package()}}, true);
    // 160 resources of 14,392,001 bytes make 2,302,720,160, and the remaining 3,948 bytes of the
    // figure are the package's header and index. The sum is above MAX_AREA, 2,147,483,647, so the
    // container is refused before a stream is decoded. --check reports the same finding as a
    // verdict, with nothing on standard error.
    for (const char* mode : {"-d", "--check"}) {
        const std::string m = mode;
        c.push_back({.title = "Sims3Pack whose data area would decode to 2 GiB is refused, and not OK under " + m,
                     .files = {{"e.Sims3Pack", expanding}},
                     .args = {mode, "e.Sims3Pack"},
                     .out = m == "-d" ? "ERROR: Sims3Pack data area would be 2302724108 bytes, 2 GiB or more; not "
                                        "written!\nDone!\n"
                                      : "e.Sims3Pack: BROKEN: Sims3Pack data area would be 2302724108 bytes, 2 GiB or "
                                        "more; not written!\nDone!\n",
                     .status = 1,
                     .err = m == "-d" ? "compressify: e.Sims3Pack: left unchanged: its packaged files would take 2 "
                                        "GiB or more\n1 file was left unchanged (see above)\n"
                                      : ""});
    }
    // Who named the file matters: a file of another kind gets a SKIPPED line when it was given on
    // the command line, while tree/notes.txt leaves no trace. The status is 1 because of the
    // repairable package, not because of the skipped files, as the next case shows.
    c.push_back({.title =
                     "--check: a header -r rebuilds is repairable, a named file of another kind or empty is skipped, "
                     "one found in a folder is silent",
                 .files = {{"lost.package", with_index_offset(plain, 0x7FFFFFF0)},
                           {"empty", {}},
                           {"v1.package", with_version(plain, 1)},
                           {"tree/notes.txt", readme()},
                           {"tree/a.package", plain}},
                 .args = {"--check", "lost.package", "empty", "v1.package", "tree"},
                 .out = "lost.package: REPAIRABLE: its index lies outside the file (-r rebuilds the header from the "
                        "index)\nempty: SKIPPED: not a package or Sims3Pack\nv1.package: SKIPPED: not a package or "
                        "Sims3Pack\ntree/a.package: OK\nDone!\n",
                 .status = 1});
    c.push_back({.title = "--check with only files of another kind ends with status 0",
                 .files = {{"notes.txt", readme()}},
                 .args = {"--check", "notes.txt"},
                 .out = "notes.txt: SKIPPED: not a package or Sims3Pack\nDone!\n"});
    c.push_back({.title = "--check on sound files ends with status 0",
                 .files = {{"a.package", plain}, {"s.Sims3Pack", written}},
                 .args = {"--check", "a.package", "s.Sims3Pack"},
                 .out = "a.package: OK\ns.Sims3Pack: OK\nDone!\n"});
    // Two kinds of mistake: values of --jobs outside 1 to 256 or not a number, and names that do
    // not exist. "--stats=1" belongs to the second kind, as that option takes no value.
    for (const char* word : {"--chek", "--jobs=0", "--jobs=x", "--jobs=", "--stats=1"}) {
        const std::string w = word;
        // Follows the same split as the tool: a word that starts with "--jobs=" has a bad value,
        // the others are unknown as a whole.
        const std::string problem = w.starts_with("--jobs=")
                                        ? "Bad value in '" + w + "': a whole number from 1 to 256 is needed\n"
                                        : "Unknown option '" + w + "'\n";
        // The valid "-d" before the bad word must not take effect: the command line is judged in
        // full before a file is opened.
        c.push_back({.title = "unknown long option or bad value touches nothing: " + w,
                     .files = {{"a.package", plain}},
                     .args = {"-d", word, "a.package"},
                     .out = problem + USAGE,
                     .status = 2});
    }
    // Under -f the plain packages are written back at the same size, so before and after agree and
    // the saving is 0. With --no-cache no file is counted as already done; the next case, without
    // it, shows that form of the line.
    c.push_back({.title = "--stats sums up what was rewritten",
                 .files = {{"a.package", plain}, {"b.package", plain}},
                 .args = {"-f", "--stats", "--no-cache", "a.package", "b.package"},
                 .out = "a.package\nb.package\nRewritten: 2 files, " + std::to_string(2 * plain.size()) +
                        " bytes before, " + std::to_string(2 * plain.size()) +
                        " bytes after, saved 0 bytes (0.0%)\nDone!\n"});
    // A header rebuilt in place does not leave the file as -f writes one.
    c.push_back({.title = "--stats counts apart the files a rewrite would leave as they are",
                 .files = {{"a.package", plain}, {"b.package", damaged_header(plain)}},
                 .args = {"-f", "--stats", "a.package", "b.package"},
                 .out = "a.package\nb.package - fix only\nRewritten: 2 files (1 already done), " +
                        std::to_string(2 * plain.size()) + " bytes before, " + std::to_string(2 * plain.size()) +
                        " bytes after, saved 0 bytes (0.0%)\nDone!\n",
                 .changed = {{"b.package", plain}}});
    // The file name is ignored, and as no such file is laid out, a tool that went on to handle it
    // would print more. The version and platform come from macros set by the build.
    c.push_back({.title = "--version",
                 .args = {"--version", "a.package"},
                 .out = "compressify " COMPRESSIFY_VERSION " (" COMPRESSIFY_PLATFORM_NAME ")\n"});
    c.push_back(
        {.title = "--help names the program and lists every option in one synopsis", .args = {"--help"}, .out = HELP});
    // The same run as with "--jobs=2", so "2" must be taken as the number and not as a file to
    // look for.
    c.push_back({.title = "--jobs takes its number as the next word too",
                 .files = tree,
                 .args = {"--jobs", "2", "tree"},
                 .out = tree_out,
                 .status = 1,
                 .err = "compressify: tree/sub/deeper/bad.package: left unchanged: its data at 0x60 does not "
                        "decompress; it is damaged\n1 file was left unchanged (see above)\n",
                 .checked = tree_checked});
    // The option is the last word, so there is nothing to take as its number. The message then
    // quotes the bare option, without an equals sign.
    c.push_back({.title = "--jobs without its number is a bad value",
                 .files = {{"a.package", plain}},
                 .args = {"--jobs"},
                 .out = "Bad value in '--jobs': a whole number from 1 to 256 is needed\n" + USAGE,
                 .status = 2});
    // A Sims3Pack has a message of its own here; for a package in the same state it is "Couldn't
    // open ... for writing!".
    c.push_back(
        {.title = "read-only Sims3Pack cannot be reopened",
         .files = {{"ro.Sims3Pack", fixtures::s3pack(packed_files, false), 0444}},
         .args = {"ro.Sims3Pack"},
         .out = "ERROR: Couldn't reopen ro.Sims3Pack as writeable!\nDone!\n",
         .status = 1,
         .err = "compressify: ro.Sims3Pack: left unchanged: it is read-only\n1 file was left unchanged (see above)\n",
         .user = User::nobody});
    return c;
}

// Lays the files out in the order given, creating the folders their names call for. Folders in
// open_dirs are made first, so that files placed in them find the folder with its wide mode
// already set.
void set_up(const fs::path& dir, const std::vector<File>& files, const std::vector<std::string>& open_dirs = {}) {
    for (const std::string& d : open_dirs) {
        fs::create_directories(dir / d);
        fs::permissions(dir / d, fs::perms(0777));
    }
    for (const File& f : files) {
        const fs::path p = dir / tool::utf8_path(f.name);
        fs::create_directories(p.parent_path());
        if (!f.link_to.empty()) {
            // The target does not have to exist, which the dangling link depends on.
            fs::create_symlink(f.link_to, p);
            continue;
        }
        write_bytes(p, f.content);
        // Set after the content was written, since a mode such as 0444 or 0000 could keep the test
        // itself from writing the file.
        fs::permissions(p, fs::perms(f.mode));
    }
}

// Judges the folder after the run: links by their text, files by a check, by new bytes or by the
// old ones, then modes, then leftovers. The name of the file is added to a failure through
// SCOPED_TRACE.
void check_files(const fs::path& dir, const Case& c) {
    for (const File& f : c.files) {
        SCOPED_TRACE(f.name);
        const fs::path p = dir / tool::utf8_path(f.name);
        // The file behind a link is not followed here. Where its bytes matter, the case lists it
        // as a file of its own.
        if (!f.link_to.empty()) {
            ASSERT_TRUE(fs::is_symlink(p));
            EXPECT_EQ(fs::read_symlink(p), fs::path(f.link_to));
            continue;
        }
        ASSERT_TRUE(fs::is_regular_file(p));
        const bytes now = read_bytes(p);
        // The order gives checked priority over changed, and a file in neither falls through to
        // the demand that nothing changed.
        if (auto it = c.checked.find(f.name); it != c.checked.end()) {
            it->second(now);
        } else if (auto ch = c.changed.find(f.name); ch != c.changed.end()) {
            EXPECT_EQ(now, ch->second);
        } else {
            EXPECT_EQ(now, f.content) << "file changed";
        }
        // A replaced file is a new one, so this shows that the tool carries the old mode over to
        // it.
        if (tool::posix_tools()) {
            EXPECT_EQ(fs::status(p).permissions(), fs::perms(f.mode)) << "permission bits changed";
        }
    }
    // No temporary file is left but those the case put there itself.
    std::vector<std::string> planted;
    for (const File& f : c.files) {
        // For a name without a slash find_last_of gives npos, and adding 1 wraps that to 0, so the
        // whole name is kept.
        const std::string name = f.name.substr(f.name.find_last_of('/') + 1);
        if (name.ends_with(".compressify.tmp")) planted.push_back(name);
    }
    EXPECT_EQ(temp_leftovers(dir), planted);
}

// The table, built once for all its cases.
const std::vector<Case>& all_cases() {
    // Both the test names and the tests look cases up here by index, so they have to see the same
    // table.
    static const std::vector<Case> table = cases();
    return table;
}

// A case's test name: its title with every run of other characters than
// letters and digits made one underscore, and its place in the table.
std::string case_name(const ::testing::TestParamInfo<std::size_t>& info) {
    // GoogleTest accepts letters, digits and underscores in such names and wants them unique,
    // hence the number. The second case, "-d alone prints the usage", becomes
    // "d_alone_prints_the_usage1": the leading dash leaves no underscore because the name is still
    // empty.
    std::string name;
    for (const char ch : all_cases()[info.param].title) {
        const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        if (keep) {
            name += ch;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    return name + std::to_string(info.param);
}

// The parameter is an index into all_cases(), so the file contents in a case are not copied into
// the test parameter.
class EveryCase : public ::testing::TestWithParam<std::size_t> {};

// Runs one entry of the table in a fresh folder, then compares both streams and the status before
// looking at the files. The comparisons do not stop the test, so a failing case shows all its
// differences at once.
TEST_P(EveryCase, prints_exits_and_leaves_files_as_expected) {
    const Case& c = all_cases()[GetParam()];
    SCOPED_TRACE(c.title);
    // Only root can run the tool as another user, one who cannot write
    // what the test set up.
    if (c.user == User::nobody && !tool::can_switch_user()) {
        GTEST_SKIP() << "needs root on a POSIX system, to run the tool as another user";
    }
    // Permission bits and symbolic links are POSIX's.
    const bool posix_files =
        std::any_of(c.files.begin(), c.files.end(), [](const File& f) { return f.mode != 0644 || !f.link_to.empty(); });
    if (posix_files && !tool::posix_tools()) GTEST_SKIP() << "needs POSIX permissions or links";
    TempDir dir;
    set_up(dir.path(), c.files, c.open_dirs);
    // The folder is the tool's working directory, which is why arguments and printed paths in the
    // table can be relative.
    const tool::Outcome got = tool::run(dir.path(), c.args, {.user = c.user});
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.err, c.err);
    check_files(dir.path(), c);
}

// The range ends at the table's size, so an entry added to cases() is run without a change here.
INSTANTIATE_TEST_SUITE_P(CommandLine, EveryCase, ::testing::Range<std::size_t>(0, all_cases().size()), case_name);

// A folder the user may not read gets one message; the walk goes on and the
// run ends with status 1. Checked as an unprivileged user, for whom
// permissions count, and under --check, which needs no write access.
TEST(CommandLine, folder_that_cannot_be_read_is_reported_and_the_walk_goes_on) {
    if (!tool::can_switch_user()) GTEST_SKIP() << "needs root on a POSIX system, to run the tool as another user";
    TempDir dir;
    set_up(dir.path(), {{"tree/a/x.package", plain_package()}, {"tree/b/y.package", plain_package()}});
    // Done after set_up(), which still had to write into the folder. The mode leaves access to the
    // owner, who is the user running the test and not the one running the tool.
    fs::permissions(dir.path() / "tree/a", fs::perms(0700));
    const tool::Outcome got = tool::run(dir.path(), {"--check", "tree"}, {.user = User::nobody});
    // The unreadable folder takes the place in the output that its files would have had, before
    // "tree/b".
    EXPECT_EQ(got.out, "ERROR: Couldn't read folder tree/a!\ntree/b/y.package: OK\nDone!\n");
    EXPECT_EQ(got.status, 1);
}

// Every file under dir with its bytes and modification time, and every
// folder: what a dry run must leave as it was.
std::map<std::string, std::pair<bytes, fs::file_time_type>> listing(const fs::path& dir) {
    // Keyed by the path relative to dir, so the listing does not depend on where the temporary
    // folder lies.
    std::map<std::string, std::pair<bytes, fs::file_time_type>> found;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(e.path(), dir).generic_string();
        // A folder is recorded with empty bytes but with its time. As making or removing an entry
        // changes that time, a temporary file that came and went can show up too.
        found[name] = {e.is_regular_file() ? read_bytes(e.path()) : bytes{}, fs::last_write_time(e.path())};
    }
    return found;
}

// --dry-run prints what the run would print, --stats included, and leaves
// every file, its time and the folder's listing as they were: no file
// replaced, no temporary file left.
TEST(CommandLine, dry_run_prints_what_the_run_would_and_leaves_every_file_as_it_was) {
    // One file for each path through the tool: to compress, already compressed, to repair, a
    // Sims3Pack, a file of another kind and a broken one. This way the dry run's output covers
    // errors as well as successes.
    const std::vector<File> files = {
        {"tree/a.package", plain_package()},
        {"tree/c.package", compressed_package()},
        {"tree/p.package", damaged_header(plain_package())},
        {"tree/s.Sims3Pack", fixtures::s3pack({{"a.package", plain_package()}, {"readme.txt", readme()}}, false)},
        {"tree/notes.txt", readme()},
        {"tree/sub/bad.package", fixtures::corrupt_package()},
    };
    // The first list names its type because the loop has to deduce the element type from it; the
    // bare braces after it do not contribute.
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--stats"}, {"-d", "--stats"}, {"-f", "--stats", "--jobs=2"}}) {
        std::string mode;
        for (const std::string& o : options) mode += o + " ";
        SCOPED_TRACE(mode);
        // Two folders with the same files, so that neither run can affect what the other finds.
        TempDir dry;
        TempDir real;
        set_up(dry.path(), files);
        set_up(real.path(), files);
        const auto before = listing(dry.path());

        std::vector<std::string> dry_args = {"--dry-run"};
        dry_args.insert(dry_args.end(), options.begin(), options.end());
        dry_args.push_back("tree");
        std::vector<std::string> real_args = options;
        real_args.push_back("tree");
        const tool::Outcome dry_run = tool::run(dry.path(), dry_args);
        const tool::Outcome real_run = tool::run(real.path(), real_args);

        // The outputs are compared with each other and not with a fixed text, so this test needs
        // no change when a message does.
        EXPECT_EQ(dry_run.out, real_run.out);
        EXPECT_EQ(dry_run.err, real_run.err);
        EXPECT_EQ(dry_run.status, real_run.status);
        // Without this, two runs that both left out the --stats line would pass as equal.
        EXPECT_NE(dry_run.out.find("Rewritten: "), std::string::npos) << dry_run.out;
        // Compared inside EXPECT_TRUE so that a failure prints the short message and not the bytes
        // of all the files.
        EXPECT_TRUE(listing(dry.path()) == before) << "a file, its time or the listing changed";
        // The real run did change something, so the comparison meant something.
        EXPECT_FALSE(listing(real.path()) == before);
    }
}

// A folder the user may list but not search (mode 0444): its entries can be
// named but not examined, so its files cannot be handled; that gets the
// folder's message and status 1 too, instead of losing the files in silence.
TEST(CommandLine, folder_that_can_be_listed_but_not_searched_is_reported) {
    if (!tool::can_switch_user()) GTEST_SKIP() << "needs root on a POSIX system, to run the tool as another user";
    TempDir dir;
    set_up(dir.path(), {{"tree/a/x.package", plain_package()}, {"tree/b/y.package", plain_package()}});
    // Read permission without search permission: the names in the folder can be listed, but
    // looking at an entry fails.
    fs::permissions(dir.path() / "tree/a", fs::perms(0444));
    const tool::Outcome got = tool::run(dir.path(), {"--check", "tree"}, {.user = User::nobody});
    // The same text as for a folder that cannot be read at all, and again one line however many
    // files are inside.
    EXPECT_EQ(got.out, "ERROR: Couldn't read folder tree/a!\ntree/b/y.package: OK\nDone!\n");
    EXPECT_EQ(got.status, 1);
}

// Puts a folder back where it was made when the test ends, so that the
// temporary folder, whose removal works through whole paths, can go.
class MovedBack {
   public:
    // The move happens on construction, so the object has to live exactly as long as the folder is
    // needed at its new place.
    MovedBack(fs::path from, fs::path to) : from_(std::move(from)), to_(std::move(to)) { fs::rename(from_, to_); }
    // A copy would move the folder back a second time when it is destroyed.
    MovedBack(const MovedBack&) = delete;
    MovedBack& operator=(const MovedBack&) = delete;
    ~MovedBack() {
        // Takes the error code and drops it, because an exception thrown out of a destructor would
        // end the program, and with it the remaining tests.
        std::error_code ignored;
        fs::rename(to_, from_, ignored);
    }

   private:
    fs::path from_;
    fs::path to_;
};

// A file deeper than the longest path the system takes in one call (4,096
// bytes on Linux: 17 folders of 250-byte names) is found, judged and
// rewritten like any other, its name printed as walked. The tree is made in
// two halves, each within the limit, one then moved into the other.
TEST(CommandLine, file_past_the_path_limit_is_walked_checked_and_rewritten) {
    // Windows takes such paths in their "\\?\" form (WindowsNames tests a
    // path past its own limit); Wine passes them on to the host whole.
    if (!tool::posix_tools()) GTEST_SKIP() << "the path limit of 4,096 bytes is the POSIX system's";
    TempDir dir;
    std::vector<std::string> levels;
    // A name of 250 bytes stays under the usual limit of 255 for a single name. The letters "a" to
    // "q" tell the levels apart.
    for (int i = 0; i < 17; ++i) levels.push_back(std::string(250, static_cast<char>('a' + i)));
    fs::path upper = dir.path() / "tree";
    std::string walked = "tree";
    // Eight levels of 251 bytes, slash included, come to 2,008 bytes here, and the nine below to
    // 2,259, so either half can be created by an ordinary path.
    for (int i = 0; i < 8; ++i) upper /= levels[i];
    fs::path lower = dir.path() / "lower";
    for (int i = 8; i < 17; ++i) lower /= levels[i];
    for (const std::string& level : levels) walked += "/" + level;
    walked += "/x.package";
    // 4 bytes for "tree", 17 * 251 = 4,267 for the folders and 10 for "/x.package" make 4,281. The
    // check fails the test early if a change to the numbers brings the path under the limit.
    ASSERT_GT(walked.size(), 4096u);
    fs::create_directories(upper);
    fs::create_directories(lower);
    write_bytes(lower / "x.package", plain_package());
    {
        // Moves the top folder of the lower half, not "lower" itself, so that the ninth level
        // follows the eighth. Both paths in the rename are short enough for one call.
        const MovedBack moved(dir.path() / "lower" / levels[8], upper / levels[8]);
        const tool::Outcome checked = tool::run(dir.path(), {"--check", "tree"});
        EXPECT_EQ(checked.out, walked + ": OK\nDone!\n");
        EXPECT_EQ(checked.status, 0);
        const tool::Outcome rewritten = tool::run(dir.path(), {"tree"});
        EXPECT_EQ(rewritten.out, walked + "\nDone!\n");
        EXPECT_EQ(rewritten.status, 0);
    }
    // The block above has ended, so the lower half is back in its first place and the file can be
    // read by a short path.
    is_compressed_sample(read_bytes(lower / "x.package"));
    EXPECT_EQ(temp_leftovers(dir.path()), std::vector<std::string>{});
}

// A write that fails half-way (here at the process's file-size limit) must
// cost nothing: the original stays, the temporary file goes, the error is
// reported instead of the path, and the next file is handled.
TEST(CommandLine, failing_write_keeps_the_original_and_goes_on) {
    if (!tool::posix_tools()) GTEST_SKIP() << "needs a POSIX file-size limit";
    TempDir dir;
    std::vector<fixtures::Resource> big(1);
    // 64 KiB that do not compress, four times the limit set below, so writing the new file must
    // fail part of the way through.
    big[0].data = fixtures::incompressible(64 * 1024, 11);
    const bytes big_package = fixtures::package(big);
    const bytes& small_package = compressed_package();
    // The second file has to fit under the limit, or its success would not be possible and the
    // test would prove nothing.
    ASSERT_LT(small_package.size(), 16 * 1024u);
    set_up(dir.path(), {{"big.package", big_package}, {"small.package", small_package}});

    const tool::Outcome got = tool::run(dir.path(), {"-f", "big.package", "small.package"}, {.fsize_limit = 16 * 1024});
    // The error stands where the path would have been printed. The small package is written by the
    // same process after the failure.
    EXPECT_EQ(got.out, "ERROR: Couldn't write big.package!\nsmall.package\nDone!\n");
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err,
              "compressify: big.package: left unchanged: it could not be written\n1 file was left unchanged (see "
              "above)\n");
    EXPECT_EQ(read_bytes(dir.path() / "big.package"), big_package);
    EXPECT_EQ(read_bytes(dir.path() / "small.package"), small_package);
    EXPECT_EQ(temp_leftovers(dir.path()), std::vector<std::string>{});
}

}  // namespace

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Set when the address sanitizer is on. The tests with a memory limit then skip themselves at run
// time, so their code is compiled in either build.
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// However many files are handled at a time, no more are held open than the
// system allows: with a low limit that the tool cannot raise, every file of a
// large folder is still rewritten, and said so in order.
TEST(CommandLine, many_files_at_a_time_stay_within_the_limit_of_open_files) {
    if (!tool::posix_tools()) GTEST_SKIP() << "needs a POSIX limit on open files";
    TempDir dir;
    constexpr int FILES = 300;
    std::vector<fixtures::Resource> resources(4);
    for (std::size_t i = 0; i < resources.size(); ++i) {
        resources[i].instance = i + 1;
        resources[i].data = fixtures::incompressible(4000, static_cast<std::uint32_t>(i));
    }
    const bytes package = fixtures::package(resources);
    std::string expected;
    for (int i = 0; i < FILES; ++i) {
        // Counting from 1000 keeps the numbers at four digits, so name order is the order of
        // creation: p1000 to p1299. The expected output depends on that.
        const std::string name = "tree/p" + std::to_string(1000 + i) + ".package";
        set_up(dir.path(), {{name, package}});
        expected += name + "\n";
    }
    // 300 files and up to 256 jobs stand against a limit of 100 open files, so a tool that opened
    // a file for each job would run out.
    expected += "Done!\n";
    // Without the record, which would know the copies after the first as
    // done and hold nothing open for them.
    for (const char* mode : {"-f", "-d"}) {
        // The second mode works on the files the first one left. The resources are stored plain,
        // so both rewrite the whole folder.
        SCOPED_TRACE(mode);
        const tool::Outcome got =
            tool::run(dir.path(), {mode, "--no-cache", "--jobs=256", "tree"}, {.open_files_limit = 100});
        EXPECT_EQ(got.out, expected);
        EXPECT_EQ(got.status, 0);
    }
}

// Running out of memory ends the run with a message, not a crash, and touches
// nothing. The file is sparse: 1 GiB long, all but its header zeros.
TEST(CommandLine, file_larger_than_memory_ends_the_run_with_a_message) {
    if (SANITIZED) GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
    if (!tool::posix_tools()) GTEST_SKIP() << "needs a POSIX limit on the address space";
    TempDir dir;
    bytes header = compressed_package();
    // Keeps the 96-byte header alone, enough for the file to be taken as a package.
    header.resize(96);
    set_up(dir.path(), {{"huge.package", header}, {"a.package", plain_package()}});
    // Extends the file with zeros, which takes hardly any disk space on a file system with sparse
    // files.
    fs::resize_file(dir.path() / "huge.package", std::uintmax_t{1} << 30);

    const tool::Outcome got =
        tool::run(dir.path(), {"huge.package", "a.package"}, {.memory_limit = std::uint64_t{256} << 20});
    // No "Done!" and no line for a.package: this error ends the run, even though the second file
    // would fit in memory.
    EXPECT_EQ(got.out, "FATAL: Out of memory: the file is too large to be held in memory\n");
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(fs::file_size(dir.path() / "huge.package"), std::uintmax_t{1} << 30);
    EXPECT_EQ(read_bytes(dir.path() / "a.package"), plain_package());
}

// The default mode never decodes a stream whose content the compressor
// cannot take (over 16 MiB): it could not be encoded anew, so it is kept as
// it is. Two resources that share one 4.4 MB stream decoding to 1.13 GB each
// are rewritten within a memory limit of 256 MiB, their stream unchanged.
TEST(CommandLine, default_mode_keeps_a_stream_too_long_to_encode_without_decoding_it) {
    if (SANITIZED) GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
    if (!tool::posix_tools()) GTEST_SKIP() << "needs a POSIX limit on the address space";
    const std::uint32_t copies = 1100000;
    // 1 + 1028 * 1,100,000 = 1,130,800,001 bytes. That needs more than 24 bits, so the stream
    // below starts with 0x90, the form with four size bytes, where expanding_package() could use
    // 0x10 and three.
    const std::uint32_t size = 1 + 1028 * copies;
    bytes stream = {0x90,
                    0xFB,
                    static_cast<std::uint8_t>(size >> 24),
                    static_cast<std::uint8_t>(size >> 16),
                    static_cast<std::uint8_t>(size >> 8),
                    static_cast<std::uint8_t>(size),
                    0xCD,
                    0x00,
                    0x00,
                    0xFF,
                    'z'};
    stream.reserve(stream.size() + 4 * std::size_t{copies});
    for (std::uint32_t i = 1; i < copies; ++i) stream.insert(stream.end(), {0xCC, 0x00, 0x00, 0xFF});
    stream.push_back(0xFC);
    support::PackageBuilder p;
    p.add(stream, size, 0xFFFF);
    // Names the first stream once more under another marker, which makes two resources while the
    // 4.4 MB are stored once.
    p.add_listing(0).compressed = 1;
    const bytes package = p.build();

    TempDir dir;
    set_up(dir.path(), {{"big.package", package}});
    const tool::Outcome got =
        tool::run(dir.path(), {"--jobs=1", "big.package"}, {.memory_limit = std::uint64_t{256} << 20});
    // 256 MiB is less than a quarter of what one stream decodes to, so a tool that decoded it into
    // memory could not get this far.
    EXPECT_EQ(got.out, "big.package\nDone!\n");
    EXPECT_EQ(got.status, 0);
    const bytes after = read_bytes(dir.path() / "big.package");
    dbpf::Package loaded(after, 0, 0);
    // The count guards the loop below, which would pass without checking anything if the list were
    // empty.
    ASSERT_EQ(loaded.stored_data().size(), 2u);
    for (const dbpf::StoredData& data : loaded.stored_data()) {
        EXPECT_TRUE(std::equal(data.bytes().begin(), data.bytes().end(), stream.begin(), stream.end()));
    }
}

// A package's offsets cannot reach past 4 GiB, so no more of a longer file
// is read: a package at the start of a 5 GiB file is handled in well under
// 5 GiB of memory, and a resource that runs on past 4 GiB, whose bytes were
// not read, makes the read fail instead of being zero-filled. The files are
// sparse: all zeros past their first bytes.
TEST(CommandLine, only_what_a_package_can_reach_of_a_longer_file_is_read) {
    if (SANITIZED) GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
    constexpr std::uintmax_t FILE_LENGTH = std::uintmax_t{5} << 30;
    const bytes small = plain_package();

    // One resource of 0x200 bytes at 0xFFFFFF00, straddling 4 GiB.
    bytes straddling(96 + 4 + 32, 0);
    const char magic[] = "DBPF";
    // Copies four characters and leaves the string's terminating zero behind.
    std::copy(magic, magic + 4, straddling.begin());
    support::put_le32(straddling, 0x04, 2);
    support::put_le32(straddling, 0x24, 1);
    // The index size has to match what follows the header: 4 + 32 = 36 bytes, starting at the
    // offset of 96 set below.
    support::put_le32(straddling, 0x2C, 4 + 32);
    support::put_le32(straddling, 0x3C, 3);
    support::put_le32(straddling, 0x40, 96);
    // The fifth word is the offset and the sixth the stored size with its top bit set. 0xFFFFFF00
    // + 0x200 is 0x100000100, so the first 256 bytes lie below 4 GiB and the last 256 beyond it.
    const std::uint32_t record[] = {0x0166038C, 0, 0, 1, 0xFFFFFF00u, 0x80000200u, 0x200, 0x00010000};
    // The record starts at 100, past the header and the first word of the index.
    for (std::size_t i = 0; i < 8; ++i) support::put_le32(straddling, 100 + 4 * i, record[i]);

    TempDir dir;
    set_up(dir.path(), {{"huge.package", small}, {"straddling.package", straddling}, {"a.package", small}});
    fs::resize_file(dir.path() / "huge.package", FILE_LENGTH);
    fs::resize_file(dir.path() / "straddling.package", FILE_LENGTH);

    // The limit of 4,608 MiB is 4.5 GiB: room for the 4 GiB a package can reach, but not for the
    // whole file of 5 GiB. Elsewhere than on POSIX systems the run has no limit, and the checks on
    // the result still count.
    const tool::Outcome got =
        tool::run(dir.path(), {"-f", "huge.package", "straddling.package", "a.package"},
                  {.memory_limit = tool::posix_tools() ? std::optional(std::uint64_t{4608} << 20) : std::nullopt});
    EXPECT_EQ(got.out, "huge.package\nERROR: Couldn't read straddling.package!\na.package\nDone!\n");
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err,
              "compressify: straddling.package: left unchanged: it could not be read\n1 file was left unchanged (see "
              "above)\n");
    // The rewrite keeps the package and drops the zeros behind it, so the 5 GiB file shrinks to
    // the size of the small one.
    EXPECT_EQ(read_bytes(dir.path() / "huge.package"), small);
    // The length and the first 132 bytes are compared and not the whole file, which would mean
    // reading 5 GiB into the test.
    EXPECT_EQ(fs::file_size(dir.path() / "straddling.package"), FILE_LENGTH);
    bytes start(straddling.size());
    std::ifstream(dir.path() / "straddling.package", std::ios::binary)
        .read(reinterpret_cast<char*>(start.data()), static_cast<std::streamsize>(start.size()));
    EXPECT_EQ(start, straddling);
}

}  // namespace
