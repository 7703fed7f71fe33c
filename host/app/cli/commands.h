// The commands of the pstfilter tool, one file each.
#pragma once

#include "cli/exit_codes.h"

int RunVersion();
int RunInfo(int argc, char** argv);
int RunList(int argc, char** argv);
int RunExtract(int argc, char** argv);
int RunBatch(int argc, char** argv);    // cmd_batch.cpp
int RunConvert(int argc, char** argv);  // cmd_convert.cpp
int RunUpload(int argc, char** argv);   // cmd_upload.cpp
