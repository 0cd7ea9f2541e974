/*
 * Decides by text alone, without asking the file system, which path an include name leads to.
 * includeCandidate joins directory and name, normalises the result and looks for an allowed
 * directory that liesInside accepts. Both sides are normalised first because the match is a plain
 * prefix comparison.
 */
#include "tpt/include_path.h"

namespace TPT {

std::string lexicallyNormal(const std::string& path)
{
    const bool absolute = !path.empty() && path[0] == '/';
    std::vector<std::string> segments;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string segment = path.substr(start, end - start);
        start = end + 1;
        if (segment.empty() || segment == ".")
            continue;
        // With no segment left to remove, ".." is kept in a relative path and dropped at the root:
        // "a/../../b" gives "../b", "/../b" gives "/b".
        if (segment == ".." && !segments.empty() && segments.back() != "..")
            segments.pop_back();
        else if (segment != ".." || !absolute)
            segments.push_back(segment);
    }
    std::string normal = absolute ? "/" : "";
    for (size_t i = 0; i < segments.size(); ++i)
        normal += (i == 0 ? "" : "/") + segments[i];
    return normal;
}

namespace {

bool liesInside(const std::string& candidate, const std::string& directory)
{
    const std::string base = lexicallyNormal(directory);
    // An empty base is the current directory, which is how "." normalises.
    if (base.empty())
        return candidate[0] != '/' && candidate != ".." && candidate.compare(0, 3, "../") != 0;
    if (base == "/")
        return candidate[0] == '/';
    // The slash after the prefix is needed: without that test "/inc" would accept "/include/a".
    return candidate.size() > base.size() && candidate.compare(0, base.size(), base) == 0 &&
           candidate[base.size()] == '/';
}

} // namespace

std::string includeCandidate(const std::string& directory, const std::string& name,
                             const std::vector<std::string>& directories)
{
    // An empty directory would turn the joined path into an absolute one.
    if (name.empty() || name[0] == '/' || directory.empty())
        return std::string();
    const std::string candidate = lexicallyNormal(directory + "/" + name);
    if (candidate.empty())
        return std::string();
    for (const std::string& allowed : directories) {
        // An empty entry would normalise like "." and admit the current directory.
        if (!allowed.empty() && liesInside(candidate, allowed))
            return candidate;
    }
    return std::string();
}

} // namespace TPT
