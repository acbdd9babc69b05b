// The record's layouts across versions: which layout a value found in the
// record's place is in, and how a record of an earlier layout, left by a
// killed delivery of an earlier version, is judged. Each earlier layout is
// judged as the version that wrote it judged it, by the claims it can check;
// a layout of a later version is left alone for that version.
#pragma once

#include <string>
#include <string_view>

#include "mailbox/mailbox_file.h"
#include "mailbox/undo_rules.h"

namespace os::undo {

// What a value in the record's place is:
//   earlier: a record of layout 1 ("gulpit-undo 1 ...") or 2
//     ("gulpit-undo 2 ...", binary "gU2"), left by an earlier version;
//   current: layout 3 ("gU3"), this version's own;
//   later: a record of gulpit's that this version does not know: its tag
//     says a layout ("gulpit-undo N " or "gU" and a digit) that no layout
//     above has. A later version wrote it (and a downgrade left it): it is
//     never judged, removed or replaced here;
//   not_ours: anything else (another program's value, a record cut short
//     before its tag); it claims nothing.
// A value with a known layout's tag that does not read as that layout
// claims nothing either: it is judged (and found to claim nothing) as any
// record of that layout is.
enum class layout_kind { not_ours, earlier, current, later };
layout_kind layout_of(std::string_view value);

// The tag of a later layout's record, for messages ("gU4",
// "gulpit-undo 7"); empty for any other value.
std::string later_layout_tag(std::string_view value);

// Judges a record of an earlier layout (see layout_of) found on `f`, whose
// facts under the lock are `now`, by the rules of the version that wrote
// it:
//   layout 2: bound to its file and to the text before its start (else it
//     claims nothing); a complete message whose bytes match is kept; a
//     killed part that reaches the end of the file is cut back to START; a
//     part whose every byte matches the record's digest, followed by
//     another program's text, has that text moved down over it; any other
//     part followed by text is left (judgement::leave), START..END;
//   layout 1: an intact complete message is kept; a complete message that
//     fails its check and ends exactly where the file ends is cut back to
//     START; anything else after START is left, to an end unknown
//     (ours_end -1): nothing in the record tells where its part ends.
// Fails only when a read fails.
error judge_earlier_layout(mailbox_file &f, std::string_view value, const file_facts &now,
                           judgement &j);

}  // namespace os::undo
