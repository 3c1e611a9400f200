#include "store/StoreSafety.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool ownedByCallerOrRoot(const struct stat& info) { return info.st_uid == geteuid() || info.st_uid == 0; }

std::string ownerProblem(const std::string& path, const struct stat& info) {
    return path + " is owned by uid " + std::to_string(info.st_uid) + ", neither you nor root";
}

// A folder above the store: others may write into it only when it is sticky (they cannot then rename
// or remove what is ours).
std::string ancestorProblem(const std::string& path, const struct stat& info) {
    if (!ownedByCallerOrRoot(info)) return ownerProblem(path, info);
    if (S_ISDIR(info.st_mode) && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0)
        return path + " is writable by " + ((info.st_mode & S_IWOTH) != 0 ? "others" : "its group");
    return {};
}

// A folder of the store itself: nobody else may add, rename or remove anything in it.
std::string ownFolderProblem(const std::string& path, const struct stat& info) {
    if (S_ISLNK(info.st_mode)) return path + " is a symbolic link";
    if (!S_ISDIR(info.st_mode)) return path + " is not a directory";
    if (!ownedByCallerOrRoot(info)) return ownerProblem(path, info);
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return path + " is writable by " + ((info.st_mode & S_IWOTH) != 0 ? "others" : "its group");
    return {};
}

std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

// "/", "/a", "/a/b" for "/a/b" (empty components and "." skipped).
std::vector<std::string> prefixes(const std::string& path) {
    std::vector<std::string> out{"/"};
    std::string current;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(start, slash - start);
        if (!part.empty() && part != ".") {
            current += "/" + part;
            out.push_back(current);
        }
        start = slash + 1;
    }
    return out;
}

// Checks every existing prefix of `path` with lstat; the last one, when it is `path` itself, as a store
// folder. Stops at the first prefix that does not exist.
std::string chainProblem(const std::string& path) {
    std::vector<std::string> chain = prefixes(path);
    for (size_t i = 0; i < chain.size(); ++i) {
        struct stat info {};
        if (lstat(chain[i].c_str(), &info) != 0) {
            // Missing, or a file on the way: creating the folder fails and says so.
            if (errno == ENOENT || errno == ENOTDIR) return {};
            return chain[i] + ": " + strerror(errno);
        }
        const bool last = i + 1 == chain.size();
        if (S_ISLNK(info.st_mode)) {
            // A link is as safe as its owner and its folder (checked before it); where it leads is
            // checked by the caller on the resolved path.
            if (!ownedByCallerOrRoot(info)) return ownerProblem(chain[i], info);
            continue;
        }
        // A file where the store should be is reported by the store's own ensure-directory.
        if (last && !S_ISDIR(info.st_mode)) return {};
        std::string problem = last ? ownFolderProblem(chain[i], info) : ancestorProblem(chain[i], info);
        if (!problem.empty()) return problem;
    }
    return {};
}

}  // namespace

std::string StoreFolderProblem(const std::string& path) {
    const std::string full = absolute(path);
    std::string problem = chainProblem(full);
    if (!problem.empty()) return problem;
    // Through any symbolic link on the way: the folders it leads to must be as safe. The deepest part
    // of the path that exists is resolved; the rest is to be made inside it.
    std::string existing = full, rest;
    char resolved[PATH_MAX];
    while (realpath(existing.c_str(), resolved) == nullptr) {
        const size_t slash = existing.rfind('/');
        if (slash == std::string::npos || slash == 0) return {};
        rest = existing.substr(slash) + rest;
        existing.erase(slash);
    }
    const std::string target = std::string(resolved) + rest;
    if (target != full) return chainProblem(target);
    return {};
}

std::string DeviceFolderProblem(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return errno == ENOENT ? std::string() : path + ": " + strerror(errno);
    return ownFolderProblem(path, info);
}
