// Fetches one GUI bundle's zip (over HTTP(S), or from a "file://" override)
// into its bundle directory and unpacks it there, skipping the unpacking
// when the zip's MD5 equals that of the last unpacked one. Blocks the caller
// for the whole download; installations of one bundle run one at a time.
#pragma once

#include "app/client/impl/guirep/bundle_descriptor.h"

#include <cstdint>
#include <memory>
#include <string>

namespace zarvo {

// How a retriever asks for a bundle's URL; the default asks the descriptor.
class GuiRepUrlStrategy
{
public:
    virtual ~GuiRepUrlStrategy() = default;
    virtual bool createGuiRepUrl(std::string& url, const BundleDescriptorPtr& descriptor);
};

// The file's last-write time in seconds since 1970; 0 when it does not exist
// or its time cannot be read.
int64_t getModificationTime(const std::string& file);

class GuiRepRetrieverImpl;

class GuiRepRetriever
{
public:
    // An empty strategy means the default one.
    explicit GuiRepRetriever(std::shared_ptr<GuiRepUrlStrategy> strategy);
    ~GuiRepRetriever();
    GuiRepRetriever(const GuiRepRetriever&) = delete;
    GuiRepRetriever& operator=(const GuiRepRetriever&) = delete;

    // code is 2000037 on every failure but one: nothing installed and
    // nothing fetched gives 2000031 with the URL as text. It stays 2000037
    // on success too; look at the result first.
    bool installGuiRep(const BundleDescriptorPtr& descriptor, const std::string& baseDir, int& code,
                       std::string& text, bool& installed);

    std::shared_ptr<GuiRepUrlStrategy> urlStrategy();

private:
    std::unique_ptr<GuiRepRetrieverImpl> impl_;
};

} // namespace zarvo
