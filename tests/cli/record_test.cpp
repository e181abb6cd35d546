// The record of files already done through the real binary: what it saves, what it must never change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/content_hash.h"
#include "driver/done_record.h"
#include "fixtures.h"
#include "platform/platform.h"
#include "tool_runner.h"

namespace {

namespace fs = std::filesystem;
using fixtures::bytes;
using tool::read_bytes;
using tool::TempDir;
using tool::write_bytes;

// Resources of n bytes each, compressible or not, with keys of their own.
bytes package_of(std::size_t count, std::size_t n, bool compressible, std::uint8_t seed) {
    std::vector<fixtures::Resource> r(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Type and group keep their defaults, so the instance alone makes the keys distinct: 1, 2,
        // 3 and so on.
        r[i].instance = i + 1;
        // Each resource has its own seed, seed + i, so that neighbours do not hold the same bytes;
        // a test that wants duplicates builds its resources itself.
        r[i].data = compressible ? fixtures::compressible(n, static_cast<std::uint8_t>(seed + i))
                                 : fixtures::incompressible(n, seed + static_cast<std::uint32_t>(i));
    }
    return fixtures::package(r);
}

// What tells a file left alone from one replaced with the same bytes.
struct Seen {
    std::uint64_t inode = 0;  // 0 where the system does not say
    std::int64_t modified = 0;
    // A replaced file may also lose its other hard links, so the count is compared too.
    std::uintmax_t links = 0;
    bool operator==(const Seen&) const = default;
};

// Reads the link count by path, and the other two fields through an open handle. If the file does
// not open or gives no stamp, those stay 0, and comparing two such results tells only about the
// links.
Seen seen(const fs::path& p) {
    Seen s;
    s.links = fs::hard_link_count(p);
    // u8string() yields char8_t in C++20, so the bytes are copied over into the plain std::string
    // that open_existing is given.
    const std::u8string utf8 = p.u8string();
    const platform::FileHandle file = platform::open_existing(std::string(utf8.begin(), utf8.end()), false);
    if (!file) return s;
    if (const std::optional<platform::FileStamp> stamp = platform::file_stamp(file)) {
        s.inode = stamp->id.index;
        s.modified = stamp->modified;
    }
    return s;
}

// Counts line ends, so a last line without one is not counted.
std::size_t lines_in(const std::string& text) { return static_cast<std::size_t>(std::ranges::count(text, '\n')); }

// A folder of files and a cache folder of its own, run over together.
class Workspace {
   public:
    fs::path file(const std::string& name) const { return dir_.path() / name; }
    fs::path cache() const { return dir_.path() / "cache"; }
    const fs::path& path() const { return dir_.path(); }

    // Runs the tool inside "files", so names in args are relative to that folder. The cache folder
    // lies beside it, not in it, and a run over "." does not walk into the record.
    tool::Outcome run(std::vector<std::string> args, tool::Options options = {}) const {
        // Each Workspace names its own cache folder, which keeps one test's record out of
        // another's. The options are a copy, so the caller's list does not grow.
        options.env.push_back("COMPRESSIFY_CACHE_DIR=" + cache().string());
        return tool::run(dir_.path() / "files", args, options);
    }
    fs::path in_files(const std::string& name) const { return dir_.path() / "files" / name; }
    void put(const std::string& name, const bytes& content) const {
        // Makes the folders on the way too, so a name such as "m/a.package" needs no preparation.
        fs::create_directories(in_files(name).parent_path());
        write_bytes(in_files(name), content);
    }

