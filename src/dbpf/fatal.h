// A condition that makes a file unusable and ends the whole run.
//
// It travels up to main as an exception carrying the exact text to print;
// main prints it and exits with status 1. Printing at the failure point and
// exiting would give the same output, but this way every path stays testable
// in-process.
#pragma once

#include <stdexcept>
#include <string>

namespace dbpf {

class Fatal : public std::runtime_error {
   public:
    explicit Fatal(const std::string& message) : std::runtime_error(message) {}
    // The message exactly as it is printed, line break included.
    const char* message() const noexcept { return what(); }
};

}  // namespace dbpf
