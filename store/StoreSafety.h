// Checks that keep the store safe when it lives in a folder other users can reach (`-i /tmp/x`): a
// folder someone else owns or may write into lets them swap in symbolic links, FIFOs or their own
// images and settings.
#pragma once

#include <string>

// Empty when the store folder `path` may be used: it and every existing folder above it are owned
// by the caller or by root, the folders above it are writable by nobody else (a sticky folder such as
// /tmp excepted), and the store folder itself is writable by nobody else. Otherwise the problem, in
// words ("/tmp/x is owned by uid 1001, neither you nor root"). A path that does not exist yet is
// judged by the folders above it that exist.
std::string StoreFolderProblem(const std::string& path);

// Empty when the device folder `path` (inside a checked store folder) may be used: a real directory
// (not a symbolic link), owned by the caller or root, writable by nobody else. Otherwise the problem.
// A missing folder is not a problem.
std::string DeviceFolderProblem(const std::string& path);
