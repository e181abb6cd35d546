// Faults while the tool writes: failing writes, syncs and renames, a full disk, a process killed half-way, leftovers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "tool_runner.h"

namespace {

namespace fs = std::filesystem;
using fixtures::bytes;
using tool::read_bytes;
using tool::temp_leftovers;
using tool::TempDir;
using tool::write_bytes;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// The environment that preloads the fault library and breaks call for the
// files whose path contains file.
std::vector<std::string> fault_env(const std::string& call, const std::string& file) {
    std::vector<std::string> env = {"LD_PRELOAD=" FAULT_INJECT_LIBRARY, "COMPRESSIFY_FAULT=" + call,
                                    "COMPRESSIFY_FAULT_FILE=" + file};
    // The sanitizer runtime wants to be the first library loaded; the fault
    // library only passes calls on, so the order does not matter here.
    if (SANITIZED) env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    return env;
}

std::vector<fixtures::Resource> resources(std::size_t count, std::size_t size, bool compressed, bool random) {
    std::vector<fixtures::Resource> r(count);
    for (std::size_t i = 0; i < count; ++i) {
        r[i].instance = i + 1;
        r[i].data = random ? fixtures::incompressible(size, static_cast<std::uint32_t>(i + 1))
                           : fixtures::compressible(size, static_cast<std::uint8_t>(i));
        r[i].compressed = compressed;
    }
    return r;
}

// A package of small compressed resources, and the same one decompressed.
const bytes& small_packed() {
    static const bytes b = fixtures::package(resources(2, 3000, true, false));
    return b;
}
const bytes& small_plain() {
    static const bytes b = fixtures::package(resources(2, 3000, false, false));
    return b;
}

// A package that does not change under -f: the tool writes it byte for byte.
const bytes& big_canonical() {
    static const bytes b = fixtures::package(resources(4, 30000, false, true));
    return b;
}

// ---------------------------------------------------------------- failing calls

struct FaultCase {
    std::string title;
    std::string call;  // write, fsync or rename
    std::vector<std::string> args;
    std::string first;  // the file the fault hits
    bytes first_content;
    std::string out;
    // The file the fault hits may hold its old content or this (for the
    // header written in place, which a failing sync cannot take back).
    bytes first_may_become{};
};

bytes dbpp_of(bytes package) {
    package[3] = 'P';
    support::put_le32(package, 0x24, 0xFFFF);
    support::put_le32(package, 0x40, 0x7FFFFFF0);
    return package;
}

std::vector<FaultCase> fault_cases() {
    const bytes s3 = fixtures::s3pack({{"a.package", big_canonical()}, {"b.package", small_packed()}}, false);
    std::vector<FaultCase> c;
    for (const char* call : {"write", "fsync", "rename"}) {
        const std::string name = call;
        // A file that a rewrite would leave byte for byte as it is is left
        // alone unless the record of files already done is off.
        c.push_back({"package under -f, " + name,
                     name,
                     {"-f", "--no-cache", "big.package", "small.package"},
                     "big.package",
                     big_canonical(),
                     "ERROR: Couldn't write big.package!\nsmall.package\nDone!\n"});
        c.push_back({"package by default, " + name,
                     name,
                     {"big.package", "small.package"},
                     "big.package",
                     fixtures::package(resources(3, 20000, false, false)),
                     "ERROR: Couldn't write big.package!\nsmall.package\nDone!\n"});
        c.push_back({"Sims3Pack under -d, " + name,
                     name,
                     {"-d", "big.Sims3Pack", "small.package"},
                     "big.Sims3Pack",
                     s3,
                     "ERROR: Couldn't write big.Sims3Pack!\nsmall.package\nDone!\n"});
    }
    c.push_back({"header rebuilt in place, write",
                 "write",
                 {"-f", "big.package", "small.package"},
                 "big.package",
                 dbpp_of(big_canonical()),
                 "ERROR: Couldn't write big.package!\nsmall.package\nDone!\n"});
    c.push_back({"header rebuilt in place, fsync",
                 "fsync",
                 {"-f", "big.package", "small.package"},
                 "big.package",
                 dbpp_of(big_canonical()),
                 "ERROR: Couldn't write big.package!\nsmall.package\nDone!\n",
                 big_canonical()});
    return c;
}

// A write that fails part-way, a failing sync or a failing rename costs
// nothing: the original stays, the temporary file goes, the error is
// printed instead of the name, and the next file is handled.
TEST(FaultsWhileWriting, failing_write_sync_or_rename_keeps_the_original_and_goes_on) {
    for (const FaultCase& c : fault_cases()) {
        SCOPED_TRACE(c.title);
        TempDir dir;
        write_bytes(dir.path() / c.first, c.first_content);
        const bool fix_only = c.args.front() == "-f";
        const bool decompress = c.args.front() == "-d";
        write_bytes(dir.path() / "small.package", fix_only ? small_plain() : small_packed());

        const tool::Outcome got = tool::run(dir.path(), c.args, {.env = fault_env(c.call, c.first)});
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(got.status, 1);
        EXPECT_TRUE(got.err.starts_with("compressify: " + c.first + ": left unchanged: ")) << got.err;
        const bytes now = read_bytes(dir.path() / c.first);
        if (c.first_may_become.empty() || now != c.first_may_become) {
            EXPECT_EQ(now, c.first_content);
        }
        // The next file was handled: decompressed, or compressed (smaller), or kept.
        const bytes small = read_bytes(dir.path() / "small.package");
        if (decompress) {
            EXPECT_EQ(small, small_plain());
        } else if (fix_only) {
            EXPECT_EQ(small, small_plain());
        } else {
            EXPECT_LT(small.size(), small_plain().size());
        }
        EXPECT_EQ(temp_leftovers(dir.path()), std::vector<std::string>{});
    }
}

// Without a fault asked for, the preloaded library changes nothing; so the
// errors above come from the calls it breaks.
TEST(FaultsWhileWriting, fault_library_without_a_fault_lets_every_call_through) {
    TempDir dir;
    write_bytes(dir.path() / "c.package", small_packed());
    const tool::Outcome got = tool::run(dir.path(), {"-d", "c.package"}, {.env = fault_env("none", "c.package")});
    EXPECT_EQ(got.out, "c.package\nDone!\n");
    EXPECT_EQ(read_bytes(dir.path() / "c.package"), small_plain());
}

// A file that another program cuts short while the tool reads it is not
// rewritten from what was read: the read fails and the run goes on.
TEST(FaultsWhileReading, file_that_shrinks_while_read_is_a_failed_read) {
    const bytes s3 = fixtures::s3pack({{"a.package", big_canonical()}}, false);
    for (const auto& [name, content] : {std::pair<std::string, bytes>{"big.package", big_canonical()},
                                        std::pair<std::string, bytes>{"big.Sims3Pack", s3}}) {
        for (const char* mode : {"-f", "-d"}) {
            SCOPED_TRACE(name + " " + mode);
            TempDir dir;
            write_bytes(dir.path() / name, content);
            write_bytes(dir.path() / "small.package", small_packed());
            const tool::Outcome got =
                tool::run(dir.path(), {mode, name, "small.package"}, {.env = fault_env("shrink", name)});
            EXPECT_EQ(got.out, "ERROR: Couldn't read " + name + "!\nsmall.package\nDone!\n");
            EXPECT_EQ(got.status, 1);
            EXPECT_EQ(got.err, "compressify: " + name +
                                   ": left unchanged: it could not be read\n1 file was left unchanged (see above)\n");
            // What the other program left, untouched by the tool.
            EXPECT_EQ(read_bytes(dir.path() / name), bytes(content.begin(), content.begin() + content.size() / 2));
            EXPECT_EQ(temp_leftovers(dir.path()), std::vector<std::string>{});
        }
    }
}

// ---------------------------------------------------------------- a full disk

// A small file system of its own, mounted over a fresh folder; unmounted and
// removed at the end.
class SmallFileSystem {
   public:
    explicit SmallFileSystem(const char* size) {
        std::string options = std::string("size=") + size + ",mode=0755";
        mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const fs::path& path() const { return dir_.path(); }

   private:
    TempDir dir_;
    bool mounted_ = false;
};

// Files prepared side by side share the disk: the second must not fail for
// the room the first took, as it would not one after the other.
TEST(FaultsWhileWriting, full_disk_keeps_the_original_and_goes_on) {
    for (const char* jobs : {"--jobs=1", "--jobs=2"}) {
        SCOPED_TRACE(jobs);
        SmallFileSystem disk("256k");
        if (!disk.mounted()) GTEST_SKIP() << "mounting a file system is not permitted here";
        // Expanded, the first package needs more room than the whole disk
        // has; the second fits beside it.
        const bytes packed = fixtures::package(resources(4, 100000, true, false));
        ASSERT_LT(packed.size(), 64 * 1024u);
        write_bytes(disk.path() / "big.package", packed);
        write_bytes(disk.path() / "small.package", small_packed());

        const tool::Outcome got = tool::run(disk.path(), {jobs, "-d", "big.package", "small.package"});
        EXPECT_EQ(got.out, "ERROR: Couldn't write big.package!\nsmall.package\nDone!\n");
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.err,
                  "compressify: big.package: left unchanged: the disk is full\n1 file was left unchanged (see "
                  "above)\n");
        EXPECT_EQ(read_bytes(disk.path() / "big.package"), packed);
        EXPECT_EQ(read_bytes(disk.path() / "small.package"), small_plain());
        EXPECT_EQ(temp_leftovers(disk.path()), std::vector<std::string>{});
    }
}

// ---------------------------------------------------------------- leftovers

// A temporary file left by a killed run is removed by the next run on the
// same file; one that a running instance holds locked, or something else
// under that name, is left alone and the file is not written.
TEST(FaultsWhileWriting, leftover_of_a_killed_run_is_removed_a_live_one_kept) {
    TempDir dir;
    const fs::path stale = dir.path() / ".a.package.compressify.tmp";
    const fs::path live = dir.path() / ".b.package.compressify.tmp";
    const fs::path other = dir.path() / ".a.package.compressify-x.tmp";
    write_bytes(dir.path() / "a.package", small_packed());
    write_bytes(dir.path() / "b.package", small_packed());
    write_bytes(stale, bytes(5000, 1));
    write_bytes(live, bytes(5000, 2));
    write_bytes(other, bytes(10, 3));
    const int live_fd = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(live_fd, 0);
    ASSERT_EQ(::flock(live_fd, LOCK_EX), 0);

    const tool::Outcome got = tool::run(dir.path(), {"-d", "a.package", "b.package"});
    ::close(live_fd);
    EXPECT_EQ(got.out, "a.package\nERROR: Couldn't write b.package!\nDone!\n");
    EXPECT_EQ(read_bytes(dir.path() / "a.package"), small_plain());
    EXPECT_EQ(read_bytes(dir.path() / "b.package"), small_packed());
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ(read_bytes(live), bytes(5000, 2));
    EXPECT_EQ(read_bytes(other), bytes(10, 3));
}

// ---------------------------------------------------------------- killed while writing

struct KillStats {
    int before_temp = 0;           // killed before the temporary file appeared
    int while_temp = 0;            // killed while it existed
    int old_kept = 0;              // the file held its old content afterwards
    int new_written = 0;           // the file held the complete new content
    int leftovers = 0;             // a temporary file stayed behind
    int landed_while_writing = 0;  // the kill ended the run with its temporary file in place
};

// A package of tens of MiB: random resources stored plainly (work for the
// compressor), runs of one byte stored compressed (16 times as much once
// decompressed) and stored plainly, followed by bytes that no mode writes
// back, so that every mode changes the file.
bytes large_package() {
    const std::size_t mib = (std::size_t{1} << 20) / (SANITIZED ? 4 : 1);
    std::vector<fixtures::Resource> r(33);
    for (std::size_t i = 0; i < r.size(); ++i) {
        r[i].instance = i + 1;
        if (i == 0) {
            r[i].data = fixtures::incompressible(mib, static_cast<std::uint32_t>(i));
        } else {
            r[i].data = bytes(mib, static_cast<std::uint8_t>(i));
            r[i].compressed = i <= 16;
        }
    }
    bytes b = fixtures::package(r);
    b.resize(b.size() + 4096, 0xEE);
    return b;
}

class KilledRun : public ::testing::TestWithParam<const char*> {};

// SIGKILL at random points, some anywhere in the run and some while the new
// content is being written: afterwards the path holds the complete old or
// the complete new file, never anything else, and a later run finishes the
// job whatever the killed ones left behind.
TEST_P(KilledRun, file_holds_old_or_new_content_and_the_next_run_cleans_up) {
    using clock = std::chrono::steady_clock;
    const std::string mode = GetParam();
    std::vector<std::string> args;
    if (!mode.empty()) args.push_back(mode);
    args.push_back("big.package");

    const bytes original = large_package();
    TempDir dir;
    const fs::path file = dir.path() / "big.package";
    const fs::path temp = dir.path() / ".big.package.compressify.tmp";

    // The reference: an uninterrupted run, timed to place the kills.
    write_bytes(file, original);
    const auto started = clock::now();
    auto reference_run = tool::start(dir.path(), args);
    auto temp_seen = clock::time_point{};
    while (reference_run->running()) {
        if (temp_seen == clock::time_point{} && fs::exists(temp)) temp_seen = clock::now();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const tool::Outcome reference_out = reference_run->wait();
    const auto ended = clock::now();
    ASSERT_EQ(reference_out.out, "big.package\nDone!\n");
    const bytes reference = read_bytes(file);
    ASSERT_NE(reference, original);
    const auto whole = ended - started;
    const auto writing = temp_seen == clock::time_point{} ? whole / 10 : ended - temp_seen;

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto random_part = [&](clock::duration d, double most) {
        std::uniform_real_distribution<double> part(0.0, most);
        return std::chrono::duration_cast<clock::duration>(d * part(rng));
    };

    KillStats stats;
    // Twelve kills, and then, for as long as none has landed while the new
    // content was being written, up to twelve more on a run whose writes to
    // the temporary file are slowed down, each aimed just after that file
    // appears: a fast run can end its writing between two looks.
    constexpr int KILLS = 12;
    constexpr int MOST_KILLS = 24;
    for (int i = 0; i < KILLS || (i < MOST_KILLS && stats.landed_while_writing == 0); ++i) {
        write_bytes(file, original);
        tool::Options options;
        if (i >= KILLS) options.env = fault_env("slow", ".compressify.tmp");
        auto run = tool::start(dir.path(), args, options);
        if (i < KILLS && i % 3 == 0) {
            std::this_thread::sleep_for(random_part(whole, 1.1));
        } else {
            while (run->running() && !fs::exists(temp)) std::this_thread::sleep_for(std::chrono::microseconds(100));
            const auto aim = i < KILLS ? random_part(writing, 1.2) : random_part(std::chrono::milliseconds(10), 1.0);
            std::this_thread::sleep_for(aim);
        }
        (fs::exists(temp) ? stats.while_temp : stats.before_temp) += 1;
        run->kill(SIGKILL);
        const tool::Outcome got = run->wait();
        EXPECT_TRUE(got.status == -SIGKILL || got.status == 0) << got.status;

        const bytes now = read_bytes(file);
        if (now == original) {
            ++stats.old_kept;
        } else if (now == reference) {
            ++stats.new_written;
        } else {
            ADD_FAILURE() << "kill " << i << " left " << now.size() << " bytes that are neither old nor new";
        }
        EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644));
        if (fs::exists(temp)) {
            ++stats.leftovers;
            // Only the run itself removes its temporary file, so a killed
            // run that left one died while it wrote.
            if (got.status == -SIGKILL) ++stats.landed_while_writing;
        }
    }
    // Otherwise the test has not seen what it is about.
    EXPECT_GT(stats.landed_while_writing, 0) << "no kill landed while the new content was being written";
    std::printf(
        "%s: %d kills before the temporary file, %d while it existed; old content %d, new %d; "
        "%d leftovers, %d of them from kills that landed while the new content was written\n",
        mode.empty() ? "default" : mode.c_str(), stats.before_temp, stats.while_temp, stats.old_kept, stats.new_written,
        stats.leftovers, stats.landed_while_writing);

