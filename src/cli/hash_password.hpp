// The hash-password command: reads one password line and prints its admin-password hash.
#pragma once

#include <cstdio>

namespace vantrel::cli {

// Prompts on err only when in is a terminal, reads one line of any length from in (trailing CR
// and LF removed), applies the password rule and writes the hash and a line end to out.
// Returns 0, or 1 after writing the read error, the rule's message or the hashing error to err.
// Memory stays small however long the line is.
int HashPassword(std::FILE* in, std::FILE* out, std::FILE* err);

}  // namespace vantrel::cli
