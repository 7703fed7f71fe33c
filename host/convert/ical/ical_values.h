// What a store's text may become in an iCalendar line.  Every value the
// calendar writers take from an item passes here first, so that none can
// end a content line early: libical escapes TEXT values (backslash, comma,
// semicolon, LF) and parameter values (RFC 6868), but writes a URI as it is
// and drops a bare CR.
//   text       CR LF and a lone CR become LF (a line break for readers);
//              other C0 controls and DEL are dropped, TAB kept
//   parameter  CR and LF become a space, other controls are dropped
//   URI        refused (nullopt) when it holds a control, a space or DEL
#pragma once

#include <optional>
#include <string>

std::string IcalText(const std::string& utf8);
std::string IcalParam(const std::string& utf8);
std::optional<std::string> IcalUri(const std::string& uri);

// libical writes each CATEGORIES value as it is, so a category holding a
// comma would read as two.  The calendar writers put one category in each
// CATEGORIES property (and libical's parser leaves one value in each), so
// every comma in a written CATEGORIES value is the category's own: escaped
// here as RFC 5545 3.3.11 says, the line folded again.
void IcalEscapeCategoryCommas(std::string* calendarText);
