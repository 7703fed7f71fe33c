// Helpers shared by the listing's own files.
#pragma once

#include <cstdint>

// A first unit 0x0001 in a subject or name marks a prefix: it and the unit
// after it are not part of the text.
constexpr uint16_t kSubjectMarker = 0x0001;

// Units to skip at the start of a text: 0 without the marker, 2 for the
// marker and the unit after it, 1 when the marker is the whole text (the
// terminator that follows it is never skipped).
uint32_t SubjectMarkerUnits(const uint16_t* text);
