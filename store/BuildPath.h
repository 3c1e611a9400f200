// Path joiner of the store: the first part, then "/" and each further part.
#pragma once

#include <string>

// The list of further parts ends with nullptr. Separators are neither removed nor
// merged, so BuildPath("/a/", "b", nullptr) is "/a//b".
std::string BuildPath(const char* first, ...) __attribute__((sentinel));
