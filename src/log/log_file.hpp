// The log file as its writers share it: the loggers of this process and of
// other processes (workers of one application) append to one file and rotate
// it. O_APPEND makes each write() land whole at the end, but a write cut
// short and its repair (cutting the half line back off) are two steps, and a
// text may take several writes: another writer's append in between would be
// cut away or fused with the half line. So every append holds an exclusive
// advisory lock (flock) on the file it opened, across the rotation check,
// the write and the repair, after making sure that the file is still the one
// at the path (another writer may have rotated it meanwhile). flock, not
// fcntl locks: two loggers of one process must exclude each other too, and
// closing another descriptor of the file must not drop the lock. Writers
// that take no lock are not kept out; their half lines are ended, not cut.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fs/file_system.hpp"

namespace zorv {

class LogFile {
public:
    LogFile(FileSystem fs, std::string file_name, std::string rotate_when, uint64_t max_bytes);

    // Where the lines go: the "logs" directory joined with the file name.
    const FileSystem::Path& path() const { return path_; }

    // Moves a full file aside, then appends `text`, whole lines each ending
    // in a line feed, starting on a line of its own. Returns how much of
    // `text` the file keeps: always a prefix ending at a line end. A write
    // cut short (disk full, file size limit) is cut back to it; where the
    // file cannot be cut, the next append ends the half line first.
    size_t append(std::string_view text);

    // The error that kept the last append from writing all of its text; 0
    // when it wrote everything.
    int last_error() const { return last_error_; }

private:
    struct Open;
    bool open_locked(Open& f);
    bool end_half_line(Open& f);
    void rotate(Open& f);

    // Which file and how far: the end of our last write, or of a half line
    // of ours that could not be cut.
    struct Mark {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t end = -1;
        off_t half = 0;  // bytes of a half line before `end`
    };

    const FileSystem fs_;
    const FileSystem::Path path_;
    const bool rotates_;
    const uint64_t max_bytes_;
    Mark last_;  // what we left at the file's end, if it is still there
    int last_error_ = 0;
};

}  // namespace zorv
