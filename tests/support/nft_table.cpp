/*
 * Writes the chains to a file in the test's directory and has nft load it; listing and removal
 * then go by the table's name.
 */
#include "support/nft_table.h"

#include "support/startup_external_peer.h"
#include "support/test_util.h"

namespace zarvo {

NftTable::NftTable(const ConfigurationTestDir& dir, const std::string& name, const std::string& chains) : name_(name)
{
    const std::string path = dir.file(name + ".nft");
    writeFile(path, "table ip " + name + " {\n" + chains + "}\n");
    installed_ = runCommand(nft() + " -f " + path + " 2>&1", &error_) == 0;
}

NftTable::~NftTable()
{
    // nft applies a file as a whole or not at all, so a failed load leaves nothing to delete.
    if (installed_)
        runCommand(nft() + " delete table ip " + name_);
}

std::string NftTable::nft()
{
    return ExternalPeer::findProgram("nft");
}

std::string NftTable::listing() const
{
    std::string output;
    runCommand(nft() + " list table ip " + name_, &output);
    return output;
}

} // namespace zarvo
