// Watches the directories of the target_files patterns with inotify, so
// that a target file written, moved in or removed is read again (editors
// and tools replace a file by renaming a new one over it, so the directory
// is watched rather than the file).
#pragma once

#include <string>
#include <vector>

#include "common/unique_fd.h"

class FileWatch {
public:
    FileWatch();
    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }

    // Watches the directory of each pattern, and no others; false with
    // errno where inotify refuses one (the others are still watched).
    bool watch(const std::vector<std::string> &patterns);
    // Reads the events that are there; true when one of them changed a file.
    bool drain();

private:
    unique_fd fd_;
    std::vector<int> watches_;
};