   private:
    TempDir dir_;
};

// The first run does the work and fills the record. What the files look like after it is the
// reference: the second run must print the same lines while both bytes and Seen stay equal, since
// equal bytes alone would not show a needless rewrite.
TEST(Record, a_second_run_leaves_every_file_as_it_is_and_prints_what_a_rewrite_would) {
    const Workspace s;
    s.put("a.package", package_of(3, 6000, true, 1));
    s.put("b.package", package_of(1, 3000, false, 2));
    // The Sims3Pack starts in the non-canonical form, so the first run is given a manifest unlike
    // the one the tool writes.
    s.put("c.Sims3Pack", fixtures::s3pack({{"x.package", package_of(2, 4000, true, 3)}}, false));
    const std::vector<std::string> names = {"a.package", "b.package", "c.Sims3Pack"};

    const tool::Outcome first = s.run(names);
    ASSERT_EQ(first.out, "a.package\nb.package\nc.Sims3Pack\nDone!\n");
    std::vector<bytes> written;
    std::vector<Seen> before;
    for (const std::string& n : names) {
        written.push_back(read_bytes(s.in_files(n)));
        // Taken after the first run, which may replace the files itself.
        before.push_back(seen(s.in_files(n)));
    }
    EXPECT_TRUE(fs::exists(s.cache() / "record"));

    const tool::Outcome second = s.run(names);
    EXPECT_EQ(second.out, first.out);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.err, "");
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(read_bytes(s.in_files(names[i])), written[i]) << names[i];
        EXPECT_EQ(seen(s.in_files(names[i])), before[i]) << names[i] << " was replaced";
    }
    // Files already done count with their present size both before and after, so one sum serves
    // for both figures and the saving is 0.
    const std::uint64_t size = written[0].size() + written[1].size() + written[2].size();
    EXPECT_EQ(s.run({"--stats", "."}).out,
              "./a.package\n./b.package\n./c.Sims3Pack\nRewritten: 3 files (3 already "
              "done), " +
                  std::to_string(size) + " bytes before, " + std::to_string(size) +
                  " bytes after, saved 0 bytes (0.0%)\nDone!\n");
}

// Takes one file from plain to compressed to plain and back. Were the record shared between modes,
// -d would take the compressed file for done, and the last default run would take the plain one
// for done; either way the bytes would stay as they were.
TEST(Record, each_modes_record_is_its_own) {
    const Workspace s;
    s.put("a.package", package_of(2, 8000, true, 4));
    // package() lays a file out as the tool does, so decompressing must give back these very
    // bytes, not just equal content.
    const bytes plain = read_bytes(s.in_files("a.package"));
    ASSERT_EQ(s.run({"a.package"}).out, "a.package\nDone!\n");
    const bytes compressed = read_bytes(s.in_files("a.package"));
    ASSERT_LT(compressed.size(), plain.size());

    // Done in the default mode, yet decompressed by -d; and the other way round.
    ASSERT_EQ(s.run({"-d", "a.package"}).out, "a.package\nDone!\n");
    EXPECT_EQ(read_bytes(s.in_files("a.package")), plain);
    const Seen decompressed = seen(s.in_files("a.package"));
    ASSERT_EQ(s.run({"-d", "a.package"}).out, "a.package\nDone!\n");
    // The second -d run finds its own entry and does not touch the file.
    EXPECT_EQ(seen(s.in_files("a.package")), decompressed);
    ASSERT_EQ(s.run({"a.package"}).out, "a.package\nDone!\n");
    EXPECT_EQ(read_bytes(s.in_files("a.package")), compressed);
}

