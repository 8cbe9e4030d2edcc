// Programs the updater starts from /tmp: the tool host "/tmp/busybox", the packaged updater (the
// same path), the RAM copy "/tmp/memupdate". /tmp is shared with the rest of the recorder and
// survives an update that failed half way, so a program found there may be anything. Every
// program this run starts from /tmp is one it placed there itself, from its own executable or
// from checked package bytes, and recorded here when it did; whatever else lies at such a path
// is a leftover: removed and replaced, never run.
#pragma once

// Removes what lies at the device path, without following a link (a file, a link, a FIFO...);
// 0 when nothing is there afterwards, -1 (errno set) otherwise. Forgets a record of the path.
int UPDATE_RemoveLeftover(const char *pszDevPath);
// Records the regular file now at the device path as placed by this process: its device, inode,
// size, modification and change times. A later change of any of them makes it a stranger.
void UPDATE_NotePlaced(const char *pszDevPath);
// True when the device path names (not through a link) a regular file that this process placed
// and nobody changed since, or the file this process runs from.
bool UPDATE_IsPlaced(const char *pszDevPath);
// Places a copy of the running executable (the kernel's /proc/self/exe, whatever its path names
// now) at the device path, mode 0755, in a file made anew (a leftover is removed first), and
// records it. 0, or -1 (errno set).
int UPDATE_PlaceOwnCopy(const char *pszDevPath);
