// The values of one RPC query: a tree of parameter instances over the query
// model, filled from URL text or JSON, written to and read from the device's
// big-endian wire format, and rendered as text or JSON. Device responses are
// untrusted: every decoder fails on short input without reading past it.
#pragma once

#include "app/client/impl/uzarvo/format_json.h"
#include "app/client/impl/uzarvo/query_model.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zarvo {

class IBuffer;
class OBuffer;

// Counts the list groups that one decode creates over all its levels: a list
// of empty groups costs no bytes, so without the cap a short response could
// ask for tens of millions of objects.
class DecodeBudget
{
public:
    // The group count field is 16 bits; no real response comes near it.
    static constexpr size_t maxGroups = 65535;
    bool takeGroup() { return ++groups_ <= maxGroups; }

private:
    size_t groups_ = 0;
};

class ParameterInstance;
using ParameterInstancePtr = std::shared_ptr<ParameterInstance>;

// The values of one parameter run: a request, a response or a list group.
class ParameterInstanceContainer : public ToJSON
{
public:
    explicit ParameterInstanceContainer(const ParameterContainer* definitions)
        : definitions_(definitions)
    {
    }
    ~ParameterInstanceContainer() override = default;
    Json::Value toJSON() const override;

    bool parse(const Json::Value& value, int& event, std::string& error);
    bool encodeParameters(OBuffer* out, int& event, std::string& error) const;
    bool decodeParameters(IBuffer* in, DecodeBudget& budget);

    const ParameterContainer* definitions() const { return definitions_; }
    const std::vector<ParameterInstancePtr>& values() const { return values_; }
    void append(ParameterInstancePtr value) { values_.push_back(std::move(value)); }

private:
    const ParameterContainer* definitions_;
    std::vector<ParameterInstancePtr> values_;
};
using ParameterInstanceContainerPtr = std::shared_ptr<ParameterInstanceContainer>;

class RequestInstance : public ParameterInstanceContainer
{
public:
    explicit RequestInstance(const RequestModel* model)
        : ParameterInstanceContainer(model), model_(model)
    {
    }
    // The query id, then the parameters.
    bool encode(OBuffer* out, int& event, std::string& error) const;
    // The device's side: checks the id against the model.
    bool decode(IBuffer* in);

private:
    const RequestModel* model_;
};

class ResponseInstance : public ParameterInstanceContainer
{
public:
    explicit ResponseInstance(const ResponseModel* model)
        : ParameterInstanceContainer(model), model_(model)
    {
    }
    // Surplus bytes after the last parameter are ignored.
    bool decode(IBuffer* in);
    // The device's side.
    bool encode(OBuffer* out, int& event, std::string& error) const;

    const ResponseModel* model() const { return model_; }

private:
    const ResponseModel* model_;
};

class ParameterInstance : public ToJSON
{
public:
    // The kind the model's type asks for.
    static ParameterInstancePtr create(const ParameterModelPtr& model);

    explicit ParameterInstance(ParameterModelPtr model) : model_(std::move(model)) {}
    ~ParameterInstance() override = default;

    virtual bool parse(const std::string& text) = 0;
    virtual bool parse(const Json::Value& value, int& event, std::string& error) = 0;
    bool decode(IBuffer* in)
    {
        DecodeBudget budget;
        return decodeWithin(in, budget);
    }
    virtual bool decodeWithin(IBuffer* in, DecodeBudget& budget) = 0;
    virtual bool encode(OBuffer* out, int& event, std::string& error) const = 0;
    virtual std::string toString() const = 0;

    const ParameterModelPtr& model() const { return model_; }

protected:
    // The event and text for a JSON string that does not parse as this type.
    bool refuseText(const std::string& text, int& event, std::string& error) const;

private:
    ParameterModelPtr model_;
};

// The eight numeric types.
class ParameterInstanceSimple : public ParameterInstance
{
public:
    using ParameterInstance::ParameterInstance;

    Json::Value toJSON() const override;
    bool parse(const std::string& text) override;
    bool parse(const Json::Value& value, int& event, std::string& error) override;
    bool decodeWithin(IBuffer* in, DecodeBudget& budget) override;
    bool encode(OBuffer* out, int& event, std::string& error) const override;
    std::string toString() const override;

    // Integer types hold integer_, float and double real_ (a float's value
    // widened, so it is always exactly a float).
    int64_t integer() const { return integer_; }
    double real() const { return real_; }

private:
    bool isReal() const;
    // Keeps value after cutting it to the type's width.
    void setInteger(int64_t value);
    void setReal(double value);
    bool parseInteger(const std::string& text, std::string& reason);
    bool parseReal(const std::string& text, std::string& reason);

    int64_t integer_ = 0;
    double real_ = 0;
};

class ParameterInstanceRaw : public ParameterInstance
{
public:
    // The length field is 16 bits.
    static constexpr size_t maxLength = 65535;

    using ParameterInstance::ParameterInstance;

    Json::Value toJSON() const override;
    bool parse(const std::string& text) override;
    bool parse(const Json::Value& value, int& event, std::string& error) override;
    bool decodeWithin(IBuffer* in, DecodeBudget& budget) override;
    bool encode(OBuffer* out, int& event, std::string& error) const override;
    std::string toString() const override;

    const std::string& bytes() const { return bytes_; }

private:
    bool parseHex(const std::string& text);

    std::string bytes_;
};

class ParameterInstanceList : public ParameterInstance
{
public:
    // The group count field is 16 bits.
    static constexpr size_t maxGroups = 65535;

    using ParameterInstance::ParameterInstance;

    Json::Value toJSON() const override;
    bool parse(const std::string& text) override;
    bool parse(const Json::Value& value, int& event, std::string& error) override;
    bool decodeWithin(IBuffer* in, DecodeBudget& budget) override;
    bool encode(OBuffer* out, int& event, std::string& error) const override;
    std::string toString() const override;

    const std::vector<ParameterInstanceContainerPtr>& groups() const { return groups_; }
    void append(ParameterInstanceContainerPtr group) { groups_.push_back(std::move(group)); }

private:
    std::vector<ParameterInstanceContainerPtr> groups_;
};

class QueryInstance
{
public:
    explicit QueryInstance(QueryModelPtr model)
        : model_(std::move(model)), request_(model_->request_.get()),
          response_(model_->response_.get())
    {
    }
    virtual ~QueryInstance() = default;

    // The whole request document: {"request": {...}}.
    bool parse(const Json::Value& document, int& event, std::string& error);
    // The result document with "request" and "response", tab-indented.
    std::string toJSON() const;

    const QueryModelPtr& model() const { return model_; }
    RequestInstance& request() { return request_; }
    ResponseInstance& response() { return response_; }
    const RequestInstance& request() const { return request_; }
    const ResponseInstance& response() const { return response_; }

private:
    QueryModelPtr model_;
    RequestInstance request_;
    ResponseInstance response_;
};
using QueryInstancePtr = std::shared_ptr<QueryInstance>;

} // namespace zarvo
