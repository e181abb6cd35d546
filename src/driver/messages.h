// The message table: the text each failure and finding of the libraries prints.
//
// The libraries say what went wrong as a kind and the numbers it needs; this
// is the one place that turns them into words. The texts are those the tool
// has always printed, byte for byte, since scripts read them.
#pragma once

#include <cstdarg>
#include <string>

#include "dbpf/fatal.h"
#include "dbpf/header.h"
#include "driver/record_store.h"
#include "s3pack/check.h"
#include "s3pack/errors.h"

namespace driver {

// A failure's message: the word that marks it ("FATAL: ", "FAIL: ",
// "ERROR: ") and the reason after it, without the line end.
struct Message {
    const char* prefix;
    std::string reason;

    // The message as printed, line end included.
    std::string text() const { return prefix + reason + "\n"; }
};

Message message_of(const dbpf::Fatal& fatal);
Message message_of(const s3pack::Fatal& fatal);
Message message_of(const s3pack::Refused& refused);
// Running out of memory, which ends the run like a fatal condition.
Message out_of_memory();

// Why --check finds a Sims3Pack's block broken.
std::string reason_of(const s3pack::BlockProblem& problem);

// The line a finding prints, line end included.
std::string finding_text(const dbpf::RepairFinding& finding);
std::string junk_magic_text(const s3pack::JunkMagic& magic);

// What was found on the way to a failure, in the order found, as printed
// before the failure's own message.
std::string findings_text(const dbpf::Fatal& fatal);
std::string findings_text(const s3pack::Fatal& fatal);

// The one line on standard error that says what went wrong with the record
// of files already done in folder, line end included; empty for none.
std::string record_problem_text(RecordProblem problem, const std::string& folder);

// Appends to text what vprintf would print.
void append_formatted(std::string& text, const char* format, va_list args);

}  // namespace driver
