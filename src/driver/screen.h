// Where a run's lines and its progress line go: the two standard streams and the terminal's status line.
#pragma once

#include <string_view>

#include "platform/console.h"

namespace driver {

class Screen {
   public:
    virtual ~Screen() = default;
    // Text for standard output, and for standard error.
    virtual void write_output(std::string_view text) = 0;
    virtual void write_error(std::string_view text) = 0;
    // The one line on standard error that is rewritten in place: draws line
    // over the one shown, or erases it, leaving the cursor where the line
    // began.
    virtual void draw_status(std::string_view line) = 0;
    virtual void erase_status() = 0;
};

// The process's own streams, and its terminal or console.
class ConsoleScreen : public Screen {
   public:
    void write_output(std::string_view text) override { platform::write_standard_output(text); }
    void write_error(std::string_view text) override { platform::write_standard_error(text); }
    void draw_status(std::string_view line) override { status_.draw(line); }
    void erase_status() override { status_.erase(); }

   private:
    platform::StatusLine status_;
};

}  // namespace driver
