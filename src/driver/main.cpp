// Entry point of the compressify tool: runs the command line and reports running out of memory.
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "driver/messages.h"
#include "driver/run.h"
#include "platform/console.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    platform::start_console();
    int status = 1;
    try {
        // The words in UTF-8 whatever the system's own encoding of them.
        std::vector<std::string> words = platform::command_line(argc, argv);
        std::vector<char*> args;
        for (std::string& word : words) args.push_back(word.data());
        args.push_back(nullptr);
        status = driver::run(static_cast<int>(words.size()), args.data());
    } catch (const std::bad_alloc&) {
        std::printf("%s", driver::out_of_memory().text().c_str());
    }
    std::fflush(stdout);
    platform::finish_console();
    return status;
}
