// Each /C direction between *.MSG and JAM, Squish and Hudson, and the /M scan
// of each format, against the floor of the same work done by plain file I/O
// in the same run on the same messages:
//  - a move into a base: each message file read, appended to the base's
//    files and deleted;
//  - a move out of a base: the base read, one file written per message, and
//    the base's files emptied;
//  - a scan: every file of the area read once.
// A move flushes what it wrote before it deletes the originals. Each move is
// held against two floors: the bare one, which flushes nothing, and one that
// makes as many flushes of each kind as the job did (counted here), spread
// evenly over its messages. The job's pauses, in which it leaves the locks to
// the node's other programs, are counted too: each ratio is given with them
// (the job's wall time) and without them (its work).
//
// Absolute times drift between runs on a shared machine, so the ratio is the
// figure to compare. Each measurement runs in a child process: its peak
// memory is its own.
//
//   bench_floors [sizes] [jam|squish|hudson]...
//   sizes: message counts separated by commas (default 1000,10000,100000, or
//   KESTREL_BENCH_SIZES); the directory worked in is KESTREL_BENCH_DIR or the
//   system's temporary directory (a tmpfs makes every flush free). Each size
//   runs KESTREL_BENCH_REPEATS times (3 up to 10,000 messages, once above)
//   and the fastest run counts.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchHarness.h"
#include "app/RunSequence.h"
#include "app/Settings.h"
#include "area/AreaFactory.h"

using namespace kestrel;
using namespace kestrel::bench;

// --- What the jobs flush and wait -----------------------------------------
//
// These definitions stand in for the C library's within this program, so
// every flush and sleep of a job run here is counted before it is made.

