// What only Windows does to the tool: UTF-16 names, long paths, files held open by other programs, share-mode held
// temporary files.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dbpf/package.h"
#include "fixtures.h"
#include "passes.h"
#include "tool_runner.h"

namespace {

namespace fs = std::filesystem;
using fixtures::bytes;
using tool::read_bytes;
using tool::temp_leftovers;
using tool::TempDir;
using tool::write_bytes;

// A package of resources stored plain that the default mode compresses.
const bytes& plain_package() {
    static const bytes b = [] {
        std::vector<fixtures::Resource> r(2);
        r[0].data = fixtures::compressible(5000, 1);
        r[1].instance = 2;
        r[1].data = fixtures::compressible(7000, 2);
        return fixtures::package(r);
    }();
    return b;
}

// The path of a UTF-8 name under dir.
fs::path under(const fs::path& dir, const std::string& utf8) { return dir / tool::utf8_path(utf8); }

// A file the default mode has compressed: another, shorter package whose
// resources decompress to what plain_package() holds.
void expect_compressed(const fs::path& p) {
    const bytes now = read_bytes(p);
    ASSERT_LT(now.size(), plain_package().size());
    dbpf::Package package(now, 0, 0);
    support::Passes passes;
    package.decompress(passes.context);
    ASSERT_EQ(package.entries().size(), 2u);
    const auto stored = package.data_of(package.entries()[0]).bytes();
    EXPECT_EQ(bytes(stored.begin(), stored.end()), fixtures::compressible(5000, 1));
}

// The names in a folder, listed by the system itself: the C runtime's folder
// listing under std::filesystem cannot take a path in the "\\?\" form and
// lists another folder instead.
std::vector<std::wstring> names_in(const fs::path& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileW((folder.wstring() + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return names;
}

// A handle held by this process, as another program would hold a file.
class Held {
   public:
    Held(const fs::path& p, DWORD access, DWORD share, DWORD disposition)
        : handle_(::CreateFileW(p.wstring().c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                                nullptr)) {}
    ~Held() { release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    bool held() const { return handle_ != INVALID_HANDLE_VALUE; }
    void release() {
        if (held()) ::CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

   private:
    HANDLE handle_;
};

// Names in no ANSI code page, named on the command line and found in a
// folder, reach the tool through its UTF-16 command line and come out in
// UTF-8, as the tool prints them everywhere.
TEST(WindowsNames, names_outside_the_ansi_code_page_are_found_handled_and_printed) {
    struct NameCase {
        std::string title;
        std::vector<std::string> files;  // UTF-8, below the folder
        std::vector<std::string> args;
        std::string out;
    };
    // 'a' and 110 two-byte characters: the temporary name is cut at 200
    // bytes, which falls inside a character.
    std::string long_name = "a";
    for (int i = 0; i < 110; ++i) long_name += "\xC3\xA9";
    long_name += ".package";
    const std::vector<NameCase> cases = {
        {"named file", {"café 日本.package"}, {"café 日本.package"}, "café 日本.package\nDone!\n"},
        {"file found in a folder",
         {"Mods ü/日本/é.package", "Mods ü/ß.package"},
         {"Mods ü"},
         "Mods ü/ß.package\nMods ü/日本/é.package\nDone!\n"},
        {"folder named with backslashes", {"Mods\\x\\é.package"}, {"Mods\\x"}, "Mods\\x\\é.package\nDone!\n"},
        {"name cut for the temporary file", {long_name}, {long_name}, long_name + "\nDone!\n"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.title);
        TempDir dir;
        for (const std::string& name : c.files) {
            fs::create_directories(under(dir.path(), name).parent_path());
            write_bytes(under(dir.path(), name), plain_package());
        }
        const tool::Outcome got = tool::run(dir.path(), c.args);
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(got.status, 0);
        for (const std::string& name : c.files) expect_compressed(under(dir.path(), name));
        EXPECT_EQ(temp_leftovers(dir.path()), std::vector<std::string>{});
    }
}

// Removes, on leaving the test however it ends, a file and the folders above
// it up to and including top, one by one through their "\\?\" form: removing
// the tree through std::filesystem would list folders through the C runtime,
// which cannot take that form and lists another folder instead.
class LongTreeRemoval {
   public:
    LongTreeRemoval(fs::path file, fs::path top) : file_(std::move(file)), top_(std::move(top)) {}
    ~LongTreeRemoval() {
        ::DeleteFileW(file_.wstring().c_str());
        for (fs::path f = file_.parent_path(); f.has_relative_path(); f = f.parent_path()) {
            ::RemoveDirectoryW(f.wstring().c_str());
            if (f == top_) break;
        }
    }
    LongTreeRemoval(const LongTreeRemoval&) = delete;
    LongTreeRemoval& operator=(const LongTreeRemoval&) = delete;

   private:
    fs::path file_;
    fs::path top_;
};

// A path longer than the 260 characters Win32 allows without the "\\?\"
// form, given relative to the current folder.
TEST(WindowsNames, file_at_a_path_longer_than_max_path_is_handled) {
    TempDir dir;
    std::string relative;
    for (int i = 0; i < 6; ++i) relative += std::string(50, static_cast<char>('a' + i)) + "\\";
    relative += "x.package";
    ASSERT_GT((dir.path().string() + "\\" + relative).size(), 300u);
    const fs::path long_dir = fs::path(L"\\\\?\\" + dir.path().wstring());
    const fs::path folder = (long_dir / relative).parent_path();
    const LongTreeRemoval removal(folder / "x.package", long_dir / std::string(50, 'a'));
    fs::create_directories(folder);
    write_bytes(folder / "x.package", plain_package());

    const tool::Outcome got = tool::run(dir.path(), {relative});
    EXPECT_EQ(got.out, relative + "\nDone!\n");
    EXPECT_EQ(got.status, 0);
    expect_compressed(folder / "x.package");
    EXPECT_EQ(names_in(folder), std::vector<std::wstring>{L"x.package"});
}

// Another program holds the file open. Without any sharing it cannot even be
// read; sharing only reading (a game, a viewer), it is read and converted but
// the rename is refused, tried again, and reported. Either way the original
// stays as it was and no temporary file is left.
TEST(WindowsSharing, file_held_open_by_another_program_is_kept_and_reported) {
    struct ShareCase {
        std::string title;
        DWORD share;
        std::string out;
    };
    const std::vector<ShareCase> cases = {
        {"no sharing", 0, "Could not stat a.package\nb.package\nDone!\n"},
        {"reading shared", FILE_SHARE_READ, "ERROR: Couldn't write a.package!\nb.package\nDone!\n"},
    };
    const std::string err =
        "compressify: a.package: left unchanged: another program holds it open; close the game and run again\n"
        "1 file was left unchanged (see above)\n";
    for (const ShareCase& c : cases) {
        SCOPED_TRACE(c.title);
        TempDir dir;
        write_bytes(dir.path() / "a.package", plain_package());
        write_bytes(dir.path() / "b.package", plain_package());
        Held holder(dir.path() / "a.package", GENERIC_READ, c.share, OPEN_EXISTING);
        ASSERT_TRUE(holder.held());
        const tool::Outcome got = tool::run(dir.path(), {"a.package", "b.package"});
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.err, err);
        holder.release();
        EXPECT_EQ(read_bytes(dir.path() / "a.package"), plain_package());
        expect_compressed(dir.path() / "b.package");
        EXPECT_EQ(temp_leftovers(dir.path()), std::vector<std::string>{});
    }
}

// A read-only file gets the message a read-only file gets on Linux, and is
// never replaced.
TEST(WindowsSharing, read_only_file_is_reported_and_kept) {
    TempDir dir;
    write_bytes(dir.path() / "a.package", plain_package());
    ASSERT_TRUE(::SetFileAttributesW((dir.path() / "a.package").wstring().c_str(), FILE_ATTRIBUTE_READONLY));
    const tool::Outcome got = tool::run(dir.path(), {"a.package"});
    EXPECT_EQ(got.out, "Couldn't open a.package for writing!\nDone!\n");
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err,
              "compressify: a.package: left unchanged: it is read-only\n1 file was left unchanged (see above)\n");
    EXPECT_EQ(read_bytes(dir.path() / "a.package"), plain_package());
    EXPECT_EQ(temp_leftovers(dir.path()), std::vector<std::string>{});
    ::SetFileAttributesW((dir.path() / "a.package").wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The temporary file of a run still going (held as a writer holds it: shared
// for reading only) is recognised and left alone, and the file is not
// replaced; once that run is gone (the handle closed, as Windows closes the
// handles of a killed process), the same file is a leftover, removed by the
// next run, which replaces the file.
TEST(WindowsSharing, temp_file_of_a_live_run_is_kept_a_dead_runs_leftover_removed) {
    TempDir dir;
    write_bytes(dir.path() / "a.package", plain_package());
    const fs::path temp = dir.path() / ".a.package.compressify.tmp";
    Held writer(temp, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, CREATE_NEW);
    ASSERT_TRUE(writer.held());

    tool::Outcome got = tool::run(dir.path(), {"a.package"});
    EXPECT_EQ(got.out, "ERROR: Couldn't write a.package!\nDone!\n");
    EXPECT_EQ(read_bytes(dir.path() / "a.package"), plain_package());
    EXPECT_TRUE(fs::exists(temp));

    writer.release();
    got = tool::run(dir.path(), {"a.package"});
    EXPECT_EQ(got.out, "a.package\nDone!\n");
    EXPECT_EQ(got.status, 0);
    expect_compressed(dir.path() / "a.package");
    EXPECT_EQ(temp_leftovers(dir.path()), std::vector<std::string>{});
}

// A run killed while it writes (TerminateProcess, as the task manager does)
// leaves the file whole, old or new, and at most its temporary file, which
// the next run removes before it replaces the file.
TEST(WindowsSharing, killed_run_leaves_the_file_whole_and_the_next_run_removes_its_leftover) {
    std::vector<fixtures::Resource> r(4);
    for (std::size_t i = 0; i < r.size(); ++i) {
        r[i].instance = i + 1;
        r[i].data = fixtures::compressible(8u << 20, static_cast<std::uint8_t>(i));
    }
    const bytes big = fixtures::package(r);
    TempDir dir;
    const fs::path file = dir.path() / "big.package";
    const fs::path temp = dir.path() / ".big.package.compressify.tmp";
    write_bytes(file, big);

    auto run = tool::start(dir.path(), {"big.package"});
    while (run->running() && !fs::exists(temp)) ::Sleep(1);
    run->kill(0);
    (void)run->wait();
    // Old, or new and complete: the same resources, compressed.
    const bytes after_kill = read_bytes(file);
    if (after_kill != big) {
        dbpf::Package package(after_kill, 0, 0);
        support::Passes passes;
        package.decompress(passes.context);
        ASSERT_EQ(package.entries().size(), r.size());
        for (std::size_t i = 0; i < r.size(); ++i) {
            const auto data = package.data_of(package.entries()[i]).bytes();
            EXPECT_EQ(bytes(data.begin(), data.end()), r[i].data) << i;
        }
    }

    if (!fs::exists(temp)) std::printf("the run ended before it was killed: no leftover to remove this time\n");

    const tool::Outcome next = tool::run(dir.path(), {"big.package"});
    EXPECT_EQ(next.out, "big.package\nDone!\n");
    EXPECT_EQ(next.status, 0);
    EXPECT_LT(read_bytes(file).size(), big.size());
    EXPECT_EQ(temp_leftovers(dir.path()), std::vector<std::string>{});
}

// The file's attributes survive its replacement.
TEST(WindowsSharing, attributes_of_the_original_are_kept) {
    TempDir dir;
    const fs::path file = dir.path() / "a.package";
    write_bytes(file, plain_package());
    const DWORD attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
    ASSERT_TRUE(::SetFileAttributesW(file.wstring().c_str(), attributes));
    const tool::Outcome got = tool::run(dir.path(), {"a.package"});
    EXPECT_EQ(got.out, "a.package\nDone!\n");
    expect_compressed(file);
    EXPECT_EQ(::GetFileAttributesW(file.wstring().c_str()) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE),
              attributes);
}

// What the POSIX build tests and Windows cannot: listed here so that a run
// under Wine shows them as skipped.
// What a console shows: its rows up to the cursor's, without the spaces
// that fill them out.
std::vector<std::wstring> console_rows(HANDLE console) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    std::vector<std::wstring> rows;
    if (!::GetConsoleScreenBufferInfo(console, &info)) return rows;
    for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
        std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
        DWORD read = 0;
        ::ReadConsoleOutputCharacterW(console, row.data(), static_cast<DWORD>(row.size()), COORD{0, y}, &read);
        row.resize(read);
        row.erase(row.find_last_not_of(L' ') + 1);
        rows.push_back(row);
    }
    return rows;
}

// On a console, the run's lines show as text: names in any script as
// themselves (through the wide-character call), no escape sequence printed
// as text, and nothing of the progress display left on the screen.
// Wine has a console that keeps a screen only where it runs on a terminal;
// the suite runs this test once more on one (a pseudo-terminal, through
// script), and there it must not be skipped.
TEST(WindowsConsole, names_show_as_themselves_and_no_escape_sequence_or_progress_stays_on_screen) {
    const bool required = std::getenv("COMPRESSIFY_CONSOLE_REQUIRED") != nullptr;
    if (::GetConsoleWindow() == nullptr) ::AllocConsole();
    const HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (console == INVALID_HANDLE_VALUE || !::GetConsoleScreenBufferInfo(console, &info)) {
        if (required) FAIL() << "no console, on a terminal";
        GTEST_SKIP() << "no console can be made here, to show the tool's output on (Wine off a terminal)";
    }
    // A clean screen, cursor at the top.
    DWORD written = 0;
    ::FillConsoleOutputCharacterW(console, L' ', static_cast<DWORD>(info.dwSize.X) * info.dwSize.Y, COORD{0, 0},
                                  &written);
    ::SetConsoleCursorPosition(console, COORD{0, 0});

    TempDir dir;
    fs::create_directories(under(dir.path(), "Mods ü/日本"));
    write_bytes(under(dir.path(), "Mods ü/日本/é.package"), plain_package());
    write_bytes(under(dir.path(), "Mods ü/ß.package"), plain_package());
    const tool::Outcome got = tool::run(dir.path(), {"Mods ü", "nope ü.package"}, {.on_console = true});
    EXPECT_EQ(got.status, 1);
    const std::vector<std::wstring> rows = console_rows(console);
    ::CloseHandle(console);
    std::wstring all;
    for (const std::wstring& row : rows) all += row + L" ";
    if (all.find(L"Done!") == std::wstring::npos) {
        if (required) FAIL() << "nothing could be read back from the console";
        GTEST_SKIP() << "this console keeps no screen to read back (Wine without a display)";
    }
    const std::vector<std::wstring> expected = {
        L"Mods ü/ß.package",
        L"Mods ü/日本/é.package",
        L"Could not stat nope ü.package",
        L"compressify: nope ü.package: left unchanged: no such file",
        L"1 file was left unchanged (see above)",
        L"Done!",
    };
    std::vector<std::wstring> shown;
    for (const std::wstring& row : rows) {
        if (!row.empty()) shown.push_back(row);
    }
    EXPECT_TRUE(shown == expected) << "the console shows:\n" << ::testing::PrintToString(all);
    EXPECT_EQ(all.find(L'\x1b'), std::wstring::npos);
    EXPECT_EQ(all.find(L"[K"), std::wstring::npos);
    EXPECT_EQ(all.find(L" files  "), std::wstring::npos) << "the progress line stayed";
}

TEST(PosixOnly, fault_library_killed_runs_users_and_in_process_replacement_tests) {
    GTEST_SKIP() << "faults_test.cpp, replace_file_test.cpp and file_sink_test.cpp need a POSIX system: a preloaded "
                    "fault library, signals, fork, flock, setpriv and /dev/full";
}

}  // namespace
