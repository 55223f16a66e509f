// File access shared with the node's other programs, and the one seam between
// the program and the operating system. Everything that touches POSIX for
// files lives behind this interface (common/platform/); formats and jobs see
// only these operations and the results they report.
//
// Paths are kept the way sysops write them for the node: an optional drive
// letter, backslash or slash separators, names in any letter case. Every
// operation maps such a path onto the Linux file system (ResolvePath).
//
// Nothing here keeps process-wide settings: each open is given its mode and
// its retry budget (OpenOptions), and reports its result in its return value.
// Failures of opens, creates, renames, erases and locks are reported that way.
// A read, write, seek, truncate, sync or close that fails on a file that
// opened successfully ends the program through FatalIoError.
//
// Every change these operations make to the file system passes one counting
// point, through which a test can make a chosen one fail
// (common/platform/FaultInjection.h).
#pragma once

#include "common/platform/Directory.h"
#include "common/platform/DirectoryHandle.h"
#include "common/platform/File.h"
#include "common/platform/Open.h"
#include "common/platform/Results.h"
#include "common/platform/TextFile.h"
