#pragma once

// The scratch folders an nginx of the tests writes to, all inside its own folder `dir` (which holds a
// "tmp" folder): the lines of its http block that name them.

#include <string>
#include <utility>

namespace tovra::test {

inline std::string nginxScratchPaths(const std::string& dir)
{
    const std::pair<const char*, const char*> kinds[] = {{"client_body", "body"},
                                                         {"proxy", "proxy"},
                                                         {"fastcgi", "fastcgi"},
                                                         {"uwsgi", "uwsgi"},
                                                         {"scgi", "scgi"}};
    std::string lines;
    for (const auto& [kind, folder] : kinds)
        lines += std::string("  ") + kind + "_temp_path " + dir + "/tmp/" + folder + ";\n";
    return lines;
}

}  // namespace tovra::test
