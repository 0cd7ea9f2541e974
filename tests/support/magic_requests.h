// Request contexts for web-UI tests, made with or without a session over
// one response slot that the test reads back.
#pragma once

#include "app/client/impl/magic/magic_command.h"
#include "app/client/impl/magic/magic_context.h"
#include "util/data_chunk.h"

#include <json/reader.h>

#include <memory>
#include <string>

namespace zarvo_test {

class MagicRequests
{
public:
    // Empties the response slot first.
    std::unique_ptr<zarvo::MagicContext> context(const std::string& url, bool hosted = false,
                                                 const std::shared_ptr<zarvo::SessionInterface>& session = nullptr)
    {
        response_.reset();
        return std::unique_ptr<zarvo::MagicContext>(new zarvo::MagicContext(url, response_, nullptr, session, hosted));
    }
    // "(none)" while nothing was written.
    std::string response() const
    {
        return response_ ? std::string(response_->getBuffer(), response_->getSize()) : "(none)";
    }
    // "(none)" while no MIME type was set.
    static std::string mimeType(zarvo::MagicContext& context)
    {
        std::string type = "(none)";
        context.getMimeType(type);
        return type;
    }
    std::shared_ptr<DataChunk>& slot() { return response_; }
    // The JSON inside "(...)", or null when the answer is no bare JSONP.
    static Json::Value jsonOf(const std::string& answer)
    {
        Json::Value value;
        if (answer.size() < 2 || answer.front() != '(' || answer.back() != ')')
            return value;
        Json::Reader().parse(answer.substr(1, answer.size() - 2), value);
        return value;
    }

    // What a command did with one request.
    struct Answer
    {
        bool result = false;
        std::string document;
        std::string mimeType;
    };
    Answer run(zarvo::MagicCommand& command, const std::string& url,
               const std::shared_ptr<zarvo::SessionInterface>& session = nullptr)
    {
        auto request = context(url, false, session);
        Answer answer;
        answer.result = command.execute(*request);
        answer.document = response();
        answer.mimeType = mimeType(*request);
        return answer;
    }

private:
    std::shared_ptr<DataChunk> response_;
};

} // namespace zarvo_test
