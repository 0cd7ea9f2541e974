// The device query model: the RPC interface a device describes in XML, one
// immutable QueryModel per query with its request and response parameters in
// wire order. The XML is untrusted (it comes in driver bundles): every refusal
// gives a null interface and an event code, never a partial map.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zarvo {

enum parameter_type_t : int {
    PT_UINT8 = 0,
    PT_UINT16 = 1,
    PT_UINT32 = 2,
    PT_INT8 = 3,
    PT_INT16 = 4,
    PT_INT32 = 5,
    PT_FLOAT = 6,
    PT_DOUBLE = 7,
    PT_RAW = 8,
    PT_LIST = 9,
};

enum parameter_representation_t : int {
    PR_PLAIN = 0,
    PR_HEX = 1,
};

// False (type untouched) for any text but the ten exact type names.
bool parseParameterType(parameter_type_t& type, const std::string& text);
// Ends the process for a value outside 0..9.
std::string parameterTypeToString(parameter_type_t type);
// Only "hex" is a representation; any other text leaves the value.
bool parseParameterRepresentation(parameter_representation_t& representation,
                                  const std::string& text);

class ParameterModel;
using ParameterModelPtr = std::shared_ptr<ParameterModel>;

class ParameterContainer
{
public:
    std::vector<ParameterModelPtr> parameters_;
};
using ParameterContainerPtr = std::shared_ptr<ParameterContainer>;

class ParameterModel
{
public:
    std::string name_;
    parameter_type_t type_ = PT_UINT8;
    std::string default_;
    parameter_representation_t representation_ = PR_PLAIN;
    // The member definitions of one group; only a "list" element has them.
    ParameterContainerPtr members_;
};

class QueryModel;

class RequestModel : public ParameterContainer
{
public:
    uint32_t id_ = 0;
    std::weak_ptr<QueryModel> query_;
};

class ResponseModel : public ParameterContainer
{
public:
    bool json_ = false;
    std::weak_ptr<QueryModel> query_;
};

class QueryModel
{
public:
    ~QueryModel();

    std::string name_;
    std::string description_;
    uint32_t id_ = 0;
    std::shared_ptr<RequestModel> request_;
    std::shared_ptr<ResponseModel> response_;
    std::string template_;
};
using QueryModelPtr = std::shared_ptr<QueryModel>;

// Query name to model.
using RpcInterface = std::map<std::string, QueryModelPtr>;
using RpcInterfacePtr = std::shared_ptr<RpcInterface>;

// Receives the XML library's messages about the document being parsed.
class ZarvoXmlErrorHandler
{
public:
    virtual ~ZarvoXmlErrorHandler() = default;
    virtual bool ok() const = 0;
    virtual void reset() = 0;
    virtual void report(std::string message) = 0;
};

// Installed as the XML library's error callback: hands the message to the
// handler of the parse in progress on this thread, if any.
void xmlErrorCallback(const char* message);

class QueryModelFactoryImpl;

class QueryModelFactory
{
public:
    // Lists may nest this deep; deeper models are refused, because building,
    // coding and rendering recurse once per level.
    static constexpr int maxListDepth = 16;

    QueryModelFactory(ZarvoXmlErrorHandler* handler, const std::string& xml);
    ~QueryModelFactory();
    QueryModelFactory(const QueryModelFactory&) = delete;
    QueryModelFactory& operator=(const QueryModelFactory&) = delete;

    // Parses the text anew; null with the event code set on any refusal.
    RpcInterfacePtr findAll(int& event);

private:
    std::unique_ptr<QueryModelFactoryImpl> impl_;
};

} // namespace zarvo
