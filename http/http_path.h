#pragma once
// The one normalisation every request path goes through before it can name
// a file: segments split at "/" and "\", empty and "." segments dropped.
#include <string>

// false for a "..", a NUL or a control byte anywhere; out is "/" + segments
// joined by "/" (a trailing "/" of the input is kept, "/" alone stays "/").
bool http_normal_path(const std::string& path, std::string& out);
