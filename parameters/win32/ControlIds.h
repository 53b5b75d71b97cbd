// The Win32 dialog's control identifiers, derived from the rows of the
// shared FormLayout, so that automation (the Windows test host) finds a
// control by its name as the view does: GetDlgItem(dialog, control_id(name)).
#pragma once

#include <string_view>

// The button that answers Enter has IDOK (1), which the dialog manager sends
// for Enter; every other control 1000 plus its row in the layout. A spin
// edit's id is that of its text field; its arrows have kSpinArrowsOffset
// more. 0 for a name that is not in the layout.
int control_id(std::string_view name);

// The control name of an identifier, or empty.
std::string_view control_name(int id);

inline constexpr int kFirstControlId = 1000;
inline constexpr int kSpinArrowsOffset = 500;