// Puts different content into a file the record knows, while its size, its modification time and
// the file itself stay the same. What is left to give the change away is the change time.
TEST(Record, a_file_changed_in_place_with_size_and_modification_time_put_back_is_caught_by_its_change_time) {
    const Workspace s;
    // Same size: a package the default mode leaves as it is, and one it compresses.
    const bytes done = package_of(1, 5000, false, 5);
    const bytes to_compress = package_of(1, 5000, true, 5);
    // Both packages store one resource of 5000 bytes uncompressed, so they come out equally long.
    // The test rests on that, hence the stop here if it fails.
    ASSERT_EQ(done.size(), to_compress.size());
    s.put("a.package", done);
    ASSERT_EQ(s.run({"a.package"}).out, "a.package\nDone!\n");
    // The default mode must have left the package alone, or its size would no longer match that of
    // the bytes written over it.
    ASSERT_EQ(read_bytes(s.in_files("a.package")), done);
    const auto modified = fs::last_write_time(s.in_files("a.package"));

    {
        // In place: the same file, written over.
        std::fstream f(s.in_files("a.package"), std::ios::binary | std::ios::in | std::ios::out);
        f.write(reinterpret_cast<const char*>(to_compress.data()), static_cast<std::streamsize>(to_compress.size()));
    }
    // Must come after the stream is closed, as a late write would move the time again. On POSIX
    // systems setting the time moves the change time as well.
    fs::last_write_time(s.in_files("a.package"), modified);
    ASSERT_EQ(fs::file_size(s.in_files("a.package")), done.size());

    ASSERT_EQ(s.run({"a.package"}).out, "a.package\nDone!\n");
    // A shorter file shows that the run compressed it; one wrongly taken for done would still have
    // its full length.
    EXPECT_LT(read_bytes(s.in_files("a.package")).size(), to_compress.size()) << "taken for done, left uncompressed";
}

// The first -f run only repairs the header, which leaves the duplicate resource in place. If that
// result were noted as done, the second -f run would skip the file and the duplicate would remain.
TEST(Record, a_header_rebuilt_in_place_is_not_taken_for_a_file_done) {
    const Workspace s;
    // Two resources of the same bytes: a whole rewrite stores them once.
    std::vector<fixtures::Resource> r(2);
    r[0].data = r[1].data = fixtures::compressible(3000, 6);
    r[1].instance = 2;
    bytes package = fixtures::package(r);
    package[3] = 'P';  // "DBPP": the header is rebuilt from the index
    s.put("a.package", package);
    ASSERT_EQ(s.run({"-f", "a.package"}).out, "a.package - fix only\nDone!\n");
    // Size with both copies still stored; the second run has to get below it.
    const std::uintmax_t rebuilt = fs::file_size(s.in_files("a.package"));
    ASSERT_EQ(s.run({"-f", "a.package"}).out, "a.package\nDone!\n");
    EXPECT_LT(fs::file_size(s.in_files("a.package")), rebuilt) << "not rewritten whole";
}

// A dry run goes by the record as the run would, so it prints what the run
// prints (the count of files already done included), but it notes nothing:
// the record stays byte for byte, even a damaged one. Files the record knows
// count as rewritten, and a failure beside them still ends with status 1.
TEST(Record, a_dry_run_goes_by_the_record_prints_what_the_run_would_and_never_writes_it) {
    const Workspace s;
    s.put("m/a.package", package_of(2, 6000, true, 12));
    s.put("m/bad.package", fixtures::corrupt_package());
    // No record exists yet, so this also shows that a dry run does not even create the cache
    // folder.
    ASSERT_EQ(s.run({"--dry-run", "m/a.package"}).out, "m/a.package\nDone!\n");
    EXPECT_FALSE(fs::exists(s.cache())) << "a dry run wrote the record";
    ASSERT_EQ(s.run({"m/a.package"}).out, "m/a.package\nDone!\n");
    // Added after the run that made the record, so the record knows a.package but not b.package.
    // The runs over "m" thus meet one file done, one to do and one that fails.
    s.put("m/b.package", package_of(2, 6000, true, 13));
    const bytes record = read_bytes(s.cache() / "record");
    const Seen a = seen(s.in_files("m/a.package"));
    const bytes b = read_bytes(s.in_files("m/b.package"));

    const std::vector<std::string> args = {"--stats", "m"};
    std::vector<std::string> dry_args = {"--dry-run"};
    dry_args.insert(dry_args.end(), args.begin(), args.end());
    // The dry run has to come first: after the real one b.package would be done too, and the
    // counts would differ.
    const tool::Outcome dry = s.run(dry_args);
    EXPECT_EQ(read_bytes(s.cache() / "record"), record);
    EXPECT_EQ(seen(s.in_files("m/a.package")), a);
    EXPECT_EQ(read_bytes(s.in_files("m/b.package")), b);

    const tool::Outcome real = s.run(args);
    EXPECT_EQ(dry.out, real.out);
    EXPECT_EQ(dry.err, real.err);
    EXPECT_EQ(dry.status, real.status);
    // The two files are a.package, already done, and b.package; bad.package failed and is not
    // counted.
    EXPECT_NE(real.out.find("Rewritten: 2 files (1 already done), "), std::string::npos) << real.out;
    EXPECT_EQ(real.status, 1);
    EXPECT_TRUE(real.err.starts_with("compressify: m/bad.package: left unchanged: ")) << real.err;
    EXPECT_EQ(seen(s.in_files("m/a.package")), a) << "a file already done was replaced";
    EXPECT_LT(read_bytes(s.in_files("m/b.package")).size(), b.size());

    // A damaged record is left as it is, and said so once.
    bytes damaged = read_bytes(s.cache() / "record");
    // Half a record can no longer be read.
    damaged.resize(damaged.size() / 2);
    write_bytes(s.cache() / "record", damaged);
    const tool::Outcome on_damaged = s.run({"--dry-run", "m/a.package"});
    EXPECT_EQ(on_damaged.out, "m/a.package\nDone!\n");
    EXPECT_EQ(on_damaged.err, "compressify: the record of files already done in " + s.cache().string() +
                                  " cannot be read; it is left alone.\n");
    EXPECT_EQ(read_bytes(s.cache() / "record"), damaged);
}

