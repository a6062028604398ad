/*
 * Checks paths by the owner and write bits of the folders around them and returns refusals as
 * message text. FolderProblem holds the rule: FollowLinks applies it to the folder of each link it
 * passes, PrivateFileProblem to the folder of its one file, which MakeDirs creates when absent.
 */
#include "private_files.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {

std::string Quoted(const std::string& Path) {
    return "'" + Path + "'";
}

std::string DirOf(const std::string& File) {
    // A bare store gives ".", /store gives "/" and /a/store gives /a.
    const std::size_t slash = File.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : File.substr(0, slash);
}

std::string MakeDirs(const std::string& Dir) {
    // The search starts at 1 so that the leading slash of an absolute path yields no empty part:
    // /a/b makes /a, then /a/b.
    for (std::size_t slash = Dir.find('/', 1);; slash = Dir.find('/', slash + 1)) {
        const std::string part = Dir.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return "the folder " + Quoted(part) + " cannot be made (" + std::strerror(errno) + ")";
        if (slash == std::string::npos)
            break;
    }
    struct stat st {};
    // EEXIST also comes back for a plain file, so the result is looked at again.
    if (::stat(Dir.c_str(), &st) != 0)
        return "the folder " + Quoted(Dir) + " cannot be used (" + std::strerror(errno) + ")";
    if (!S_ISDIR(st.st_mode))
        return Quoted(Dir) + " is not a folder";
    return {};
}

std::string FolderProblem(const struct stat& St, const std::string& Dir) {
    if (!S_ISDIR(St.st_mode))
        return Quoted(Dir) + " is not a folder";
    if (St.st_uid != ::geteuid()) {
        const passwd* pw = ::getpwuid(St.st_uid);
        return "the folder " + Quoted(Dir) + " is owned by another user (" +
               (pw != nullptr ? std::string(pw->pw_name) : "uid " + std::to_string(St.st_uid)) +
               ")";
    }
    // A sticky folder is refused too: mode 1777 has both write bits set.
    if ((St.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(St.st_mode & 07777));
        return "the folder " + Quoted(Dir) + " is writable by group or others (mode " + mode + ")";
    }
    return {};
}

bool FollowLinks(std::string Path, std::string& Target, std::string& Why) {
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        // A missing path passes with st still zeroed, so it counts below as no link and becomes
        // the Target.
        if (::lstat(Path.c_str(), &st) != 0 && errno != ENOENT) {
            Why = Quoted(Path) + " cannot be looked at (" + std::strerror(errno) + ")";
            return false;
        }
        // This last path's own folder is not checked here; registry.cpp does that on the opened
        // folder.
        if (!S_ISLNK(st.st_mode)) { // the file, or the missing one a link names
            Target = Path;
            return true;
        }
        struct stat folder {};
        if (::stat(DirOf(Path).c_str(), &folder) != 0) {
            Why = "the folder " + Quoted(DirOf(Path)) + " cannot be used (" + std::strerror(errno) +
                  ")";
            return false;
        }
        Why = FolderProblem(folder, DirOf(Path));
        if (!Why.empty())
            return false;
        std::string link(PATH_MAX, '\0');
        const ssize_t n = ::readlink(Path.c_str(), link.data(), link.size());
        // readlink cuts a long name without an error, so a full buffer counts as a failure.
        if (n <= 0 || std::size_t(n) == link.size()) {
            Why = "the link " + Quoted(Path) + " cannot be read";
            return false;
        }
        link.resize(std::size_t(n));
        // A relative link counts from its own folder: /a/s pointing to ../b/s becomes /a/../b/s.
        Path = link.starts_with('/') ? link : DirOf(Path) + "/" + link;
    }
    Why = "the link " + Quoted(Path) + " is one of too many links in a row";
    return false;
}

std::string PrivateFileProblem(const std::string& File) {
    const std::string dir = DirOf(File);
    // A folder that is not there is made private; one that is there is looked at first, so
    // that nothing is made inside a folder others could write.
    struct stat st {};
    // lstat finds a dangling link present, so MakeDirs is not called for it and the stat below
    // reports it.
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return "the folder " + Quoted(dir) + " cannot be used (" + std::strerror(errno) + ")";
        const std::string why = MakeDirs(dir);
        if (!why.empty())
            return why;
        if (::lstat(dir.c_str(), &st) != 0)
            return "the folder " + Quoted(dir) + " cannot be used (" + std::strerror(errno) + ")";
    }
    // For a link, st is refilled from the folder behind it, which is the one FolderProblem must
    // judge.
    if (S_ISLNK(st.st_mode) && ::stat(dir.c_str(), &st) != 0)
        return "the folder " + Quoted(dir) + " cannot be used (" + std::strerror(errno) + ")";
    std::string why = FolderProblem(st, dir);
    if (!why.empty())
        return why;
    struct stat file {};
    if (::lstat(File.c_str(), &file) != 0) {
        // A missing file is no problem, as its folder has passed already.
        if (errno == ENOENT)
            return {};
        return Quoted(File) + " cannot be looked at (" + std::strerror(errno) + ")";
    }
    // Opened by name, a link would be followed to wherever whoever made it chose.
    if (S_ISLNK(file.st_mode))
        return Quoted(File) + " is a symbolic link";
    if (!S_ISREG(file.st_mode))
        return Quoted(File) + " is not a regular file";
    return {};
}

} // namespace corvane
