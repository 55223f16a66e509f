// The letter-case lookup and its cache of directory listings.
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <cstring>
#include <unordered_map>

#include "common/platform/Internal.h"

namespace kestrel::platform {

namespace {

bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

int64_t Nanoseconds(const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// ---------------------------------------------------------------------------
// Letter case. Linux file systems tell 3.MSG from 3.msg, the node's programs
// do not. A name that is not found as typed is looked up in a cached listing
// of its directory, so a walk over a large directory costs one listing, not
// one per file.

class DirectoryCache {
  public:
    // The spelling of name in dir when it exists there in some letter case,
    // otherwise empty.
    // dir_found tells whether dir is a directory at all.
    std::string FindIgnoringCase(const std::string& dir, const std::string& name,
                                 bool* dir_found = nullptr) {
        const std::string key = KeyOf(dir);
        struct stat st;
        if (::stat(key.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            listings_.erase(key);
            return {};
        }
        if (dir_found) *dir_found = true;
        auto it = listings_.find(key);
        if (it == listings_.end() || !it->second.Usable(st)) {
            if (!Relist(key)) return {};
            it = listings_.find(key);
            if (it == listings_.end()) return {};
        }
        const auto hit = it->second.by_folded.find(Fold(name));
        return hit == it->second.by_folded.end() ? std::string() : hit->second;
    }

    // Records a listing read by someone else (ListDirectory); st is the
    // directory's state before the reading started.
    void Store(const std::string& dir, const struct stat& st, const timespec& started,
               const std::vector<std::string>& names) {
        const std::string key = KeyOf(dir);
        std::size_t held = names.size();
        for (const auto& [other, listing] : listings_)
            if (other != key) held += listing.by_folded.size();
        if (listings_.size() >= kMaxListings || held > kMaxNames) listings_.clear();
        Listing& l = listings_[key];
        l.dev = st.st_dev;
        l.ino = st.st_ino;
        l.mtime = st.st_mtim;
        l.trusted = TakenClearlyAfter(started, st.st_mtim);
        l.own_changes = 0;
        l.has_two_spellings = false;
        l.by_folded.clear();
        for (const std::string& n : names) {
            auto [slot, fresh] = l.by_folded.emplace(Fold(n), n);
            if (fresh) continue;
            // Two spellings of one name: pick one the same way every time.
            l.has_two_spellings = true;
            if (n < slot->second) slot->second = n;
        }
    }

    // Brings the listing of dir up to date with a change this process made
    // in it. before is the directory as it was just before the change; a
    // listing that did not match it is dropped, to be read again.
    void NoteOwnChange(const std::string& dir, const struct stat& before,
                       const std::vector<std::string>& removed,
                       const std::vector<std::string>& added) {
        auto it = listings_.find(KeyOf(dir));
        if (it == listings_.end()) return;
        Listing& l = it->second;
        struct stat after;
        if (!l.SameState(before) || ::stat(KeyOf(dir).c_str(), &after) != 0 ||
            (l.has_two_spellings && !removed.empty())) {
            listings_.erase(it);
            return;
        }
        if (SameTime(after.st_mtim, before.st_mtim)) return;  // nothing was added or removed
        for (const std::string& n : removed) {
            const auto hit = l.by_folded.find(Fold(n));
            if (hit != l.by_folded.end() && hit->second == n) l.by_folded.erase(hit);
        }
        for (const std::string& n : added) l.by_folded.emplace(Fold(n), n);
        l.mtime = after.st_mtim;
        l.trusted = false;
        ++l.own_changes;
    }

  private:
    struct Listing {
        dev_t dev = 0;
        ino_t ino = 0;
        timespec mtime{};
        bool trusted = false;
        bool has_two_spellings = false;
        unsigned own_changes = 0;  // applied to the listing since it was read
        std::unordered_map<std::string, std::string> by_folded;

        bool SameState(const struct stat& st) const {
            return dev == st.st_dev && ino == st.st_ino && SameTime(mtime, st.st_mtim);
        }

        // A listing kept up to date with this process's own changes may miss
        // a name another program added within the same timestamp tick as one
        // of them. It serves a run of writes (each of which would otherwise
        // read the whole directory again), but is read afresh once the
        // directory has been quiet for the trust margin, and after a number of
        // own changes in proportion to its size, so reading stays linear in
        // the number of writes and a missed name is found soon.
        bool Usable(const struct stat& st) const {
            if (!SameState(st)) return false;
            if (trusted) return true;
            if (own_changes == 0) return false;
            timespec now;
            ::clock_gettime(CLOCK_REALTIME, &now);
            if (TakenClearlyAfter(now, mtime)) return false;
            return own_changes <= 16 + by_folded.size() / 16;
        }
    };

    static std::string KeyOf(const std::string& dir) { return dir.empty() ? "." : dir; }

    // A directory's mtime moves in clock ticks: a name added in the same tick
    // as the listing leaves the mtime unchanged. A listing is trusted only when
    // it was started clearly after the last change. File systems that keep
    // whole seconds (FAT keeps even ones) get a wider margin.
    static bool TakenClearlyAfter(const timespec& started, const timespec& mtime) {
        const int64_t margin = mtime.tv_nsec == 0 ? 2050000000LL : 50000000LL;
        return Nanoseconds(started) - Nanoseconds(mtime) >= margin;
    }

    bool Relist(const std::string& dir) {
        struct stat st;
        timespec started;
        ::clock_gettime(CLOCK_REALTIME, &started);
        if (::stat(dir.c_str(), &st) != 0) return false;
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) return false;
        std::vector<std::string> names;
        while (const dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            names.emplace_back(e->d_name);
        }
        ::closedir(d);
        Store(dir, st, started, names);
        return true;
    }

    static constexpr std::size_t kMaxListings = 64;
    // The names all listings hold together: a run through many large
    // directories keeps only the one it is in, so its memory stays the same
    // however many it walks.
    static constexpr std::size_t kMaxNames = 4096;
    std::unordered_map<std::string, Listing> listings_;
};

DirectoryCache& Cache() {
    static DirectoryCache cache;
    return cache;
}

}  // namespace

std::string FindIgnoringCase(const std::string& dir, const std::string& name, bool* dir_found) {
    return Cache().FindIgnoringCase(dir, name, dir_found);
}

void StoreListing(const std::string& dir, const struct stat& st, const timespec& started,
                  const std::vector<std::string>& names) {
    Cache().Store(dir, st, started, names);
}

void NoteOwnChange(const std::string& dir, const struct stat& before,
                   const std::vector<std::string>& removed, const std::vector<std::string>& added) {
    Cache().NoteOwnChange(dir, before, removed, added);
}

}  // namespace kestrel::platform
