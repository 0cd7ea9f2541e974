// Small string helpers shared by the whole system, and the rules for
// device-group names and for devices reached without encryption.
#pragma once

#include <string>
#include <vector>

namespace zarvo {

// Replaces every occurrence of from, left to right, never rescanning inserted
// text. Returns whether anything was replaced; an empty from replaces nothing.
bool replace(std::string& text, const std::string& from, const std::string& to);

// True when suffix is shorter than text and text ends with it.
bool endsWith(const std::string& text, const std::string& suffix);

// text without any of characters at its start and end.
std::string strip(const std::string& text, const std::string& characters);

// Appends the non-empty pieces of text between separator characters (read up
// to their first NUL) to tokens.
void tokenize(const std::string& text, const std::string& separators,
              std::vector<std::string>& tokens);

// The extension of the path's last component without its '.', or "".
std::string extractExtension(const std::string& path);

// True when a component of the path, between '/' or '\' separators, is "..":
// joined to a directory, it would lead out of it.
bool hasParentComponent(const std::string& path);

// The text with "&", "<", ">", '"' and "'" written as character references,
// for text that a page shows as it is, inside elements or attributes.
std::string htmlEscape(const std::string& text);

// Device-group names: a group is "*" followed by a domain suffix and matches
// every longer device id in that domain. Null arguments give false.
struct GroupName
{
    static bool isGroup(const char* name);
    // True when suffix is non-empty, shorter than name, and name ends with it.
    static bool hasSuffix(const char* name, const char* suffix);
    static bool match(const char* name, const char* group);
    // True for device ids in one of the domains reached without encryption.
    static bool isUnencryptedDevice(const char* deviceId);
};

} // namespace zarvo
