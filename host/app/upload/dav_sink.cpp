// Stands in for the CalDAV / CardDAV sink until it is built: --dav says so.
#include "upload/dav_sink.h"

std::unique_ptr<ExportSink> MakeDavSink(const SinkSetting&, const DavTarget&, std::string* why) {
  *why = "calendars and contacts to a DAV server are not built into this pstfilter";
  return nullptr;
}
