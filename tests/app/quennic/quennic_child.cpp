/*
 * Starts a program with posix_spawn in a prepared environment, with its output sent to files, and
 * watches it by polling. start puts the program's path before the arguments and hands on to
 * startProgram, which first kills a child still running, so one object has at most one child at a
 * time. pid_ is above 0 while a child is unreaped; ended and kill reap it and set it back to -1.
 * Setters and configuration have to come before the start they are meant for, and out and err read
 * what the latest start has captured so far.
 */
#include "app/quennic/quennic_child.h"

#include "support/startup_external_peer.h"
#include "support/test_util.h"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

extern char** environ;

namespace zarvo {
namespace test {

namespace {

constexpr auto pollInterval = std::chrono::milliseconds(20);

// The value of a NAME= entry of the environment `extra` adds, or empty.
std::string addedValue(const std::vector<std::string>& extra, const std::string& name)
{
    // Only the first matching entry counts. The value comes with its separator, so
    // "ASAN_OPTIONS=a=1" gives "a=1:" and a missing name adds nothing.
    for (const std::string& entry : extra) {
        if (entry.rfind(name + "=", 0) == 0)
            return entry.substr(name.size() + 1) + ":";
    }
    return "";
}

// Sanitizer options: this program's, those `extra` adds, then `own`.
std::string sanitizerOptions(const std::vector<std::string>& extra, const std::string& name, const std::string& own)
{
    const char* inherited = std::getenv(name.c_str());
    // With a=1 inherited, b=2 in `extra` and exitcode=86 as `own`, the entry is
    // "ASAN_OPTIONS=a=1:b=2:exitcode=86". The sanitizers let a later option win, so `own` has to
    // stay last.
    return name + "=" + (inherited ? std::string(inherited) + ":" : "") + addedValue(extra, name) + own;
}

// This program's environment with `extra` (NAME=value entries) added.
// Sanitizer reports end a child with exit code 1 by default, the code of
// most failures of the program itself: give them codes of their own.
std::vector<std::string> childEnvironment(const std::string& home, const std::vector<std::string>& extra)
{
    const auto sanitizerEntry = [](const std::string& entry) {
        return entry.rfind("ASAN_OPTIONS=", 0) == 0 || entry.rfind("UBSAN_OPTIONS=", 0) == 0;
    };
    std::vector<std::string> entries;
    for (char** each = environ; *each; ++each) {
        const std::string entry = *each;
        if (entry.rfind("HOME=", 0) != 0 && !sanitizerEntry(entry))
            entries.push_back(entry);
    }
    for (const std::string& entry : extra) {
        if (!sanitizerEntry(entry))
            entries.push_back(entry);
    }
    entries.push_back("HOME=" + home);
    entries.push_back(sanitizerOptions(extra, "ASAN_OPTIONS", "exitcode=86"));
    entries.push_back(sanitizerOptions(extra, "UBSAN_OPTIONS", "exitcode=87:print_stacktrace=1"));
    return entries;
}

std::vector<char*> pointersTo(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& each : strings)
        pointers.push_back(&each[0]);
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

size_t occurrences(const std::string& in, const std::string& text)
{
    size_t count = 0;
    // The search goes on behind each match, so matches do not overlap ("aa" is in "aaaa" twice),
    // and `text` must not be empty, or it would not advance.
    for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + text.size()))
        ++count;
    return count;
}

bool hasWholeLine(const std::string& text, const std::string& line)
{
    std::istringstream in(text);
    for (std::string each; std::getline(in, each);)
        if (each == line)
            return true;
    return false;
}

std::string droppedLineReport(const std::string& file, int number, const std::string& text)
{
    return "quennic_app: " + file + " line " + std::to_string(number) + " was dropped by the rewrite: \"" + text +
           "\" (the previous file is " + file + ".prev)";
}

std::string quennicAppPath() { return QUENNIC_APP_PATH; }

void expectNoSanitizerReport(const QuennicChild& child)
{
    const std::string err = child.err();
    EXPECT_THAT(err, testing::Not(testing::HasSubstr("Sanitizer")));
    EXPECT_THAT(err, testing::Not(testing::HasSubstr("runtime error:")));
}

// The body runs before the members are destroyed, so the child is gone before its HOME and capture
// directories are.
QuennicChild::~QuennicChild() { kill(); }

void QuennicChild::writeConfig(const std::string& directory, const std::string& extraConfig) const
{
    writeFile(directory + "/zarvo_config.ini",
              "urlPortalHostName=portal\nurlPortalDomain=quennic.zarvo.invalid\nstunServer=127.0.0.1\n"
              "stunServerDNS=127.0.0.1\ndisableLocalDiscovery=1\n" +
                  extraConfig);
}

std::string QuennicChild::dataDir(const std::string& extraConfig) const
{
    const std::string directory = home_.file("data");
    writeConfig(directory, extraConfig);
    return directory;
}

void QuennicChild::configureDefaultDataDir(const std::string& extraConfig) const
{
    writeConfig(home_.file(".zarvo"), extraConfig);
}

void QuennicChild::setEnvironment(const std::string& name, std::optional<std::string> value)
{
    environmentChanges_[name] = std::move(value);
}

std::vector<std::string> QuennicChild::environment() const
{
    std::vector<std::string> entries;
    for (const std::string& entry : childEnvironment(home_.path(), environment_)) {
        // The name ends at the first '='. A changed variable is left out here whether set or
        // removed, and the set ones are added after the loop, so a change wins even over HOME and
        // the sanitizer options.
        const auto change = environmentChanges_.find(entry.substr(0, entry.find('=')));
        if (change == environmentChanges_.end())
            entries.push_back(entry);
    }
    for (const auto& [name, value] : environmentChanges_)
        if (value)
            entries.push_back(name + "=" + *value);
    return entries;
}

std::string QuennicChild::appPath() { return QUENNIC_APP_PATH; }

bool QuennicChild::start(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{program_.empty() ? appPath() : program_};
    argv.insert(argv.end(), args.begin(), args.end());
    return startProgram(argv);
}

bool QuennicChild::startProgram(const std::vector<std::string>& argvIn)
{
    // A child still running must go before pid_ is overwritten, or nothing could reap it. With the
    // old exit code cleared, waitExit after a failed start returns nothing instead of the last
    // run's code.
    kill();
    exitCode_.reset();
    std::vector<std::string> argv;
    if (descriptorLimit_ != 0) {
        const std::string limit = std::to_string(descriptorLimit_);
        // prlimit sets the soft and the hard limit and then becomes the program, so pid_ is the
        // program's own.
        argv = {ExternalPeer::findProgram("prlimit"), "--nofile=" + limit + ":" + limit, "--"};
    }
    argv.insert(argv.end(), argvIn.begin(), argvIn.end());
    std::vector<std::string> environment = this->environment();
    std::vector<char*> argPointers = pointersTo(argv);
    std::vector<char*> environmentPointers = pointersTo(environment);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, capture_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, capture_.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Its standard descriptors only: the network library opens its sockets
    // inheritable, and the test's servers are no business of the child's.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (!workingDirectory_.empty())
        posix_spawn_file_actions_addchdir_np(&actions, workingDirectory_.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Whatever the test runner blocked or ignored, the child starts with the
    // defaults, as from a shell.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGUSR2);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int spawned =
        posix_spawn(&pid_, argPointers[0], &actions, &attributes, argPointers.data(), environmentPointers.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // After a failure the value in pid_ is not specified, and -1 keeps signal and kill from using
    // it.
    if (spawned != 0)
        pid_ = -1;
    return spawned == 0;
}

bool QuennicChild::ended()
{
    int status = 0;
    // With no child the answer is true without a waitpid call. waitpid gives 0 while the child
    // runs, so the result is then false.
    if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_)
        return pid_ <= 0;
    pid_ = -1;
    // Exit code 1 stays 1; a child ended by SIGKILL, signal 9, gives 137.
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

std::optional<int> QuennicChild::waitExit(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended()) {
        if (std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(pollInterval);
    }
    return exitCode_;
}

int QuennicChild::run(const std::vector<std::string>& args, std::chrono::milliseconds limit)
{
    if (!start(args))
        return -1;
    const std::optional<int> code = waitExit(limit);
    // Does nothing after a normal end; after the limit it stops the child, and `code` stays empty,
    // which gives -1.
    kill();
    return code.value_or(-1);
}

bool QuennicChild::waitForOutput(const std::string& text, std::chrono::milliseconds limit, bool onError,
                                 size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto found = [&] { return occurrences(onError ? err() : out(), text) >= count; };
    while (!found()) {
        // One more look after the end: the text may have been written between the last search and
        // the exit.
        if (ended())
            return found();
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(pollInterval);
    }
    return true;
}

void QuennicChild::signal(int number) const
{
    // kill(2) takes -1 as every process it may signal, so an ended child must not get this far.
    if (pid_ > 0)
        ::kill(pid_, number);
}

void QuennicChild::kill()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Waits without WNOHANG, as SIGKILL cannot be caught; without this call a zombie would stay.
    // The status is dropped, so exitCode_ remains empty.
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::string QuennicChild::out() const { return readFile(capture_.file("out")); }

std::string QuennicChild::err() const { return readFile(capture_.file("err")); }

} // namespace test
} // namespace zarvo
