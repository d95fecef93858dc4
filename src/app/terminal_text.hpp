// What the command line writes to a terminal of text it did not write itself
// (a rejection quoting its input, a reply, an event): nothing in it may hide
// itself, pose as other lines, reorder the text around it or drive the
// terminal. The characters held back are the control characters (C0, DEL,
// C1) and every bidirectional control (Unicode's Bidi_Control: U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069).
#pragma once

#include <string>
#include <string_view>

namespace kyv::app {

// `text` as one message line: valid UTF-8 (a bad byte becomes U+FFFD), the
// line breaks it ends with left out (the line's own break closes it), every
// control character left (line breaks and tabs inside too) and every
// bidirectional control written as \u{hex}.
std::string terminal_line(std::string_view text);

// The JSON text `json` as it may reach a terminal: DEL, the C1 controls and
// the bidirectional controls written as JSON escapes (\u202e), which JSON
// writers leave as they are; the JSON it was, read back, holds the same
// texts. (A JSON text holds no other control character outside an escape.)
std::string terminal_json(std::string_view json);

}  // namespace kyv::app