    write_bytes(file, original);
    const tool::Outcome last = tool::run(dir.path(), args);
    EXPECT_EQ(last.out, "big.package\nDone!\n");
    EXPECT_EQ(read_bytes(file), reference);
    EXPECT_EQ(temp_leftovers(dir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(EveryMode, KilledRun, ::testing::Values("", "-d", "-f"), [](const auto& info) {
    const std::string mode = info.param;
    return mode.empty() ? std::string("default") : mode.substr(1);
});

// Files are finished in batches: the new content of many made durable
// together, then each renamed in turn, then their folders synced, then
// their names printed. SIGKILL while a batch is being synced, renamed or
// its folder synced: every file holds its old or its complete new content,
// every file named on standard output its new one, nothing but temporary
// files is left over, and the next run finishes the job.
TEST(KilledBatch, files_of_a_batch_killed_while_synced_or_renamed_hold_old_or_new_content) {
    constexpr int FILES = 16;
    const bytes& original = small_plain();
    TempDir dir;
    const fs::path tree = dir.path() / "tree";
    const fs::path step = dir.path() / "step";
    const auto name = [](int i) { return "tree/p" + std::to_string(10 + i) + ".package"; };
    const auto set_up = [&] {
        fs::create_directories(tree);
        for (int i = 0; i < FILES; ++i) write_bytes(dir.path() / name(i), original);
    };
    set_up();
    ASSERT_EQ(tool::run(dir.path(), {"tree"}).status, 0);
    const bytes reference = read_bytes(dir.path() / name(0));
    ASSERT_NE(reference, original);

    std::mt19937 rng(std::random_device{}());
    for (const char* at : {"syncfs", "renameat", "fsync"}) {
        for (int kill = 0; kill < 4; ++kill) {
            SCOPED_TRACE(std::string(at) + " kill " + std::to_string(kill));
            set_up();
            fs::remove(step);
            std::vector<std::string> env = fault_env("slowcommit", "");
            env.push_back("COMPRESSIFY_FAULT_STEP=" + step.string());
            auto run = tool::start(dir.path(), {"--jobs=2", "tree"}, {.env = env});
            // The first time the step is taken, or a later one.
            const int times = std::uniform_int_distribution<int>(1, 3)(rng);
            std::string last;
            for (int seen = 0; run->running() && seen < times;) {
                std::ifstream in(step);
                std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                if (now == at && last != at) ++seen;
                last = now;
                if (seen < times) std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 25)(rng)));
            run->kill(SIGKILL);
            const tool::Outcome got = run->wait();

            std::set<std::string> named;
            std::istringstream lines(got.out);
            for (std::string line; std::getline(lines, line);) named.insert(line);
            for (int i = 0; i < FILES; ++i) {
                const bytes now = read_bytes(dir.path() / name(i));
                EXPECT_TRUE(now == original || now == reference) << name(i) << " is neither old nor new";
                if (named.count(name(i)) != 0) {
                    EXPECT_EQ(now, reference) << name(i) << " was named but not replaced";
                }
            }
            for (const auto& entry : fs::directory_iterator(tree)) {
                const std::string file = entry.path().filename().string();
                EXPECT_TRUE((file.ends_with(".package") && file.size() == 11) || file.ends_with(".compressify.tmp"))
                    << "left over: " << file;
            }
        }
    }
    const tool::Outcome last = tool::run(dir.path(), {"tree"});
    EXPECT_EQ(last.status, 0);
    for (int i = 0; i < FILES; ++i) EXPECT_EQ(read_bytes(dir.path() / name(i)), reference);
    EXPECT_EQ(temp_leftovers(dir.path()), std::vector<std::string>{});
}

// A power cut, simulated by the fault library: every write and rename not
// synced before the cut is lost. Cut before each step that makes something
// durable, in turn, through a whole run over two folders: afterwards every
// file holds its old or its complete new content, and every file named on
// standard output its new one.
TEST(PowerCut, every_file_holds_old_or_new_content_whatever_step_of_a_batch_the_power_goes_at) {
    const bytes& original = small_plain();
    TempDir dir;
    std::vector<std::string> names;
    for (const char* folder : {"tree/a/", "tree/b/"}) {
        for (int i = 0; i < 6; ++i) names.push_back(folder + std::string("p") + std::to_string(i) + ".package");
    }
    const auto set_up = [&] {
        fs::remove_all(dir.path() / "tree");
        fs::create_directories(dir.path() / "tree/a");
        fs::create_directories(dir.path() / "tree/b");
        for (const std::string& name : names) write_bytes(dir.path() / name, original);
    };
    set_up();
    ASSERT_EQ(tool::run(dir.path(), {"--jobs=2", "tree"}).status, 0);
    const bytes reference = read_bytes(dir.path() / names[0]);
    ASSERT_NE(reference, original);

    int cuts = 0;
    for (int cut = 1; cut < 400; ++cut) {
        SCOPED_TRACE("power cut before step " + std::to_string(cut));
        set_up();
        std::vector<std::string> env = fault_env("powercut", "");
        env.push_back("COMPRESSIFY_FAULT_CUT=" + std::to_string(cut));
        const tool::Outcome got = tool::run(dir.path(), {"--jobs=2", "tree"}, {.env = env});
        if (got.status == 0) break;
        ASSERT_EQ(got.status, 99);
        ++cuts;
        std::set<std::string> named;
        std::istringstream lines(got.out);
        for (std::string line; std::getline(lines, line);) named.insert(line);
        for (const std::string& name : names) {
            const bytes now = read_bytes(dir.path() / name);
            EXPECT_TRUE(now == original || now == reference) << name << " is neither old nor new";
            if (named.count(name) != 0) {
                EXPECT_EQ(now, reference) << name << " was named but is not new";
            }
        }
    }
    // A step for each batch's sync, each rename and each folder's sync.
    EXPECT_GE(cuts, static_cast<int>(names.size()) + 2);
    set_up();
    EXPECT_EQ(tool::run(dir.path(), {"--jobs=2", "tree"}).status, 0);
    EXPECT_EQ(temp_leftovers(dir.path()), std::vector<std::string>{});
}

// A file found in a folder that is swapped for a link after the walk (here
// while the file before it is being written) is passed over: neither the
// file the link points to, outside the folder, nor the link is touched.
TEST(FaultsWhileWalking, file_that_became_a_link_after_the_walk_is_not_followed) {
    TempDir dir;
    const fs::path outside = dir.path() / "outside.package";
    const fs::path swapped = dir.path() / "tree/b.package";
    fs::create_directories(dir.path() / "tree");
    write_bytes(dir.path() / "tree/a.package", large_package());
    write_bytes(swapped, small_plain());
    write_bytes(outside, small_plain());

    auto run = tool::start(dir.path(), {"--jobs=1", "tree"}, {.env = fault_env("slow", "a.package")});
    const fs::path temp = dir.path() / "tree/.a.package.compressify.tmp";
    while (run->running() && !fs::exists(temp)) std::this_thread::sleep_for(std::chrono::microseconds(100));
    fs::remove(swapped);
    fs::create_symlink("../outside.package", swapped);
    const tool::Outcome got = run->wait();

    EXPECT_EQ(got.out, "tree/a.package\nDone!\n");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(read_bytes(outside), small_plain());
    EXPECT_TRUE(fs::is_symlink(swapped));
}

}  // namespace
