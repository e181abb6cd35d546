// Tests of the crash-safe file replacement: content, permissions, links, and failures that keep the original.
#include "platform/replace_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_sink.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

// Checks on real files that platform::prepare_replacement followed by commit() swaps a file's
// content whole or not at all. The local replace_file() joins the two steps and writes through a
// FileSink, and the tests call it in place of the library's separate steps. Beyond plain content,
// mode and link checks, the tests plant files under the temporary name a target uses, some
// abandoned and some in use, and let several processes replace one file at once. Each test works
// in its own TempDir, which is deleted when the test ends.
class TempDir {
   public:
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "replace-test-XXXXXX").string();
        // Fills in the X's of templ in place, which is why it is copied to path_ only afterwards.
        if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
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

bytes get_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Names in dir that the replacement uses for its temporary files.
std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // Matches anywhere in the name, so it finds .a.package.compressify.tmp as well as other
        // names that carry this part. The search is recursive, because the temporary file of a
        // link's target may lie in a subdirectory.
        if (name.find(".compressify") != std::string::npos) found.push_back(name);
    }
    return found;
}

// Replaces the file's content as the tool does: prepared through a file sink, then committed.
bool replace_file(const char* path, const bytes& content) {
    const std::unique_ptr<platform::PreparedReplacement> prepared =
        platform::prepare_replacement(path, [&content](const platform::FileHandle& file) {
            platform::FileSink sink(file);
            sink.put(content);
            // Failed writes surface here rather than at put(), so this result has to be passed on
            // or a cut file could be committed.
            return sink.finish();
        });
    return prepared && prepared->commit();
}

bytes pattern(std::size_t n, std::uint8_t seed) {
    bytes b(n);
    // Seeds and lengths differ between old and new content in the tests, so a mixture of the two
    // would match neither.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

TEST(ReplaceFile, new_content_keeps_permission_bits_and_leaves_no_temp_file) {
    TempDir dir;
    const fs::path file = dir.path() / "a.package";
    put_file(file, pattern(1000, 1));
    // Set explicitly, so that the mode expected below does not depend on the umask.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);

    const bytes next = pattern(300, 9);
    ASSERT_TRUE(replace_file(file.c_str(), next));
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
    // Relative to the link's directory, so the target is found only if the link is resolved from
    // there.
    fs::create_symlink(fs::path("store") / "real.package", link);

    const bytes next = pattern(200, 5);
    ASSERT_TRUE(replace_file(link.c_str(), next));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), fs::path("store") / "real.package");
    EXPECT_EQ(get_file(target), next);
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(ReplaceFile, longest_file_name_still_gets_a_temporary_name) {
    TempDir dir;
    // The usual temporary name adds a dot in front and .compressify.tmp behind, 17 bytes in all.
    // With 255 bytes, the usual Linux limit, that makes 272, so this file needs a different one.
    const fs::path file = dir.path() / std::string(255, 'n');
    put_file(file, pattern(100, 1));
    const bytes next = pattern(50, 2);
    ASSERT_TRUE(replace_file(file.c_str(), next));
    EXPECT_EQ(get_file(file), next);
}

