// The program's run sequence: banner, usage, defaults, configuration,
// switches, then the jobs in their fixed order.
#pragma once

#include <string>
#include <vector>

#include "app/Console.h"
#include "app/Settings.h"

namespace kestrel {

constexpr const char* kVersion = "1.04";

// Runs the program with its parameters (argv[0] is the program as started),
// printing to console; returns the exit code.
int RunKestrel(int argc, char** argv, Console& console);

// Parses the parameters after the program name into settings; false and the
// offending parameter for a switch letter the program does not know.
bool ParseCommandLine(const std::vector<std::string>& params, Settings& settings,
                      std::string& invalid);

// Reads the configuration file from settings.ProgramDir into settings; an
// unknown keyword is reported on console.
void ReadConfig(Settings& settings, Console& console);

// SysopUpper, SysopSwapped and FromName, derived from SysopName.
void DeriveSysopNames(Settings& settings);

}  // namespace kestrel
