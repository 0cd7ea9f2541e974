// The line that a web page writes into the client's log through /log_jsonp.
#pragma once

#include <string>

namespace zarvo {

// "SELF_LOG: " and the page's text, with CR, LF and every other byte below
// 0x20 written as "\xNN" (two upper-case hex digits): the line stays one
// line, so a page cannot write lines that look like the client's own.
std::string selfLogLine(const std::string& text);

} // namespace zarvo
