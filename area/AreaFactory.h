// Area identifiers and the factory that turns them into open areas.
//
// An AreaId is a format letter (either case) followed by the format's path:
//   H  board number (three digits or more) then the Hudson base directory
//   S  Squish base path without extension
//   F  directory of *.MSG files
//   J  JAM base path without extension
//   T  an echo tag, looked up in Areas.Bbs
// The factory is the only code that knows the format classes.
#pragma once

#include <memory>
#include <string>

#include "area/MsgArea.h"

namespace kestrel {

using AreaPtr = std::unique_ptr<MsgArea>;
class TextFile;

void SetHudsonBasePath(const std::string& dir);
void SetAreasBbsPath(const std::string& path);
// The zone of the node's own address: a *.MSG message that names no zone is
// taken to be from and to that zone (1 until it is set).
void SetDefaultZone(uint16_t zone);
// The retry budget every area the factory makes is given (MsgArea::SetRetries),
// and that the factory's own reading of Areas.Bbs uses.
void SetFileRetries(uint16_t retries);
// The attempts set; a lock is waited for that many 55 ms pauses.
uint16_t GetFileRetries();

// Makes an unopened area object for id; false (and no object) for an id that
// names no area. Areas named by echo tag get kind echomail, others local.
bool CreateAreaObject(const std::string& id, AreaPtr& area);
// Creates the object and opens the area; false leaves no object.
bool OpenMsgArea(const std::string& id, AreaPtr& area);
// Opens the area for reading only (MsgArea::SetReadOnly): a job that only
// reads an area needs no write access to it and changes nothing in it.
bool OpenMsgAreaForReading(const std::string& id, AreaPtr& area);
// Like OpenMsgArea, creating the area first when it does not exist.
bool OpenOrCreateMsgArea(const std::string& id, AreaPtr& area);
// How OpenArea treats the area it opens.
enum class AreaAccess {
    kExisting,       // open it for reading and writing
    kForReading,     // open it for reading only (as OpenMsgAreaForReading)
    kCreateMissing,  // create it first when it does not exist
};
// Opens the area named by id. Not OK leaves no object, and the Status says
// why on the console's terms: an echo tag Areas.Bbs does not hold, an id of no
// format, a Hudson board outside 1-200, the format's own account (a damaged
// or locked base) or what the file system says about the area's path (not a
// directory, permission denied). created, when given, tells whether this
// call made the area.
Status OpenArea(const std::string& id, AreaAccess mode, AreaPtr& area, bool* created = nullptr);
// Why an operation on the open area named by id failed: failure as it is when
// it names an operating-system error or the format said why (LastStatus),
// otherwise what the file system says about the area's path, for reading or
// for writing.
Status ExplainAreaFailure(const std::string& id, MsgArea& area, Status failure, bool forWriting);
// Closes and destroys the area; true when it closed without error.
bool CloseMsgArea(AreaPtr& area);
// Destroys the object without closing its area.
void DisposeMsgArea(AreaPtr& area);

// Splits an Areas.Bbs line into its echo tag (upper case) and area id; both
// empty for a line that is no area, id empty for an area we cannot open.
void ParseAreasBbsLine(const std::string& line, std::string& tag, std::string& id);
// Reads the lines of one Areas.Bbs-style file in order. Its first line that is
// neither blank nor a comment is the system line when it holds a "!" (the
// node's origin text, "!", the sysop's name); it is never an area, however
// many blanks its origin text has. Every other line is read as
// ParseAreasBbsLine reads it.
class AreasBbsReader {
  public:
    void ParseLine(const std::string& line, std::string& tag, std::string& id);
    // Reads file on to its next line that is an area: the line as it stands,
    // its tag and its id. False at the end of the file.
    bool NextArea(TextFile& file, std::string& line, std::string& tag, std::string& id);

  private:
    bool pastFirstLine_ = false;
};

// The id of the first line carrying tag in an Areas.Bbs-style file (the
// configured Areas.Bbs when path is empty); empty when none does.
std::string LookupAreaId(const std::string& tag, const std::string& path);

// True when two area ids name the same area: the format letter and the path
// compared without regard to letter case (a Linux file system keeps the case
// of paths, the node's files do not).
bool SameAreaId(const std::string& a, const std::string& b);

}  // namespace kestrel
