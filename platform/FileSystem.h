// platform/FileSystem.h - the file and folder services of the log and the record writer.
//
// Paths are zero-terminated 8-bit texts. No function allocates; every result that can fail
// says so. Any thread may call any function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace kavrel::platform {

// Writes the full path of the running executable into out (size bytes, always
// zero-terminated). Returns its length; 0 when it cannot be read or does not fit, and then out
// is empty. A path is never returned cut short.
std::size_t ExecutablePath(char* out, std::size_t size);

// Free space of the volume that holds path: a folder or a file, which need not exist yet (then
// the folder before its last separator is asked). FreeBytesForUser gives what the calling user may
// still write (quotas and reserved blocks excluded); FreeBytesTotal gives all free space of
// the volume. False, with *bytes untouched, when the volume cannot be asked.
bool FreeBytesForUser(const char* path, std::uint64_t* bytes);
bool FreeBytesTotal(const char* path, std::uint64_t* bytes);

// Creates one folder level (mode 0755 before the umask). True when the folder exists
// afterwards, whether or not this call created it.
bool MakeFolder(const char* path);

// Called once for each matching entry with its bare name; the text is valid only during the
// call.
using FileVisitor = void (*)(const char* name, void* context);

// Calls visit for each entry of folder that is not a folder itself (a link to a folder counts
// as a folder) and whose name begins with prefix and ends with suffix, the two not
// overlapping (so "Kavrel" + ".log" matches "Kavrel.log" but not "Kavrelog"). The order is the
// folder's own. False when the folder cannot be read; visit is then never called.
bool ListFiles(const char* folder, const char* prefix, const char* suffix, FileVisitor visit,
               void* context);

bool RemoveFile(const char* path);

// True when path names a folder (or a link to one); false for a file, a missing path or null.
bool IsFolder(const char* path);

// True when something (a file, a folder, a link, even a dangling one) has this name.
bool PathExists(const char* path);

// Renames from to to, but never over an existing to: then it fails and both files stay as
// they were. Uses the kernel's no-replace rename, falling back to a hard link and an unlink
// where the kernel or the file system lacks it.
bool RenameNoReplace(const char* from, const char* to);

// The fallback of RenameNoReplace on its own, so that tests reach it on any kernel.
bool RenameNoReplaceByLink(const char* from, const char* to);

// Adds read and write permission for the owner; other permission bits are kept.
bool MakeOwnerReadWrite(const char* path);

// The last folder separator of path, or nullptr when it has none: '/' on POSIX; '\\' or '/',
// whichever comes last, on Windows.
const char* LastSeparator(const char* path);

// The bytes that end a line of the text files the library writes (the files are opened in
// binary mode, so these reach the disk as they are): "\n" on POSIX, "\r\n" on Windows.
const char* LineEnding();

// fopen() of path with mode ("rb", "wb", "ab", ...), but the file is not inherited by child
// processes: on Windows a child started while the file is open would hold it open after it is
// closed here, and its rename would fail. nullptr when it cannot be opened.
std::FILE* OpenFile(const char* path, const char* mode);

// Position and seek of an open file with 64-bit offsets, so that files beyond 2 GiB work where
// long is 32 bits. TellFile gives -1 on failure; SeekFile takes SEEK_SET, SEEK_CUR or SEEK_END.
std::int64_t TellFile(std::FILE* file);
bool SeekFile(std::FILE* file, std::int64_t offset, int origin);

}  // namespace kavrel::platform
