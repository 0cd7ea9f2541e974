// The real quennic_app binary run as a child process: HOME in a temporary
// directory of its own (a run without --homedir never touches the real
// data directory), standard output and error captured in files, every wait
// bounded, and the child killed by its pid when a test leaves it running.
#pragma once

#include "support/configuration_test_dir.h"

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zarvo {
namespace test {

class QuennicChild
{
public:
    QuennicChild() = default;
    ~QuennicChild();
    QuennicChild(const QuennicChild&) = delete;
    QuennicChild& operator=(const QuennicChild&) = delete;

    // The temporary HOME of the child, and a data directory in it whose
    // configuration keeps the library on this machine: portal under
    // ".invalid", STUN on 127.0.0.1, no LAN discovery unless `extraConfig`
    // says otherwise (its lines come last and win).
    const ConfigurationTestDir& home() const { return home_; }
    std::string dataDir(const std::string& extraConfig = "") const;
    // The same configuration for the default data directory under HOME,
    // which runs without --homedir use.
    void configureDefaultDataDir(const std::string& extraConfig = "") const;

    // A variable of the child's environment set to a value, or removed
    // (nothing); HOME is the temporary one unless changed here.
    void setEnvironment(const std::string& name, std::optional<std::string> value);
    // The child's working directory; the test's own unless set.
    void setWorkingDirectory(const std::string& directory) { workingDirectory_ = directory; }
    // Runs the next children with at most `count` descriptors, set before
    // the program starts (through util-linux's prlimit); 0 lifts the limit.
    void limitDescriptors(unsigned count) { descriptorLimit_ = count; }
    // Runs another program the same way from now on (the test program
    // itself in a role of its own, say), with NAME=value entries added to
    // its environment; sanitizer options among them add to the child's.
    void runProgram(const std::string& path, const std::vector<std::string>& environment)
    {
        program_ = path;
        setExtraEnvironment(environment);
    }
    // NAME=value entries that the next children get on top of this
    // program's environment; sanitizer options among them add to the child's.
    void setExtraEnvironment(const std::vector<std::string>& environment) { environment_ = environment; }

    // The path of the quennic_app that start runs, for a program that runs
    // it in surroundings of its own.
    static std::string appPath();

    // Starts quennic_app with the arguments; false when it could not run.
    bool start(const std::vector<std::string>& args);
    // Starts another program (argv[0] a path) in the same surroundings.
    bool startProgram(const std::vector<std::string>& argv);
    // The exit code, or nothing when the child did not end within `limit`.
    std::optional<int> waitExit(std::chrono::milliseconds limit);
    // Starts, waits up to `limit` and returns the exit code (-1 when the
    // child had to be killed or could not start).
    int run(const std::vector<std::string>& args, std::chrono::milliseconds limit = std::chrono::seconds(60));
    // True once standard output (or error) holds `text` `count` times;
    // false when the limit passes or the child ends without it.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit, bool onError = false,
                       size_t count = 1);
    void signal(int number) const;
    // SIGKILL and reap, when still running.
    void kill();

    std::string out() const;
    std::string err() const;

private:
    void writeConfig(const std::string& directory, const std::string& extraConfig) const;
    // Reaps the child when it has ended and keeps its exit code.
    bool ended();

    std::vector<std::string> environment() const;

    ConfigurationTestDir home_;
    std::map<std::string, std::optional<std::string>> environmentChanges_;
    std::string workingDirectory_;
    ConfigurationTestDir capture_;
    pid_t pid_ = -1;
    std::optional<int> exitCode_;
    unsigned descriptorLimit_ = 0;
    // What start runs, when not quennic_app, and what its environment adds.
    std::string program_;
    std::vector<std::string> environment_;
};

// How often `text` occurs in `in`.
size_t occurrences(const std::string& in, const std::string& text);
// Whether `text` holds `line` as a whole line.
bool hasWholeLine(const std::string& text, const std::string& line);
// The line quennic_app gives for line `number` of configuration `file`
// that the rewrite dropped.
std::string droppedLineReport(const std::string& file, int number, const std::string& text);

// The quennic_app the children run, for a row that runs it under another
// program.
std::string quennicAppPath();

// A test failure when the child's standard error holds a sanitizer report,
// whatever its exit code says.
void expectNoSanitizerReport(const QuennicChild& child);

} // namespace test
} // namespace zarvo
