// --format auto names each item's file as --format msg names it, with the
// extension of the item's open form (pimout/export_services.h: ".eml",
// ".ics", ".vcf") in place of ".msg".  The main process numbers the names
// on their stems, so the numbering never depends on the forms; the worker
// that reads an item learns its form and reports the name it took.
#pragma once

#include <string>
#include <vector>

#include "formats/format_table.h"

// The paths the item planned at `relative` may have been written at: for
// auto, `relative` with each form's extension; for every other format,
// `relative` alone.
std::vector<std::string> ItemFilePaths(FormatId format, const std::string& relative);
// Whether `file` (an earlier run's, --resume) is one of them.
bool IsItemFilePath(FormatId format, const std::string& file, const std::string& relative);
// The manifest's "format" of an item's line: the format's name; for auto,
// the form of the written `file` ("ics"), "auto" when none was written.
std::string ManifestFormat(FormatId format, const std::string& file);
