// The program's run sequence: banner, usage, defaults, configuration,
// switches, then the jobs in their fixed order.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/Console.h"
#include "app/Settings.h"

namespace kestrel {

constexpr const char* kVersion = "1.04";
// The configuration file, in the program's directory.
constexpr const char* kConfigFileName = "Kestrel.Cfg";
// What the switches take of a subject (/S) and a name (/F, /T); a longer value
// is cut. Each format then stores what its fields hold (the man page's LIMITS).
constexpr std::size_t kSwitchSubjectChars = 100;
constexpr std::size_t kSwitchNameChars = 50;
// A line of the text file longer than this is wrapped: the formats and the
// readers of the node take lines of up to 255 characters.
constexpr std::size_t kPostLineChars = 255;

// Runs the program with its parameters (argv[0] is the program as started),
// printing to console; returns the exit code.
int RunKestrel(int argc, char** argv, Console& console);

// Parses the parameters after the program name into settings; false and the
// message that refuses the command line for a switch letter the program does
// not know, an address that does not parse, or a text file path that names
// no file.
bool ParseCommandLine(const std::vector<std::string>& params, Settings& settings,
                      std::string& error);

// Reads the configuration file from settings.ProgramDir into settings; an
// unknown keyword is reported on console. False, after saying why on
// console, when there is no configuration file or a line of it is refused (an
// address that does not parse): the run must not go on with a guess.
bool ReadConfig(Settings& settings, Console& console);

// SysopUpper, SysopSwapped and FromName, derived from SysopName.
void DeriveSysopNames(Settings& settings);

}  // namespace kestrel