namespace {

struct Flushes {
    long long fileData = 0;   // fdatasync
    long long file = 0;       // fsync of a file
    long long directory = 0;  // fsync of a directory
    long long fileSystem = 0;
    long long Total() const { return fileData + file + directory + fileSystem; }
    // The flushes of area a of n, when they are spread evenly over the areas.
    Flushes Share(int a, int n) const {
        auto part = [&](long long all) { return all * (a + 1) / n - all * a / n; };
        return {part(fileData), part(file), part(directory), part(fileSystem)};
    }
};

Flushes gFlushes;
double gSleptSeconds = 0;

bool IsDirectoryFd(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

extern "C" int fdatasync(int fd) {
    ++gFlushes.fileData;
    return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

extern "C" int fsync(int fd) {
    ++(IsDirectoryFd(fd) ? gFlushes.directory : gFlushes.file);
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int syncfs(int fd) {
    ++gFlushes.fileSystem;
    return static_cast<int>(::syscall(SYS_syncfs, fd));
}

extern "C" int nanosleep(const timespec* want, timespec* left) {
    const Clock::time_point start = Clock::now();
    const int rc = static_cast<int>(::syscall(SYS_nanosleep, want, left));
    gSleptSeconds += Seconds(start);
    return rc;
}

namespace {

// --- Set-up ------------------------------------------------------------------

constexpr int kMessagesPerArea = 5000;  // a Squish base holds 5,200, a Hudson one about 8,000
constexpr int kLines = 34;              // with the header and the seen-bys, about 2 KB a message
constexpr std::size_t kMsgHeader = 190;

// The messages area a holds of count.
int MessagesIn(int count, int a) {
    return std::min(kMessagesPerArea, count - a * kMessagesPerArea);
}

void FillMsgArea(const std::string& dir, int count, int first) {
    AreaPtr area;
    if (!OpenOrCreateMsgArea("F" + dir, area)) Fail("cannot create " + dir);
    area->LockArea();
    area->SetAreaKind(kEchomailArea);
    for (int i = first; i < first + count; ++i) {
        MsgRecord r = BenchMessage(i, "All", kLines, "2:280/1");
        r.seenBy = {"SEEN-BY: 280/1 2 3 5555 281/1 2 3 4 5 6 7 8 9 10 11 12"};
        r.path = {"\x01PATH: 280/1"};
        if (!area->WriteRecord(r).ok()) Fail("write failed at " + std::to_string(i));
    }
    area->UnlockArea();
    CloseMsgArea(area);
}

std::vector<std::string> NamesIn(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) Fail("cannot list " + dir);
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(d);
    return names;
}

void CopyTree(const std::string& from, const std::string& to) {
    std::filesystem::remove_all(to);
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

// --- The floors ------------------------------------------------------------

// Makes a job's flushes, spread over the messages as they are done: after
// message i of n, as many of each kind as a job making them evenly would have
// made by then.
class FlushReplay {
  public:
    FlushReplay(const Flushes& counted, std::vector<int> files, int directory, long long messages)
        : counted_(counted),
          files_(std::move(files)),
          directory_(directory),
          messages_(messages > 0 ? messages : 1) {}

    void After(long long done) {
        Catch(counted_.fileData, made_.fileData, done, [&] { ::fdatasync(NextFile()); });
        Catch(counted_.file, made_.file, done, [&] { ::fsync(NextFile()); });
        Catch(counted_.directory, made_.directory, done, [&] { ::fsync(directory_); });
        Catch(counted_.fileSystem, made_.fileSystem, done, [&] { ::syncfs(directory_); });
    }

  private:
    template <typename Flush>
    void Catch(long long want, long long& made, long long done, Flush flush) {
        while (made < want * done / messages_) {
            flush();
            ++made;
        }
    }
    int NextFile() {
        next_ = (next_ + 1) % files_.size();
        return files_[next_];
    }

    Flushes counted_, made_;
    std::vector<int> files_;
    int directory_;
    long long messages_;
    std::size_t next_ = 0;
};

// The records a base holds per message beside its text: header bytes, index
// bytes, and (Hudson) the bytes of a second index, its text rounded up to
// whole blocks.
struct BaseShape {
    std::vector<std::string> files;  // header file, text file, index files
    std::size_t header;
    std::vector<std::size_t> index;  // one record per index file
    std::size_t textBlock;           // 1 when texts are not rounded up
};

BaseShape ShapeOf(const std::string& format) {
    if (format == "jam") return {{"b.jhr", "b.jdt", "b.jdx"}, 76 + 110, {8}, 1};
    if (format == "squish") return {{"b.sqd", "b.sqd", "b.sqi"}, 28 + 238 + 60, {12}, 1};
    return {{"msghdr.bbs", "msgtxt.bbs", "msgidx.bbs", "msgtoidx.bbs"}, 187, {3, 36}, 256};
}

int OpenOrFail(const std::string& name, int flags) {
    int fd = ::open(name.c_str(), flags, 0644);
    if (fd < 0) Fail("cannot open " + name);
    return fd;
}

void WriteOrFail(int fd, const char* bytes, std::size_t n) {
    if (::write(fd, bytes, n) != static_cast<ssize_t>(n)) Fail("short write");
}

// The floor of moving the *.MSG files of dirs into a base in out/: each file
// read and its bytes appended as the base's records, then the file deleted.
void MoveInFloor(const std::vector<std::string>& dirs, const std::string& out,
                 const std::string& format, const Flushes& counted, long long messages) {
    const BaseShape shape = ShapeOf(format);
    std::filesystem::create_directories(out);
    std::vector<int> fds;
    for (const std::string& f : shape.files)
        fds.push_back(OpenOrFail(out + "/" + f, O_WRONLY | O_CREAT | O_APPEND));
    int dirFd = OpenOrFail(dirs.front(), O_RDONLY | O_DIRECTORY);
    FlushReplay flushes(counted, fds, dirFd, messages);
    std::vector<char> buf(1 << 16);
    const std::vector<char> zeros(256 + 64, 0);
    long long done = 0;
    for (const std::string& dir : dirs) {
        for (const std::string& name : NamesIn(dir)) {
            const std::string path = dir + "/" + name;
            int in = OpenOrFail(path, O_RDONLY);
            const ssize_t n = ::read(in, buf.data(), buf.size());
            ::close(in);
            if (n < static_cast<ssize_t>(kMsgHeader)) Fail("short message " + path);
            const std::size_t text = static_cast<std::size_t>(n) - kMsgHeader;
            WriteOrFail(fds[0], buf.data(), std::min(shape.header, static_cast<std::size_t>(n)));
            if (shape.header > static_cast<std::size_t>(n))
                WriteOrFail(fds[0], zeros.data(), shape.header - static_cast<std::size_t>(n));
            WriteOrFail(fds[1], buf.data() + kMsgHeader, text);
            if (const std::size_t over = text % shape.textBlock; over != 0)
                WriteOrFail(fds[1], zeros.data(), shape.textBlock - over);
            for (std::size_t i = 0; i < shape.index.size(); ++i)
                WriteOrFail(fds[2 + i], zeros.data(), shape.index[i]);
            if (::unlink(path.c_str()) != 0) Fail("cannot delete " + path);
            flushes.After(++done);
        }
    }
    // The base's counters, once.
    if (::pwrite(fds[0], zeros.data(), 32, 0) < 0) Fail("counters");
    for (int fd : fds) ::close(fd);
    ::close(dirFd);
}

// Reads a file through once; its size.
std::size_t ReadThrough(const std::string& path, std::vector<char>& buf) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    std::size_t total = 0;
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += static_cast<std::size_t>(n);
    ::close(fd);
    return total;
}

// The floor of moving the messages of the base in dir out to *.MSG files in
// out/: the base's small files read through, the texts read as each message
// is written to a file of its own, and the base's files emptied.
void MoveOutFloor(const std::string& dir, const std::string& out, const Flushes& counted,
                  long long messages) {
    std::filesystem::create_directories(out);
    std::vector<char> buf(1 << 20);
    std::string textFile;
    std::size_t textBytes = 0;
    for (const std::string& name : NamesIn(dir)) {
        const std::string path = dir + "/" + name;
        const std::size_t size = static_cast<std::size_t>(std::filesystem::file_size(path));
        if (size > textBytes) {
            textBytes = size;
            textFile = path;
        }
    }
    for (const std::string& name : NamesIn(dir))
        if (dir + "/" + name != textFile) ReadThrough(dir + "/" + name, buf);
    int text = OpenOrFail(textFile, O_RDONLY);
    int outDir = OpenOrFail(out, O_RDONLY | O_DIRECTORY);
    std::vector<int> written;  // flushed round the last few files written
    FlushReplay flushes(counted, {text}, outDir, messages);
    const std::size_t each = textBytes / static_cast<std::size_t>(messages);
    std::vector<char> msg(kMsgHeader + each, 'x');
    for (long long k = 0; k < messages; ++k) {
        if (::read(text, msg.data() + kMsgHeader, each) != static_cast<ssize_t>(each))
            Fail("short text");
        const std::string name = out + "/" + std::to_string(k + 1) + ".msg";
        int o = OpenOrFail(name, O_WRONLY | O_CREAT | O_EXCL);
        WriteOrFail(o, msg.data(), msg.size());
        ::close(o);
        flushes.After(k + 1);
    }
    ::close(text);
    ::close(outDir);
    for (const std::string& name : NamesIn(dir))
        if (::truncate((dir + "/" + name).c_str(), 0) != 0) Fail("cannot truncate " + name);
}

// The floor of a scan: every file of the areas read through once.
void ReadFloor(const std::vector<std::string>& dirs) {
    std::vector<char> buf(1 << 16);
    for (const std::string& dir : dirs)
        for (const std::string& name : NamesIn(dir)) ReadThrough(dir + "/" + name, buf);
}

// --- The jobs ----------------------------------------------------------------

Settings JobSettings(const std::string& root) {
    Settings s;
    s.ProgramDir = root + "/";
    s.SysopName = "John Smith";  // none of the messages is his
    s.AreasBbsPath = root + "/Areas.Bbs";
    s.NetmailAreaId = "F" + root + "/netmail";
    s.PersonalAreaId = "J" + root + "/personal";
    DeriveSysopNames(s);
    SetAreasBbsPath(s.AreasBbsPath);
    return s;
}

void Convert(const std::string& root, const std::vector<std::string>& from,
             const std::vector<std::string>& to) {
    {
        std::ofstream cfg(root + "/MsgCvt.Cfg");
        for (std::size_t i = 0; i < from.size(); ++i)
            cfg << "CVT " << from[i] << " " << to[i] << "\n";
    }
    std::ofstream(root + "/Areas.Bbs").close();
    StdoutConsole console;
    // Only the time counts here; the job prints its own failures.
    ConvertAreas(JobSettings(root), console).IgnoreError();
    console.Flush();
}

void ScanOnce(const std::string& root, const std::vector<std::string>& locations) {
    {
        std::ofstream bbs(root + "/Areas.Bbs");
        for (std::size_t i = 0; i < locations.size(); ++i)
            bbs << locations[i] << " ECHO" << i << " 2:280/1\n";
    }
    StdoutConsole console;
    ScanPersonalMail(JobSettings(root), console).IgnoreError();
    console.Flush();
}

// Areas.Bbs names *.MSG directories bare, Squish bases with "$" and a board
// of the node's one Hudson base by its number: a scan of several Hudson bases
// is one scan per base.
void Scan(const std::string& root, const std::vector<std::string>& ids) {
    std::vector<std::string> locations;
    for (const std::string& id : ids) {
        if (id[0] == 'H') {
            SetHudsonBasePath(id.substr(4));
            ScanOnce(root, {"1"});
            continue;
        }
        locations.push_back(id[0] == 'F' ? id.substr(1) : id[0] == 'S' ? "$" + id.substr(1) : id);
    }
    if (!locations.empty()) ScanOnce(root, locations);
}

// A job's run: its measure, and what it flushed and waited.
struct JobRun {
    Measure measure;
    Flushes flushes;
    double sleptSeconds = 0;
};

// A timed run starts with nothing of the set-up's or an earlier run's waiting
// to be written: a flush of the whole file system would otherwise write the
// bench's own copies of the areas inside whichever run flushes first.
Measure Settled(const std::function<void()>& fn) {
    ::sync();
    return InChild(fn);
}

JobRun Job(const std::string& root, const std::function<void()>& fn) {
    const std::string report = root + "/job-report";
    JobRun run;
    run.measure = Settled([&] {
        gFlushes = {};
        gSleptSeconds = 0;
        fn();
        std::ofstream out(report);
        out << gFlushes.fileData << " " << gFlushes.file << " " << gFlushes.directory << " "
            << gFlushes.fileSystem << " " << gSleptSeconds << "\n";
    });
    std::ifstream in(report);
    in >> run.flushes.fileData >> run.flushes.file >> run.flushes.directory >>
        run.flushes.fileSystem >> run.sleptSeconds;
    return run;
}

// --- The table ---------------------------------------------------------------

struct Row {
    std::string direction;
    int messages;
    JobRun job;
    Measure bare;     // the floor flushing nothing
    Measure flushed;  // the floor making the job's flushes
};

std::vector<Row> gRows;

void PrintHeader() {
    std::printf("%-17s %7s %8s %7s | %8s %6s %6s | %8s %6s %6s | %8s %7s\n", "", "", "job",
                "paused", "bare", "ratio", "", "flushed", "ratio", "", "", "");
    std::printf("%-17s %7s %8s %7s | %8s %6s %6s | %8s %6s %6s | %8s %7s\n", "direction", "msgs",
                "ms/msg", "ms", "ms/msg", "wall", "work", "ms/msg", "wall", "work", "peak KB",
                "flushes");
}

void PrintRow(const Row& r) {
    const double n = r.messages;
    const double wall = r.job.measure.seconds;
    const double working = wall - r.job.sleptSeconds;
    std::printf("%-17s %7d %8.4f %7.0f | %8.4f %6.2f %6.2f | %8.4f %6.2f %6.2f | %8ld %7lld\n",
                r.direction.c_str(), r.messages, 1e3 * wall / n, 1e3 * r.job.sleptSeconds,
                1e3 * r.bare.seconds / n, wall / r.bare.seconds, working / r.bare.seconds,
                1e3 * r.flushed.seconds / n, wall / r.flushed.seconds, working / r.flushed.seconds,
                r.job.measure.peakKilobytes, r.job.flushes.Total());
    std::fflush(stdout);
}

// Keeps the fastest of the repeated runs of a direction (the one least
// disturbed by the machine's other work), job and each floor apart, and the
// highest peak.
void Record(const std::string& direction, int messages, const JobRun& job, const Measure& bare,
            const Measure& flushed) {
    for (Row& r : gRows) {
        if (r.direction != direction || r.messages != messages) continue;
        const long peak = std::max(r.job.measure.peakKilobytes, job.measure.peakKilobytes);
        if (job.measure.seconds - job.sleptSeconds < r.job.measure.seconds - r.job.sleptSeconds)
            r.job = job;
        r.job.measure.peakKilobytes = peak;
        if (bare.seconds < r.bare.seconds) r.bare = bare;
        if (flushed.seconds < r.flushed.seconds) r.flushed = flushed;
        return;
    }
    gRows.push_back({direction, messages, job, bare, flushed});
}

std::string BaseId(const std::string& format, const std::string& dir) {
    if (format == "jam") return "J" + dir + "/b";
    if (format == "squish") return "S" + dir + "/b";
    return "H001" + dir + "/";
}

std::string Label(const std::string& format) {
    if (format == "jam") return "JAM";
    if (format == "squish") return "Squish";
    return "Hudson";
}

void RunSize(const std::string& where, int count, const std::vector<std::string>& formats,
             int repeats) {
    const std::string root = where + "/kestrel-bench-floors-" + std::to_string(::getpid());
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root + "/netmail");
    const int areas = (count + kMessagesPerArea - 1) / kMessagesPerArea;
    auto dirs = [&](const std::string& kind) {
        std::vector<std::string> d;
        for (int a = 0; a < areas; ++a) d.push_back(root + "/" + kind + std::to_string(a));
        return d;
    };
    auto ids = [](const std::string& letter, const std::vector<std::string>& d) {
        std::vector<std::string> out;
        for (const std::string& x : d) out.push_back(letter + x);
        return out;
    };
    const std::vector<std::string> pristine = dirs("pristine");
    // Filled by a child, so that no process inherits the memory it took.
    InChild([&] {
        for (int a = 0; a < areas; ++a)
            FillMsgArea(pristine[a], MessagesIn(count, a), a * kMessagesPerArea);
    });

    for (int repeat = 0; repeat < repeats; ++repeat) {
        // A scan flushes nothing: its one floor is both.
        JobRun scanMsg = Job(root, [&] { Scan(root, ids("F", pristine)); });
        const Measure readMsg = Settled([&] { ReadFloor(pristine); });
        Record("/M *.MSG", count, scanMsg, readMsg, readMsg);

        for (const std::string& format : formats) {
            const std::vector<std::string> source = dirs("source"),
                                           floorSource = dirs("floorsource"),
                                           bareSource = dirs("baresource"), base = dirs("base"),
                                           floorBase = dirs("floorbase"),
                                           bareBase = dirs("barebase"), back = dirs("back"),
                                           floorBack = dirs("floorback"),
                                           bareBack = dirs("bareback");
            std::vector<std::string> baseIds;
            for (int a = 0; a < areas; ++a) {
                CopyTree(pristine[a], source[a]);
                CopyTree(pristine[a], floorSource[a]);
                CopyTree(pristine[a], bareSource[a]);
                baseIds.push_back(BaseId(format, base[a]));
            }
            const std::string label = Label(format);

            // The floors make the job's flushes spread over the areas as the job's were.
            JobRun in = Job(root, [&] { Convert(root, ids("F", source), baseIds); });
            Measure inFloor = Settled([&] {
                for (int a = 0; a < areas; ++a)
                    MoveInFloor({floorSource[a]}, root + "/floorin" + std::to_string(a), format,
                                in.flushes.Share(a, areas), MessagesIn(count, a));
            });
            Measure inBare = Settled([&] {
                for (int a = 0; a < areas; ++a)
                    MoveInFloor({bareSource[a]}, root + "/barein" + std::to_string(a), format, {},
                                MessagesIn(count, a));
            });
            Record("*.MSG -> " + label, count, in, inBare, inFloor);

            JobRun scan = Job(root, [&] { Scan(root, baseIds); });
            const Measure read = Settled([&] { ReadFloor(base); });
            Record("/M " + label, count, scan, read, read);

            for (int a = 0; a < areas; ++a) {
                CopyTree(base[a], floorBase[a]);
                CopyTree(base[a], bareBase[a]);
            }
            JobRun out = Job(root, [&] { Convert(root, baseIds, ids("F", back)); });
            Measure outFloor = Settled([&] {
                for (int a = 0; a < areas; ++a)
                    MoveOutFloor(floorBase[a], floorBack[a], out.flushes.Share(a, areas),
                                 MessagesIn(count, a));
            });
            Measure outBare = Settled([&] {
                for (int a = 0; a < areas; ++a)
                    MoveOutFloor(bareBase[a], bareBack[a], {}, MessagesIn(count, a));
            });
            Record(label + " -> *.MSG", count, out, outBare, outFloor);

            for (const char* kind :
                 {"source", "floorsource", "baresource", "base", "floorbase", "barebase", "back",
                  "floorback", "bareback", "floorin", "barein"})
                for (int a = 0; a < areas; ++a)
                    std::filesystem::remove_all(root + "/" + std::string(kind) + std::to_string(a));
        }
    }
    std::filesystem::remove_all(root);
    for (const Row& r : gRows)
        if (r.messages == count) PrintRow(r);
}

std::vector<int> ParseSizes(const std::string& text) {
    std::vector<int> sizes;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t comma = text.find(',', at);
        if (comma == std::string::npos) comma = text.size();
        if (int n = std::atoi(text.substr(at, comma - at).c_str()); n > 0) sizes.push_back(n);
        at = comma + 1;
    }
    return sizes;
}

// How a direction scales: its time per message at the largest size over that
// at the one before, and its peak memory at the largest size over the smallest.
void PrintScaling(const std::vector<int>& sizes) {
    if (sizes.size() < 2) return;
    std::printf("\n%-18s %22s %22s\n", "direction", "time/msg largest/next",
                "peak largest/smallest");
    for (const Row& r : gRows) {
        if (r.messages != sizes.back()) continue;
        const Row* next = nullptr;
        const Row* smallest = nullptr;
        for (const Row& o : gRows) {
            if (o.direction != r.direction) continue;
            if (o.messages == sizes[sizes.size() - 2]) next = &o;
            if (o.messages == sizes.front()) smallest = &o;
        }
        if (next == nullptr || smallest == nullptr) continue;
        std::printf(
            "%-18s %22.2f %22.2f\n", r.direction.c_str(),
            (r.job.measure.seconds / r.messages) / (next->job.measure.seconds / next->messages),
            static_cast<double>(r.job.measure.peakKilobytes) /
                static_cast<double>(smallest->job.measure.peakKilobytes));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* envSizes = std::getenv("KESTREL_BENCH_SIZES");
    std::vector<int> sizes = ParseSizes(argc > 1   ? argv[1]
                                        : envSizes ? envSizes
                                                   : "1000,10000,100000");
    std::vector<std::string> formats;
    for (int i = 2; i < argc; ++i) formats.emplace_back(argv[i]);
    if (formats.empty()) formats = {"jam", "squish", "hudson"};
    const char* envDir = std::getenv("KESTREL_BENCH_DIR");
    const std::string where = envDir ? envDir : std::filesystem::temp_directory_path().string();
    std::printf(
        "job: the job's wall time per message, and its pauses in all; bare: the floor\n"
        "flushing nothing; flushed: the floor making the job's flushes; ratio: the job's\n"
        "wall time (wall) and its time less its pauses (work) over the floor's\n");
    PrintHeader();
    const char* envRepeats = std::getenv("KESTREL_BENCH_REPEATS");
    for (int count : sizes) {
        // The largest size is slow enough to be disturbed less; it runs once.
        const int repeats = envRepeats ? std::atoi(envRepeats) : count > 10000 ? 1 : 3;
        RunSize(where, count, formats, std::max(1, repeats));
    }
    PrintScaling(sizes);
    return 0;
}
