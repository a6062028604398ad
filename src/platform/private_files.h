#pragma once
// Files of the user's own (the settings store, the history) are reached only through folders
// no one else can write: in such a folder no one else can swap, plant or point a file between
// the check and the use. Each function gives empty when all is well, else why not, naming
// the folder or file.

#include <string>

struct stat;

namespace corvane {

// 'path'
std::string Quoted(const std::string& Path);
// The folder of File: everything before its last '/'.
std::string DirOf(const std::string& File);

// Missing folders are created private to the user.
std::string MakeDirs(const std::string& Dir);
// Whoever else may write to a folder can swap the files renamed, locked or followed in it.
// Dir, as St describes it, must be a folder of the user's, not writable by group or others.
std::string FolderProblem(const struct stat& St, const std::string& Dir);
// The file a write replaces: Path itself or, when it is a symbolic link, the file at the end
// of its links, so that the link stays one. False on a loop, or when a link's folder is not
// private: its link could then be pointed at any file of the user. Why names the reason.
bool FollowLinks(std::string Path, std::string& Target, std::string& Why);

// A file that others open by name (SQLite does): its folders made where missing, its folder
// private, and the file, when there, a regular file of its own name, never a link.
std::string PrivateFileProblem(const std::string& File);

} // namespace corvane
