// Tests of the record kept in the cache folder: read defensively, saved without losing anyone's entries.
#include "driver/record_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

namespace {

namespace fs = std::filesystem;
using driver::ContentHash;
using driver::DoneRecord;
using driver::FileStamp;
using driver::RecordProblem;
using driver::RecordStore;
using bytes = std::vector<std::uint8_t>;

// A store is opened for one key and answers is_done from that key's set alone.
const DoneRecord::SetKey MODE{0, "test"};

ContentHash hash(std::uint64_t n) { return {n * 0x9E3779B97F4A7C15u + 1, n}; }

// stamp(0) has size 0 and modification time 0, so the tests also cover an empty file with the
// lowest time used here.
FileStamp stamp(std::uint64_t inode) {
    FileStamp s;
    s.id = {3, inode};
    s.size = inode;
    s.modified = static_cast<std::int64_t>(inode) * 1000;
    s.changed = s.modified + 1;
    return s;
}

// Gives each test a folder of its own and removes it at the end. Declare it before any store, so
// that it is destroyed last.
class Folder {
   public:
    Folder() {
        std::random_device random;
        path_ = fs::temp_directory_path() / ("record-test-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(path_);
    }
    ~Folder() {
        // With an error code remove_all reports failure without throwing, which matters in a
        // destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    // Two levels below the folder, and the constructor makes neither, so a store's first save has
    // to create both.
    std::string cache() const { return (path_ / "cache" / "compressify").string(); }
    fs::path record() const { return path_ / "cache" / "compressify" / "record"; }

   private:
    fs::path path_;
};

bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the whole file. The parent folder must exist, because a stream does not create it, and
// a failed write goes unreported here.
void write_file(const fs::path& p, const bytes& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

TEST(RecordStore, a_missing_record_is_made_with_its_folders_and_read_back) {
    const Folder folder;
    {
        RecordStore store(folder.cache(), MODE);
        EXPECT_EQ(store.problem(), RecordProblem::none);
        EXPECT_FALSE(store.is_done(hash(1)));
        store.note_done(hash(1), stamp(1));
        // A content can be noted without a stamp; it is then done, but no file leads to it.
        store.note_done(hash(2), std::nullopt);
        EXPECT_EQ(store.save(), RecordProblem::none);
    }
    const RecordStore again(folder.cache(), MODE);
    EXPECT_EQ(again.problem(), RecordProblem::none);
    EXPECT_TRUE(again.is_done(hash(1)));
    EXPECT_TRUE(again.is_done(hash(2)));
    EXPECT_EQ(again.content_of(stamp(1)), hash(1));
    // Another mode's set is its own.
    EXPECT_FALSE(RecordStore(folder.cache(), {1, "test"}).is_done(hash(1)));
}

TEST(RecordStore, a_damaged_record_is_used_for_nothing_and_started_afresh) {
    const Folder folder;
    {
        RecordStore store(folder.cache(), MODE);
        store.note_done(hash(1), stamp(1));
        ASSERT_EQ(store.save(), RecordProblem::none);
    }
    bytes damaged = read_file(folder.record());
    // Losing the last 7 bytes is enough for the whole record to be refused, so neither the content
    // nor the stamp saved before is found below.
    damaged.resize(damaged.size() - 7);
    write_file(folder.record(), damaged);
    RecordStore store(folder.cache(), MODE);
    EXPECT_EQ(store.problem(), RecordProblem::damaged);
    EXPECT_FALSE(store.is_done(hash(1)));
    EXPECT_FALSE(store.content_of(stamp(1)));
    store.note_done(hash(2), stamp(2));
    // Saving over a damaged record succeeds and replaces it; the next store reads it without a
    // problem.
    EXPECT_EQ(store.save(), RecordProblem::none);
    const RecordStore rebuilt(folder.cache(), MODE);
    EXPECT_EQ(rebuilt.problem(), RecordProblem::none);
    EXPECT_TRUE(rebuilt.is_done(hash(2)));
}

TEST(RecordStore, a_later_versions_record_is_left_alone) {
    const Folder folder;
    {
        RecordStore store(folder.cache(), MODE);
        store.note_done(hash(1), stamp(1));
        ASSERT_EQ(store.save(), RecordProblem::none);
    }
    bytes later = read_file(folder.record());
    // Byte 8 holds the format version.
    later[8] = 9;
    write_file(folder.record(), later);
    RecordStore store(folder.cache(), MODE);
    EXPECT_EQ(store.problem(), RecordProblem::other_format);
    store.note_done(hash(2), stamp(2));
    // The save reports no problem although it writes nothing: the store already told of the other
    // format when it was opened. The comparison below shows that the file kept every byte.
    EXPECT_EQ(store.save(), RecordProblem::none);
    EXPECT_EQ(read_file(folder.record()), later);
}

TEST(RecordStore, a_folder_that_cannot_be_made_only_keeps_the_record_from_being_saved) {
    const Folder folder;
    write_file(folder.path() / "cache", {1, 2, 3});  // a file where a folder should be
    RecordStore store(folder.cache(), MODE);
    // Opening finds no record, which is an ordinary start and not a problem. The blocked path
    // comes to light only when save has to make the folders.
    EXPECT_EQ(store.problem(), RecordProblem::none);
    store.note_done(hash(1), stamp(1));
    EXPECT_EQ(store.save(), RecordProblem::unwritable);
}

TEST(RecordStore, a_killed_saves_leftovers_neither_hide_the_record_nor_stop_the_next_save) {
    const Folder folder;
    {
        RecordStore store(folder.cache(), MODE);
        store.note_done(hash(1), stamp(1));
        ASSERT_EQ(store.save(), RecordProblem::none);
    }
    const bytes record = read_file(folder.record());
    // The first 50 bytes of a real record stand for a write that was cut off. Opening must ignore
    // this file, and the next save must get past it and leave none behind.
    write_file(fs::path(folder.cache()) / "record.tmp", bytes(record.begin(), record.begin() + 50));
    RecordStore store(folder.cache(), MODE);
    EXPECT_EQ(store.problem(), RecordProblem::none);
    EXPECT_TRUE(store.is_done(hash(1)));
    store.note_done(hash(2), stamp(2));
    EXPECT_EQ(store.save(), RecordProblem::none);
    const RecordStore after(folder.cache(), MODE);
    EXPECT_TRUE(after.is_done(hash(1)));
    EXPECT_TRUE(after.is_done(hash(2)));
    EXPECT_FALSE(fs::exists(fs::path(folder.cache()) / "record.tmp"));
}

TEST(RecordStore, runs_saving_at_the_same_time_keep_each_others_entries) {
    const Folder folder;
    constexpr int RUNS = 4;
    constexpr int ROUNDS = 8;
    constexpr int ENTRIES = 50;
    // Counted in an atomic because several threads add to it; the checks are made after they have
    // joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> runs;
    for (int run = 0; run < RUNS; ++run) {
        // run is captured by value because the loop goes on changing it while the thread works.
        // The rest is captured by reference and outlives the threads, which are joined below.
        runs.emplace_back([&, run] {
            for (int round = 0; round < ROUNDS; ++round) {
                // A new store each round reads the record as it is then. Others may save before
                // this one does, so save has to merge with what the file holds by that time, or
                // their entries would be lost.
                RecordStore store(folder.cache(), MODE);
                if (store.problem() != RecordProblem::none) ++failures;
                for (int e = 0; e < ENTRIES; ++e) {
                    // Gives each entry a number of its own: run 1, round 2, entry 3 is (1 * 8 + 2)
                    // * 50 + 3 = 503. The 1600 numbers have no gaps, so one loop can look for them
                    // all.
                    const auto n = static_cast<std::uint64_t>((run * ROUNDS + round) * ENTRIES + e);
                    store.note_done(hash(n), stamp(n));
                }
                if (store.save() != RecordProblem::none) ++failures;
            }
        });
    }
    for (std::thread& t : runs) t.join();
    EXPECT_EQ(failures.load(), 0);
    const RecordStore after(folder.cache(), MODE);
    ASSERT_EQ(after.problem(), RecordProblem::none);
    int missing = 0;
    for (std::uint64_t n = 0; n < std::uint64_t{RUNS} * ROUNDS * ENTRIES; ++n) {
        if (!after.is_done(hash(n)) || after.content_of(stamp(n)) != hash(n)) ++missing;
    }
    EXPECT_EQ(missing, 0);
}

#ifndef _WIN32
TEST(RecordStore, a_run_killed_at_any_moment_of_its_save_leaves_a_record_the_next_run_reads) {
    const Folder folder;
    {
        RecordStore store(folder.cache(), MODE);
        store.note_done(hash(0), stamp(0));
        ASSERT_EQ(store.save(), RecordProblem::none);
    }
    for (int attempt = 0; attempt < 12; ++attempt) {
        const pid_t child = ::fork();
        // A failed fork returns -1, and kill with -1 would signal every process it may reach, so
        // the test must stop here.
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Big enough that a save takes a while, again and again until killed.
            for (std::uint64_t round = 1;; ++round) {
                RecordStore store(folder.cache(), MODE);
                // Contents are new in every round, since n stays below 100000, and never equal
                // hash(0). The stamps repeat, so stamp(0) may come to lead to another content;
                // that is why the check after the kill asks only whether hash(0) is done.
                for (std::uint64_t n = 0; n < 20000; ++n) store.note_done(hash(round * 100000 + n), stamp(n));
                (void)store.save();
            }
        }
        // The delays run from 20 to 207 ms in steps of 17, so that the kills fall at different
        // points of the child's work.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 17 * attempt));
        ::kill(child, SIGKILL);
        // Waiting for the child makes sure that it is gone, and its locks with it, before the
        // record is opened.
        int status = 0;
        ::waitpid(child, &status, 0);
        RecordStore store(folder.cache(), MODE);
        EXPECT_EQ(store.problem(), RecordProblem::none) << "killed after " << 20 + 17 * attempt << " ms";
        EXPECT_TRUE(store.is_done(hash(0)));
        // The lock died with the run: saving does not wait for it.
        const auto start = std::chrono::steady_clock::now();
        store.note_done(hash(1), stamp(1));
        EXPECT_EQ(store.save(), RecordProblem::none);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}
#endif

}  // namespace