// --check reads and judges every file, even one the record takes for done:
// here a damaged package whose content the record is made to hold as done
// (what a hash collision would do), which the default mode then leaves alone.
TEST(Record, check_judges_every_file_even_one_the_record_takes_for_done) {
    const Workspace s;
    const bytes bad = fixtures::corrupt_package();
    s.put("bad.package", bad);
    driver::DoneRecord forged;
    // The entry must match what a default run looks up, version included, or it would not be
    // found. The hash is that of the damaged bytes just written.
    forged.add_done({0, COMPRESSIFY_VERSION}, common::content_hash(bad), 1);
    // No run has made the cache folder yet.
    fs::create_directories(s.cache());
    write_bytes(s.cache() / "record", forged.encode());

    const tool::Outcome run = s.run({"bad.package"});
    // Proves that the forged entry takes effect. Without this the result of --check below would
    // say nothing about ignoring the record.
    ASSERT_EQ(run.out, "bad.package\nDone!\n") << "the forged record was not taken";
    ASSERT_EQ(run.status, 0);
    const tool::Outcome check = s.run({"--check", "bad.package"});
    EXPECT_TRUE(check.out.starts_with("bad.package: BROKEN: ")) << check.out;
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(read_bytes(s.in_files("bad.package")), bad);
}

// Only a.package is in the record when it is cut in half. The next run must warn once, not once
// per file, do both files in full and save a new record that holds both.
TEST(Record, a_damaged_record_costs_one_line_and_a_run_in_full) {
    const Workspace s;
    s.put("a.package", package_of(2, 6000, true, 7));
    s.put("b.package", package_of(2, 6000, true, 8));
    ASSERT_EQ(s.run({"a.package"}).out, "a.package\nDone!\n");
    // What b.package should become, worked out in a separate workspace with --no-cache so that no
    // record has a part in it. The bytes are read inside the lambda, while that workspace still
    // exists.
    const bytes expected_b = [&] {
        const Workspace other;
        other.put("b.package", package_of(2, 6000, true, 8));
        other.run({"--no-cache", "b.package"});
        return read_bytes(other.in_files("b.package"));
    }();

    bytes record = read_bytes(s.cache() / "record");
    ASSERT_FALSE(record.empty());
    record.resize(record.size() / 2);
    write_bytes(s.cache() / "record", record);
    const tool::Outcome damaged = s.run({"a.package", "b.package"});
    EXPECT_EQ(damaged.out, "a.package\nb.package\nDone!\n");
    EXPECT_EQ(damaged.status, 0);
    EXPECT_EQ(lines_in(damaged.err), 1u) << damaged.err;
    EXPECT_EQ(read_bytes(s.in_files("b.package")), expected_b);

    // Started afresh with both files.
    const Seen a = seen(s.in_files("a.package"));
    const Seen b = seen(s.in_files("b.package"));
    const tool::Outcome afresh = s.run({"a.package", "b.package"});
    EXPECT_EQ(afresh.out, "a.package\nb.package\nDone!\n");
    // No warning this time: the damaged record was replaced by one that can be read.
    EXPECT_EQ(afresh.err, "");
    EXPECT_EQ(seen(s.in_files("a.package")), a);
    EXPECT_EQ(seen(s.in_files("b.package")), b);
}

