/*
 * Tells whether files named by a set of patterns may have changed, by watching their directories
 * through one non-blocking inotify descriptor. watch() replaces the watched set; drain() empties
 * the event queue. Events are not matched against the patterns, so a change to a neighbouring file
 * counts too.
 */
#include "prober/file_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <set>

FileWatch::FileWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

bool FileWatch::watch(const std::vector<std::string> &patterns) {
    for (const int watch : watches_) {
        inotify_rm_watch(fd_.get(), watch);
    }
    watches_.clear();
    std::set<std::string> directories;
    for (const std::string &pattern : patterns) {
        const std::size_t slash = pattern.rfind('/');
        // "conf/a.yml" gives "conf", "/a.yml" gives "/" and "a.yml" gives "."; the set merges
        // repeats.
        directories.insert(slash == std::string::npos ? "." : pattern.substr(0, slash == 0 ? 1 : slash));
    }
    bool all = true;
    for (const std::string &directory : directories) {
        const int watch = inotify_add_watch(fd_.get(), directory.c_str(),
                                            IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE);
        if (watch < 0) {
            // The remaining directories are still watched; the caller learns of the failure from
            // the result.
            all = false;
        } else {
            watches_.push_back(watch);
        }
    }
    return all;
}

bool FileWatch::drain() {
    alignas(inotify_event) char buffer[4096];
    bool changed = false;
    for (;;) {
        const ssize_t got = read(fd_.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return changed;
        }
        // An empty new file (IN_CREATE) is not worth a reload until it is
        // written (IN_CLOSE_WRITE); every other event is a change.
        for (ssize_t at = 0; at < got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            changed = changed || (event->mask & ~IN_CREATE) != 0;
            // `len` covers the name and its padding, so the next event starts aligned.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}
