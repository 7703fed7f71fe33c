#pragma once

enum ExitCode { kExitOk = 0, kExitFailure = 1, kExitUsage = 2, kExitNotStore = 3, kExitPassword = 4 };

int RunVersion();
int RunInfo(int argc, char** argv);
int RunList(int argc, char** argv);
