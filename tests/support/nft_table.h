// An nftables table in the calling thread's network namespace, made of its
// chains' text; removed again on destruction. Only for namespaces the test
// made itself.
#pragma once

#include "support/configuration_test_dir.h"

#include <string>

namespace zarvo {

class NftTable
{
public:
    NftTable(const ConfigurationTestDir& dir, const std::string& name, const std::string& chains);
    ~NftTable();
    NftTable(const NftTable&) = delete;
    NftTable& operator=(const NftTable&) = delete;

    // The nft program; empty when it is not installed.
    static std::string nft();
    bool installed() const { return installed_; }
    // nft's output when the table could not be installed.
    const std::string& error() const { return error_; }
    // The table as nft lists it now, with its counters.
    std::string listing() const;

private:
    std::string name_;
    bool installed_ = false;
    std::string error_;
};

} // namespace zarvo