TEST(ReplaceFile, missing_file_or_directory_is_refused) {
    TempDir dir;
    const bytes next = pattern(10, 1);
    EXPECT_FALSE(replace_file((dir.path() / "missing").c_str(), next));
    EXPECT_FALSE(replace_file(dir.path().c_str(), next));
    // A refused replacement must not create the file it was asked to replace.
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
    // The limit stays confined to the child, since a lowered hard limit cannot be raised again
    // without privilege. The child ends with _exit, so its copy of dir does not delete the
    // directory.
    if (child == 0) {
        // Turns the signal for passing the size limit into a failed write, which replace_file can
        // report.
        std::signal(SIGXFSZ, SIG_IGN);
        // The 100000 bytes cross the limit after the first 4096, so a partial temporary file
        // exists when the write fails.
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const bool ok = replace_file(file.c_str(), pattern(100000, 8));
        ::_exit(ok ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(get_file(file), original);
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

// A killed run leaves its temporary file under the one name each target
// uses; the next replacement of that target removes it, whatever it holds.
TEST(ReplaceFile, leftover_of_a_killed_run_is_removed) {
    TempDir dir;
    // A space and a two-byte UTF-8 letter: the temporary name has to carry the target's name byte
    // for byte for the leftover to be recognised.
    const fs::path file = dir.path() / "a b \xC3\xBC.package";
    const fs::path leftover = dir.path() / ".a b \xC3\xBC.package.compressify.tmp";
    put_file(file, pattern(100, 1));
    put_file(leftover, pattern(5000, 2));
    // With no permission bits an ordinary user cannot open the leftover for reading or writing.
    // Removing it still works, as that depends on the directory's permissions.
    ASSERT_EQ(::chmod(leftover.c_str(), 0), 0);

    ASSERT_TRUE(replace_file(file.c_str(), pattern(70, 3)));
    EXPECT_EQ(get_file(file), pattern(70, 3));
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

// What is not a leftover stays: a temporary file that a running replacement
// holds locked, a link, a folder, and the temporary files of other targets.
// The replacement then fails and the file keeps its content.
TEST(ReplaceFile, temporary_name_taken_by_anything_but_a_leftover_is_left_alone) {
    TempDir dir;
    const fs::path file = dir.path() / "a.package";
    const fs::path temp = dir.path() / ".a.package.compressify.tmp";
    const fs::path elsewhere = dir.path() / "elsewhere";
    const fs::path other = dir.path() / ".b.package.compressify.tmp";
    put_file(file, pattern(100, 1));
    put_file(elsewhere, pattern(10, 2));
    put_file(other, pattern(10, 3));

    {
        SCOPED_TRACE("held by a running replacement");
        put_file(temp, pattern(20, 4));
        // A flock lock belongs to the open file, not to the process, so this descriptor conflicts
        // with a separate open in the same process and can play the other replacement. Closing it
        // ends the lock.
        const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        EXPECT_FALSE(replace_file(file.c_str(), pattern(70, 5)));
        ::close(fd);
        EXPECT_EQ(get_file(temp), pattern(20, 4));
        fs::remove(temp);
    }
    {
        SCOPED_TRACE("a symbolic link");
        // Points at a real file, so a replacement that followed the link would change elsewhere;
        // its content is checked after the three cases.
        fs::create_symlink("elsewhere", temp);
        EXPECT_FALSE(replace_file(file.c_str(), pattern(70, 5)));
        EXPECT_TRUE(fs::is_symlink(temp));
        fs::remove(temp);
    }
    {
        SCOPED_TRACE("a folder");
        fs::create_directory(temp);
        EXPECT_FALSE(replace_file(file.c_str(), pattern(70, 5)));
        EXPECT_TRUE(fs::is_directory(temp));
        // Frees the name again, so that the last replacement meets nothing in its way.
        fs::remove(temp);
    }
    EXPECT_EQ(get_file(file), pattern(100, 1));
    EXPECT_EQ(get_file(elsewhere), pattern(10, 2));

    // The same call succeeds once the name is free, which shows that the refusals above came from
    // what held the name.
    ASSERT_TRUE(replace_file(file.c_str(), pattern(70, 5)));
    EXPECT_EQ(get_file(file), pattern(70, 5));
    EXPECT_EQ(get_file(other), pattern(10, 3));
}

// Several processes replacing one file at once, each also meeting the
// others' temporary files as possible leftovers: every read sees one whole
// version, no replacement removes another's file from under it, and
// nothing is left behind.
TEST(ReplaceFile, concurrent_replacements_of_one_file_never_expose_a_partial_file) {
    TempDir dir;
    const fs::path file = dir.path() / "a.package";
    constexpr int WRITERS = 4;
    constexpr int ROUNDS = 100;
    std::vector<bytes> versions;
    // Lengths run from 20000 to 23000 bytes and the first byte is the writer's number, so a cut or
    // mixed read equals none of the versions.
    for (int w = 0; w < WRITERS; ++w)
        versions.push_back(pattern(20000 + 1000 * static_cast<std::size_t>(w), static_cast<std::uint8_t>(w)));
    // Starts from one of the versions, so a read before the first replacement also finds a whole
    // one.
    put_file(file, versions[0]);

    std::vector<pid_t> children;
    for (int w = 0; w < WRITERS; ++w) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int bad = 0;
            // The result of a replacement is ignored, because a writer may be refused while
            // another holds the temporary file. Only what can be read afterwards counts.
            for (int round = 0; round < ROUNDS; ++round) {
                (void)replace_file(file.c_str(), versions[static_cast<std::size_t>(w)]);
                const bytes now = get_file(file);
                // Any writer's version is accepted, since another process may have replaced the
                // file since this one did.
                if (std::find(versions.begin(), versions.end(), now) == versions.end()) ++bad;
            }
            ::_exit(bad == 0 ? 0 : 3);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        // Every child must have ended before the directory is searched, or a temporary file still
        // in use would be taken for a leftover.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a reader saw a partial file";
    }
    EXPECT_NE(std::find(versions.begin(), versions.end(), get_file(file)), versions.end());
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(ReplaceFile, existing_file_can_be_opened_for_writing_missing_one_cannot) {
    TempDir dir;
    const fs::path file = dir.path() / "a.package";
    put_file(file, pattern(10, 1));
    EXPECT_TRUE(platform::can_open_for_writing(file.c_str()));
    EXPECT_FALSE(platform::can_open_for_writing((dir.path() / "missing").c_str()));
    // Opening the file for the check must leave its content as it was.
    EXPECT_EQ(get_file(file), pattern(10, 1));
}

}  // namespace
