#include "support/test_file_selection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace zarvo::test {

namespace {

constexpr char TEST_FILE_OPTION[] = "--zarvo_test_file=";

// GoogleTest's wildcard match: '*' any text, '?' any one character.
bool wildcardMatches(const char* pattern, const char* text)
{
    if (*pattern == '\0')
        return *text == '\0';
    if (*pattern == '*')
        return wildcardMatches(pattern + 1, text) || (*text != '\0' && wildcardMatches(pattern, text + 1));
    return *text != '\0' && (*pattern == '?' || *pattern == *text) && wildcardMatches(pattern + 1, text + 1);
}

bool anyPatternMatches(const std::string& patterns, const std::string& name)
{
    size_t start = 0;
    while (true) {
        const size_t end = patterns.find(':', start);
        if (wildcardMatches(patterns.substr(start, end - start).c_str(), name.c_str()))
            return true;
        if (end == std::string::npos)
            return false;
        start = end + 1;
    }
}

// A filter is positive patterns, then optionally '-' and negative ones; no
// positive pattern means all.
bool filterMatches(const std::string& filter, const std::string& name)
{
    const size_t dash = filter.find('-');
    const std::string positive = filter.substr(0, dash);
    const bool included = positive.empty() || anyPatternMatches(positive, name);
    return included && (dash == std::string::npos || !anyPatternMatches(filter.substr(dash + 1), name));
}

// __FILE__ is absolute, or relative to the build directory when ccache
// rewrites paths: a match is the whole path or its end after a '/'.
bool definedIn(const char* file, const std::string& path)
{
    const size_t length = std::strlen(file);
    if (length < path.size() || file + length - path.size() != path)
        return false;
    return length == path.size() || file[length - path.size() - 1] == '/';
}

typedef std::vector<std::pair<const char*, std::unique_ptr<::testing::Environment>>> FileEnvironments;

// Filled by the test files' static initialisers, hence a function's static.
FileEnvironments& fileEnvironments()
{
    static FileEnvironments environments;
    return environments;
}

} // namespace

std::string takeTestFileArgument(int& argc, char** argv)
{
    std::string path;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], TEST_FILE_OPTION, sizeof TEST_FILE_OPTION - 1) == 0)
            path = argv[i] + sizeof TEST_FILE_OPTION - 1;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    return path;
}

bool selectTestsOfFile(const std::string& path)
{
    const std::string filter = GTEST_FLAG_GET(filter);
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    bool defined = false;
    std::string selected;
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            const ::testing::TestInfo& test = *suite.GetTestInfo(j);
            if (!definedIn(test.file(), path))
                continue;
            defined = true;
            const std::string name = std::string(test.test_suite_name()) + "." + test.name();
            if (filterMatches(filter, name))
                selected += (selected.empty() ? "" : ":") + name;
        }
    }
    // Leaves every test out when the filter left out all of the file's.
    GTEST_FLAG_SET(filter, selected.empty() ? "-*" : selected);
    return defined;
}

bool registerFileEnvironment(const char* file, ::testing::Environment* environment)
{
    fileEnvironments().emplace_back(file, environment);
    return true;
}

void addEnvironmentsOfFile(const std::string& path)
{
    for (auto& [file, environment] : fileEnvironments()) {
        if (path.empty() || definedIn(file, path))
            ::testing::AddGlobalTestEnvironment(environment.release());
    }
    fileEnvironments().clear();
}

} // namespace zarvo::test
