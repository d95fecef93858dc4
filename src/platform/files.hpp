// Reading a whole file, and writing one so that a reader sees the old content
// or the new one, never a torn mixture, and nobody but this user can read it
// while it is written; and an advisory lock on a file that one process holds
// at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "util/result.hpp"

namespace kyv::platform {

// The whole content of the file at `path`. Fails with the operating system's
// text for the error ("No such file or directory", "Permission denied", ...).
Result<std::string> read_file(const std::filesystem::path& path);

// read_file, except that a missing file (or a missing folder on its path)
// gives none instead of an error.
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path);

// Writes all of `data` to `fd`, going on after short writes and EINTR;
// false with errno set when a write fails.
bool write_all(int fd, std::string_view data);

// How much of write_file_atomically is on disk when it returns.
enum class Durability {
    // The content and the rename: the file survives a power cut.
    Durable,
    // The content; the rename is on disk once the caller has flushed the
    // folder (flush_folder), once after writing several files there.
    FolderFlushedByCaller,
    // Nothing is flushed: readers still see the old file or the whole new
    // one, but a power cut may lose it. Only for files that describe the
    // running process and mean nothing once it is gone.
    ForThisRunOnly,
};

// Replaces the file at `path` with `content`, with permission bits `mode`:
// the content goes to a fresh temp file beside it (created O_EXCL|O_NOFOLLOW
// with `mode`), is flushed to disk, and is renamed over `path`; the folder is
// flushed after the rename (as `durability` says). On failure the old file is
// left as it was and the temp file is removed.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                   mode_t mode = 0600, Durability durability = Durability::Durable);

// Removes from `folder` what write_file_atomically leaves there when the
// process is killed between creating its temp file and renaming it: regular
// files of this user named ".{name}.{32 lower-case hex digits}.tmp" (one may
// hold a copy of a private key), and the "-wal", "-shm" and "-journal" of
// a database given such a name. Only for a folder no other process writes
// such files into meanwhile (the data folder, under its instance lock).
// Returns the names removed; what cannot be read or removed is left alone.
std::vector<std::string> remove_stale_temporaries(const std::filesystem::path& folder);

// Flushes `folder` itself to disk: the renames and new names in it survive a
// power cut.
Result<void> flush_folder(const std::filesystem::path& folder);

// Removes `file` only when it is a regular file of this user standing
// directly in `folder`, a real folder (not a link) of this user; nothing is
// followed through a link, and a link or anything else in the file's place is
// left alone. For folders of our own in shared places, whose file names come
// back from storage: a name that leads anywhere else removes nothing. Fails
// with a text saying why nothing was removed.
Result<void> remove_own_file(const std::filesystem::path& folder,
                             const std::filesystem::path& file);

// What write_file_no_follow does when a file is at the path already.
enum class IfExists { Fail, Replace };

// Writes `content` to the file at `path`, created with `mode` when missing.
// A link at `path` is refused, never followed (O_NOFOLLOW), and so is
// anything but a regular file. IfExists::Fail creates the file exclusively
// (O_EXCL) and removes it again when the write fails; IfExists::Replace
// empties an existing file first. Fails with "could not write {path} ({step}):
// {the system's text}".
Result<void> write_file_no_follow(const std::filesystem::path& path, std::string_view content,
                                  IfExists if_exists, mode_t mode = 0600);

// An exclusive advisory lock (flock) on a file, held while the object lives.
// The lock belongs to this process's open file: a child started with exec
// does not inherit it (the descriptor closes on exec), and the kernel drops
// it when the process ends, however it ends.
class FileLock {
  public:
    // Opens `path` (created with `mode` when missing; a link in its place is
    // refused) and takes the lock without waiting. Nothing when another open
    // file holds it; an error when the file cannot be opened or locked.
    static Result<std::optional<FileLock>> try_take(const std::filesystem::path& path,
                                                    mode_t mode = 0600);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    ~FileLock();

  private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace kyv::platform
