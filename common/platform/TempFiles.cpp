// Temporary files: random eight-character names, created exclusively.
#include <time.h>
#include <unistd.h>

#include <random>

#include "common/platform/Internal.h"

namespace kestrel {

using namespace platform;

namespace {

constexpr int kTempNameAttempts = 1000;

// Temporary names. Each process draws from its own generator, seeded from the
// system's entropy, the clock and the process id, and seeded again after a
// fork, so neither two calls nor two processes repeat each other's names.

class TempNameSource {
  public:
    char NextChar() {
        if (seeded_pid_ != ::getpid()) Seed();
        return kAlphabet[pick_(engine_)];
    }

  private:
    void Seed() {
        timespec now;
        ::clock_gettime(CLOCK_REALTIME, &now);
        std::random_device device;
        std::seed_seq seq{device(), device(), static_cast<unsigned>(now.tv_nsec),
                          static_cast<unsigned>(now.tv_sec), static_cast<unsigned>(::getpid())};
        engine_.seed(seq);
        seeded_pid_ = ::getpid();
    }

    static constexpr char kAlphabet[] = "0123456789ABCDE";
    std::mt19937_64 engine_;
    std::uniform_int_distribution<int> pick_{0, 14};
    pid_t seeded_pid_ = 0;
};

TempNameSource& TempNames() {
    static TempNameSource source;
    return source;
}

}  // namespace

std::string RandomFileName(const std::string& dir) {
    std::string name = dir;
    if (!name.empty() && !IsSeparator(name.back())) name += '\\';
    for (int i = 0; i < 8; ++i) name += TempNames().NextChar();
    return name;
}

bool CreateTempFile(File& f, const std::string& dir, std::string& name) {
    f.Close();
    std::string resolved_dir;
    if (!ResolvePath(dir, resolved_dir)) return Finish(f, dir, kErrInvalidDrive, -1);
    for (int i = 0; i < kTempNameAttempts; ++i) {
        name = RandomFileName(dir);
        // The new name is created exactly as drawn, without a letter-case
        // lookup: O_EXCL already refuses a name that is taken.
        const std::string path = JoinPath(resolved_dir, name.substr(name.size() - 8));
        if (CreateExclusiveAt(f, name, path)) return true;
        if (LastIoError != kErrFileExists) return false;
    }
    return false;
}

}  // namespace kestrel
