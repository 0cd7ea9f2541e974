// Where an include name may lead. Include names come from templates, which
// come from device bundles: a name may only reach files inside the include
// paths, never "/home/u/.zarvo/users/me.key" or "../../" beyond them.
#pragma once

#include <string>
#include <vector>

namespace TPT {

// Removes "." and empty segments and folds ".." lexically; "" for ".".
std::string lexicallyNormal(const std::string& path);

// The candidate for `directory` + "/" + `name`, or "" when the name is
// absolute or the candidate lies outside every one of `directories`.
std::string includeCandidate(const std::string& directory, const std::string& name,
                             const std::vector<std::string>& directories);

} // namespace TPT
