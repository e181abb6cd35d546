// Tests of the crash-safe file replacement: content, permissions, links, and failures that keep the original.
#include "driver/replace_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

// Runs driver::replace_file against real files and checks what is left on disk. Each test makes
// its own TempDir, fills a file with a byte pattern, calls the driver, then reads the result back;
// several also search the directory with leftovers(). Old and new patterns differ in seed and
// length, so a kept, cut or mixed file shows in a plain comparison. The write failure is provoked
// in a forked child, because the size limit it needs applies to a whole process.
class TempDir {
   public:
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "replace-test-XXXXXX").string();
        // mkdtemp overwrites the X's inside templ itself, so the path is taken only after the
        // call.
        if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports failure without throwing, which a destructor must not
        // do.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

   private:
    fs::path path_;
};

void put_file(const fs::path& p, const bytes& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

// A file that cannot be opened reads as empty, so a match with a non-empty pattern also proves
// that the file is there.
bytes get_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Names in dir that the replacement uses for its temporary files.
std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.find(".compressify-") != std::string::npos) found.push_back(name);
    }
    return found;
}

// Values wrap modulo 256: pattern(3, 250) gives 250, 1, 8.
bytes pattern(std::size_t n, std::uint8_t seed) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

TEST(ReplaceFile, new_content_keeps_permission_bits_and_leaves_no_temp_file) {
    TempDir dir;
    const fs::path file = dir.path() / "a.package";
    put_file(file, pattern(1000, 1));
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);

    const bytes next = pattern(300, 9);
    ASSERT_TRUE(driver::replace_file(file.c_str(), next));
    EXPECT_EQ(get_file(file), next);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(ReplaceFile, symbolic_link_stays_a_link_and_its_target_gets_the_content) {
    TempDir dir;
    fs::create_directory(dir.path() / "store");
    const fs::path target = dir.path() / "store" / "real.package";
    const fs::path link = dir.path() / "link.package";
    put_file(target, pattern(500, 3));
    // The link text is relative and resolves from the link's own directory, not from the working
    // directory of the test.
    fs::create_symlink(fs::path("store") / "real.package", link);

    const bytes next = pattern(200, 5);
    ASSERT_TRUE(driver::replace_file(link.c_str(), next));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), fs::path("store") / "real.package");
    EXPECT_EQ(get_file(target), next);
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(ReplaceFile, longest_file_name_still_gets_a_temporary_name) {
    TempDir dir;
    // 255 bytes is the usual Linux limit for one name, so a temporary name made by adding to this
    // one would be too long.
    const fs::path file = dir.path() / std::string(255, 'n');
    put_file(file, pattern(100, 1));
    const bytes next = pattern(50, 2);
    ASSERT_TRUE(driver::replace_file(file.c_str(), next));
    EXPECT_EQ(get_file(file), next);
}

TEST(ReplaceFile, missing_file_or_directory_is_refused) {
    TempDir dir;
    const bytes next = pattern(10, 1);
    EXPECT_FALSE(driver::replace_file((dir.path() / "missing").c_str(), next));
    EXPECT_FALSE(driver::replace_file(dir.path().c_str(), next));
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

// A write that fails half-way (here: beyond the process's file-size limit)
// must leave the original as it was and remove the partial temporary file.
TEST(ReplaceFile, failing_write_keeps_original_and_removes_temp_file) {
    TempDir dir;
    const fs::path file = dir.path() / "a.package";
    const bytes original = pattern(1000, 4);
    put_file(file, original);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, which runs no destructors; otherwise its copy of dir would
    // delete the directory the parent still has to inspect.
    if (child == 0) {
        // By default this signal ends the process that writes past the limit. Ignored, the write
        // fails with an error instead, and replace_file can return false.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const bool ok = driver::replace_file(file.c_str(), pattern(100000, 8));
        ::_exit(ok ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Tells a child that reached _exit from one killed by a signal; only then does the exit status
    // 3, a refused replacement, mean anything.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(get_file(file), original);
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(ReplaceFile, existing_file_can_be_opened_for_writing_missing_one_cannot) {
    TempDir dir;
    const fs::path file = dir.path() / "a.package";
    put_file(file, pattern(10, 1));
    EXPECT_TRUE(driver::can_open_for_writing(file.c_str()));
    EXPECT_FALSE(driver::can_open_for_writing((dir.path() / "missing").c_str()));
    // The check for writing must not truncate or change the file.
    EXPECT_EQ(get_file(file), pattern(10, 1));
}

}  // namespace
