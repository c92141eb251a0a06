// HTML mail bodies reduced to plain lines: block tags become line breaks, script, style and
// head are dropped, white space is collapsed. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::smtpin {

// The text of an HTML document or fragment, one line per block, through Collapse. Skipping
// follows explicit tags only, so an unclosed head hides the rest of the document.
std::string HTMLToText(std::string_view html);

// Drops carriage returns, reads no-break spaces as spaces, collapses each line's white space
// runs to single spaces (trimming it), drops empty lines and joins the rest with line feeds.
std::string Collapse(std::string_view text);

}  // namespace vantrel::smtpin