// The tool runs as a user who may change the package but not write to the cache folder. Failing to
// save the record must cost a single line on stderr, with the status still 0 and the package still
// compressed.
TEST(Record, an_unwritable_cache_folder_costs_one_line_and_changes_no_result) {
    // Permission bits do not hold root back, so the test means something only when the tool runs
    // as another user.
    if (!tool::can_switch_user()) GTEST_SKIP() << "needs an unprivileged user to run the tool as";
    const Workspace s;
    // The files' folder is open to everyone; the cache folder is root's.
    s.put("a.package", package_of(2, 6000, true, 9));
    // Replacing a file takes write permission on its folder, not just on the file.
    fs::permissions(s.path() / "files", fs::perms::all);
    fs::permissions(s.in_files("a.package"), fs::perms(0666));
    fs::create_directories(s.cache());
    // Others may enter and list the folder but not create anything in it.
    fs::permissions(s.cache(), fs::perms(0755));
    // The second run still counts the file as already done although no record was saved, so that
    // count does not depend on the record file. The warning comes both times.
    for (int run = 0; run < 2; ++run) {
        const tool::Outcome got = s.run({"--stats", "a.package"}, {.user = tool::User::nobody});
        EXPECT_TRUE(got.out.starts_with(run == 0 ? "a.package\nRewritten: 1 files, "
                                                 : "a.package\nRewritten: 1 files (1 already done), "))
            << got.out;
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(lines_in(got.err), 1u) << got.err;
        EXPECT_FALSE(fs::exists(s.cache() / "record"));
    }
    // Building the package again with the same arguments gives the original size to compare with.
    EXPECT_LT(fs::file_size(s.in_files("a.package")), package_of(2, 6000, true, 9).size());
}

// Two processes share one cache folder and each does 12 files of its own. If the one that saved
// last simply overwrote the record, entries of the other would be lost and the final count would
// fall short of 24.
TEST(Record, runs_at_the_same_time_keep_each_others_entries) {
    const Workspace s;
    constexpr int FILES = 12;
    std::vector<std::string> left;
    std::vector<std::string> right;
    for (int i = 0; i < FILES; ++i) {
        // Appended, not "p" + ...: mingw g++ 12 warns wrongly of overlapping copies there.
        const std::string name = std::string("p").append(std::to_string(i)).append(".package");
        s.put("left/" + name, package_of(2, 20000, true, static_cast<std::uint8_t>(i)));
        s.put("right/" + name, package_of(2, 20000, true, static_cast<std::uint8_t>(100 + i)));
        left.push_back("left/" + name);
        right.push_back("right/" + name);
    }
    tool::Options options;
    // tool::start is called directly, not through Workspace::run, so the cache folder has to be
    // named here.
    options.env.push_back("COMPRESSIFY_CACHE_DIR=" + s.cache().string());
    const std::unique_ptr<tool::Running> one = tool::start(s.path() / "files", {"left"}, options);
    // Started before the first is waited for, so that the two can overlap.
    const std::unique_ptr<tool::Running> two = tool::start(s.path() / "files", {"right"}, options);
    ASSERT_EQ(one->wait().status, 0);
    ASSERT_EQ(two->wait().status, 0);

    // Taken once both processes have ended, left before right; the loops at the end go through the
    // files in the same order with one running index.
    std::vector<Seen> before;
    for (const std::string& n : left) before.push_back(seen(s.in_files(n)));
    for (const std::string& n : right) before.push_back(seen(s.in_files(n)));
    const tool::Outcome again = s.run({"--stats", "left", "right"});
    EXPECT_NE(again.out.find("Rewritten: 24 files (24 already done)"), std::string::npos) << again.out;
    std::size_t i = 0;
    for (const std::string& n : left) EXPECT_EQ(seen(s.in_files(n)), before[i++]) << n;
    for (const std::string& n : right) EXPECT_EQ(seen(s.in_files(n)), before[i++]) << n;
}

