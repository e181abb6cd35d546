// Starting the tool as a Windows process: CreateProcessW with its standard output on a pipe.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "tool_runner.h"

namespace tool {

namespace {

// Converts in two calls: the first, given no buffer, returns the length, and the second fills a
// string of that size. As the size is passed explicitly, no terminator is counted: the two bytes
// of "é" give a length of 1. Empty text returns early because the API treats a zero length as an
// error.
std::wstring to_wide(const std::string& text) {
    if (text.empty()) return {};
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

std::string to_utf8(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int length =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length, nullptr,
                          nullptr);
    return text;
}

// Appends word to a command line so that CommandLineToArgvW and the C
// runtime read it back as it is.
void append_quoted(std::wstring& line, const std::wstring& word) {
    // A word without blanks or quotes goes in unchanged, backslashes included, so Mods\x stays
    // Mods\x. An empty word must still be quoted, or the argument would vanish from the line.
    if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += word;
        return;
    }
    line += L'"';
    for (auto it = word.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != word.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == word.end()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        // Before a quote inside the word the backslashes are doubled and one more escapes the
        // quote, so one backslash and a quote become three backslashes and a quote. Before other
        // characters backslashes are literal and stay as counted.
        if (*it == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += *it;
    }
    line += L'"';
}

// The tool's path as Windows names it. Built on Linux and run under Wine,
// the path the build wrote in is a Unix one, which Wine translates.
std::wstring program_path() {
    const fs::path path = tool_path();
    const std::string text = path.string();
    if (!text.starts_with('/')) return path.wstring();
    using Translate = WCHAR*(CDECL*)(LPCSTR);
    const auto translate = reinterpret_cast<Translate>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    // Windows' own kernel32 does not export this function, so there the path is used as it stands.
    if (translate == nullptr) return path.wstring();
    WCHAR* dos = translate(text.c_str());
    if (dos == nullptr) return path.wstring();
    // Copied first, since the translated name is a heap block that the next call frees.
    std::wstring result = dos;
    ::HeapFree(::GetProcessHeap(), 0, dos);
    return result;
}

// Running keeps its handles as std::intptr_t; this undoes the cast that start() makes when it
// builds one.
HANDLE handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

// The environment block of this process with words added.
std::wstring environment_with(const std::vector<std::string>& words) {
    std::wstring block;
    LPWCH own = ::GetEnvironmentStringsW();
    // The block is a row of null-terminated entries ended by an empty one. For A=1 the step is 3 +
    // 1 characters, landing on the next entry or on the final null.
    for (const wchar_t* entry = own; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        // Entries that the added words replace are left out, so that a variable does not appear
        // twice.
        if (replaced_by(to_utf8(entry), words)) continue;
        block += entry;
        block += L'\0';
    }
    ::FreeEnvironmentStringsW(own);
    for (const std::string& word : words) {
        block += to_wide(word);
        block += L'\0';
    }
    // This second null in a row marks the end of the block for CreateProcessW.
    block += L'\0';
    return block;
}

}  // namespace

bool posix_tools() { return false; }

bool can_switch_user() { return false; }

// Without a prior wait() the process is ended here, and wait() then closes the handles.
Running::~Running() {
    if (!waited_) {
        ::TerminateProcess(handle(process_), 1);
        (void)wait();
    }
}

// A timeout of 0 polls without blocking. waited_ is tested first because wait() has closed the
// process handle.
bool Running::running() const { return !waited_ && ::WaitForSingleObject(handle(process_), 0) == WAIT_TIMEOUT; }

// The signal number is ignored; a killed process ends with status 1. The handles stay open, so
// wait() is still needed afterwards.
void Running::kill(int) {
    if (!waited_) ::TerminateProcess(handle(process_), 1);
}

// Call it once, as it closes all three handles. The pipe is drained before waiting for the
// process: a tool with more output than the pipe holds would otherwise block in its write and
// never exit. Standard error goes to a file, so it can wait until the process has ended.
Outcome Running::wait() {
    Outcome result;
    char buf[4096];
    DWORD got = 0;
    while (::ReadFile(handle(out_), buf, sizeof buf, &got, nullptr) && got > 0) result.out.append(buf, got);
    ::CloseHandle(handle(out_));
    ::WaitForSingleObject(handle(process_), INFINITE);
    // The tool's inherited handle shares its file position with ours, which therefore stands after
    // what was written. Explicit offsets read from the start regardless.
    OVERLAPPED at{};
    for (;;) {
        if (!::ReadFile(handle(err_), buf, sizeof buf, &got, &at) || got == 0) break;
        result.err.append(buf, got);
        at.Offset += got;
    }
    ::CloseHandle(handle(err_));
    DWORD status = 0;
    ::GetExitCodeProcess(handle(process_), &status);
    // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
    result.status = static_cast<int>(status);
    PROCESS_MEMORY_COUNTERS memory{};
    // An ended process can still be queried while its handle is open, so this comes before the
    // close. The peak is in bytes: 10,485,760 gives 10,240 KiB.
    if (::GetProcessMemoryInfo(handle(process_), &memory, sizeof memory)) {
        result.max_rss_kib = static_cast<long>(memory.PeakWorkingSetSize / 1024);
    }
    ::CloseHandle(handle(process_));
    waited_ = true;
    return result;
}

std::unique_ptr<Running> start(const fs::path& dir, const std::vector<std::string>& args, const Options& options) {
    if (options.user != User::root || options.fsize_limit || options.memory_limit || options.open_files_limit) {
        throw std::runtime_error("users and resource limits need a POSIX system");
    }
    // This is only the tool's argv[0]; the file to run is given to CreateProcessW separately.
    std::wstring line = L"compressify";
    for (const std::string& arg : args) {
        line += L' ';
        append_quoted(line, to_wide(arg));
    }
    // Outlives the tries and moves into the Running once one succeeds.
    RemovedFolder cache;
    std::wstring environment = environment_with(environment_words(options, cache));

    // Wine now and then fails to start a process when many start at once
    // (the suite runs two test programs side by side, each starting the
    // tool); a few tries with a pause between them ride that out.
    const std::wstring program = program_path();
    DWORD error = 0;
    // Each try makes its own pipe, files and handles, and a failed one closes them before the
    // next.
    for (int attempt = 1;; ++attempt) {
        SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE read_end = nullptr;
        HANDLE write_end = nullptr;
        if (!::CreatePipe(&read_end, &write_end, &inherited, 0)) throw std::runtime_error("CreatePipe failed");
        ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
        // No console and nothing to read: the tool never waits for a key.
        HANDLE nothing = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &inherited, OPEN_EXISTING, 0, nullptr);
        // Standard error into a file of its own, removed once closed.
        wchar_t temp_folder[MAX_PATH + 1];
        wchar_t err_name[MAX_PATH + 1];
        ::GetTempPathW(MAX_PATH + 1, temp_folder);
        ::GetTempFileNameW(temp_folder, L"cpe", 0, err_name);
        // Reopens the file GetTempFileNameW just created. Windows deletes it when the last handle
        // closes, so ours keeps it readable after the tool exits.
        HANDLE err_file = ::CreateFileW(err_name, GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherited,
                                        CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        HANDLE console = INVALID_HANDLE_VALUE;
        if (options.on_console) {
            console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inherited, OPEN_EXISTING, 0, nullptr);
            if (console == INVALID_HANDLE_VALUE) throw std::runtime_error("this process has no console");
        }
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nothing;
        startup.hStdOutput = options.on_console ? console : write_end;
        startup.hStdError = options.on_console ? console : err_file;
        PROCESS_INFORMATION process{};
        // CreateProcessW may write into this buffer, so each try gets a fresh copy.
        std::wstring command_line = line;
        const BOOL started = ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                              CREATE_UNICODE_ENVIRONMENT | (options.on_console ? 0 : CREATE_NO_WINDOW),
                                              environment.empty() ? nullptr : environment.data(), dir.wstring().c_str(),
                                              &startup, &process);
        // Saved before the CloseHandle calls, which may change the last error. Closing our write
        // end matters too: while it is open, the read loop in wait() would never see the end of
        // the pipe.
        error = started ? 0 : ::GetLastError();
        ::CloseHandle(write_end);
        ::CloseHandle(nothing);
        if (console != INVALID_HANDLE_VALUE) ::CloseHandle(console);
        // The error file stops being inheritable here, so that processes started later do not hold
        // it open.
        if (started) {
            ::CloseHandle(process.hThread);
            ::SetHandleInformation(err_file, HANDLE_FLAG_INHERIT, 0);
            return std::make_unique<Running>(reinterpret_cast<std::intptr_t>(process.hProcess),
                                             reinterpret_cast<std::intptr_t>(read_end),
                                             reinterpret_cast<std::intptr_t>(err_file), std::move(cache));
        }
        ::CloseHandle(read_end);
        ::CloseHandle(err_file);
        std::fprintf(stderr, "CreateProcessW failed with error %lu on try %d\n", static_cast<unsigned long>(error),
                     attempt);
        // The pauses are 200, 400, 600 and 800 ms; the fifth failure ends the loop without one.
        if (attempt == 5) break;
        ::Sleep(static_cast<DWORD>(200 * attempt));
    }
    throw std::runtime_error("CreateProcessW failed 5 times, the last with error " + std::to_string(error));
}

TempDir::TempDir() {
    std::random_device random;
    for (;;) {
        path_ = fs::temp_directory_path() / ("compressify-cli-" + std::to_string(random()));
        // False means the folder already exists, so another number is drawn; other failures throw.
        if (fs::create_directory(path_)) return;
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

// Here make() runs in this process; no child is started.
void write_from_child(const fs::path& p, const std::function<bytes()>& make) { write_bytes(p, make()); }

}  // namespace tool
