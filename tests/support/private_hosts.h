// Names mapped in a private /etc/hosts, for device ids that are names. The
// bind mount needs a mount namespace of the process's own, which a process
// with several threads cannot enter: register it as a global test
// environment, whose set-up runs before any test starts a thread. Only in
// the loopback-only network namespace of netns_run.sh.
#pragma once

#include "support/configuration_test_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zarvo {

class PrivateHosts : public ::testing::Environment
{
public:
    // Lines of a hosts file; localhost is added.
    explicit PrivateHosts(std::string entries) : entries_(std::move(entries)) {}
    void SetUp() override { missing_ = mount(); }
    // Empty when the names resolve, else why not.
    static const std::string& missing() { return missing_; }

private:
    std::string mount();

    const std::string entries_;
    std::unique_ptr<ConfigurationTestDir> dir_;
    static std::string missing_;
};

} // namespace zarvo
