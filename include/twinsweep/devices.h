// The file systems of the devices a run meets, each looked up once, and what
// they mean for telling files apart. A device and inode shared by two names
// prove them one file; different ones do not prove two files: exfat-fuse gives
// each spelling of a name an inode of its own, and an overlay shows the inode
// numbers of the file system beneath it under a device of its own.
#pragma once

#include <cstdint>
#include <string>

// Notes the file system of device ullDev, once per device: from a descriptor
// open on it, or from a path on it (followed, as stat follows it).
void note_device_fs(int fd, std::uint64_t ullDev);
void note_device_fs_at(const char *szPath, std::uint64_t ullDev);

// The statfs magic of a device's file system: false when it was never noted or
// could not be looked up.
bool device_fs_magic(std::uint64_t ullDev, unsigned long *magic);

// A FUSE file system: its inode numbers may stand for spellings, not files.
bool is_fuse_device(std::uint64_t ullDev);
// An overlay: its files may carry the inode numbers of another device's files.
bool is_overlay_device(std::uint64_t ullDev);

// What a file system that ignores case could take a path for: its directory
// made absolute and resolved (links, "." and ".."), then the name as given
// appended, with the case of every character folded (Unicode too, as exFAT
// folds it), more widely than any file system does. bFollowName resolves the
// name too, when it may be a symbolic link. UTF-8 decodes to its characters;
// any other byte stays itself, apart from every character.
std::u32string case_folded_path(const char *szPath, bool bFollowName);

// Forgets every device (the run's end).
void reset_devices();