// Tries --no-cache twice: with no record, where it must not create one, and with a record that
// knows the file, where it must neither use nor change it.
TEST(Record, no_cache_neither_reads_nor_writes_the_record) {
    const Workspace s;
    s.put("a.package", package_of(2, 6000, true, 10));
    ASSERT_EQ(s.run({"--no-cache", "a.package"}).out, "a.package\nDone!\n");
    EXPECT_FALSE(fs::exists(s.cache()));

    ASSERT_EQ(s.run({"a.package"}).out, "a.package\nDone!\n");
    const bytes record = read_bytes(s.cache() / "record");
    const Seen done = seen(s.in_files("a.package"));
    const bytes content = read_bytes(s.in_files("a.package"));
    // Handled as before there was a record: rewritten, although to the same bytes.
    ASSERT_EQ(s.run({"--no-cache", "a.package"}).out, "a.package\nDone!\n");
    EXPECT_EQ(read_bytes(s.in_files("a.package")), content);
    // Equal bytes but a different Seen: the file was written anew, so the record was not
    // consulted.
    EXPECT_NE(seen(s.in_files("a.package")), done);
    EXPECT_EQ(read_bytes(s.cache() / "record"), record);
}

// Each case pairs the environment to set with the folder, below a base folder, where the record
// must then appear. The cases differ by platform, as each has its own place for a user's cache.
TEST(Record, without_cache_dir_the_record_goes_to_the_users_cache_folder) {
#ifdef _WIN32
    const std::vector<std::pair<std::vector<std::string>, fs::path>> cases = {
        {{"LOCALAPPDATA=%s"}, "compressify"},
    };
#elif defined(__APPLE__)
    const std::vector<std::pair<std::vector<std::string>, fs::path>> cases = {
        {{"HOME=%s"}, "Library/Caches/compressify"},
    };
#else
    // The first case sets both variables to different folders and expects the record under the one
    // from XDG_CACHE_HOME, so that one goes before HOME.
    const std::vector<std::pair<std::vector<std::string>, fs::path>> cases = {
        {{"XDG_CACHE_HOME=%s", "HOME=%s/home"}, "compressify"},
        {{"XDG_CACHE_HOME=", "HOME=%s"}, ".cache/compressify"},
    };
#endif
    for (const auto& [words, where] : cases) {
        const Workspace s;
        s.put("a.package", package_of(1, 6000, true, 11));
        tool::Options options;
        options.env.push_back("COMPRESSIFY_CACHE_DIR=");
        // Lies inside the workspace, so the cache of whoever runs the tests is not touched. It is
        // not created here; the tool has to make the whole path.
        const fs::path base = s.path() / "user";
        for (std::string w : words) {
            // Puts the base folder in place of the two characters "%s": "HOME=%s/home" becomes
            // HOME= followed by the base and "/home". Words without the mark pass unchanged.
            if (const std::size_t at = w.find("%s"); at != std::string::npos) w.replace(at, 2, base.string());
            options.env.push_back(w);
        }
        // Goes past Workspace::run, which would name a cache folder and so defeat the test.
        ASSERT_EQ(tool::run(s.path() / "files", {"a.package"}, options).out, "a.package\nDone!\n");
        EXPECT_TRUE(fs::exists(base / where / "record")) << (base / where).string();
    }
}

}  // namespace
