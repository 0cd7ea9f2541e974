/*
 * Turns a device's XML query description into a map from query name to QueryModel. findAll runs
 * iFindAll, which loads the text into a temporary node tree, finds the root and builds one model
 * per query element; createQueryModel fills the request and response through
 * createParameterModels, which calls itself by way of createParameterModelList for nested lists. A
 * null or false from a lower step is passed straight up, so one bad parameter refuses the whole
 * document. The library's messages reach the handler through a per-thread pointer that is set only
 * while iFindAll runs.
 */
#include "app/client/impl/uzarvo/query_model.h"

#include "base/log.h"
#include "base/logstack.h"
#include "util/event.h"

#include <mxml.h>

#include <cstring>

ZARVO_LOG_MODULE(BROWSER);

namespace zarvo {

namespace {

// The position of a name is its parameter_type_t value, and both conversions below cast between
// the two: "int16" stands at index 4, which is PT_INT16. A new type has to take the same position
// here and in the enum.
const char* const typeNames[] = {"uint8", "uint16", "uint32", "int8",  "int16",
                                 "int32", "float",  "double", "raw",   "list"};
constexpr int typeCount = sizeof(typeNames) / sizeof(typeNames[0]);

// The XML library keeps its error callback per thread, so the handler that
// receives its messages is per thread as well: parses on several threads
// keep their messages apart.
thread_local ZarvoXmlErrorHandler* currentHandler = nullptr;

// Sets the thread's handler for one parse and clears it on every way out, early returns included.
// The destructor stores null, not the previous handler, so two scopes must not be nested on one
// thread.
class CurrentHandlerScope
{
public:
    explicit CurrentHandlerScope(ZarvoXmlErrorHandler* handler)
    {
        currentHandler = handler;
        mxmlSetErrorCallback(xmlErrorCallback);
    }
    ~CurrentHandlerScope() { currentHandler = nullptr; }
    CurrentHandlerScope(const CurrentHandlerScope&) = delete;
    CurrentHandlerScope& operator=(const CurrentHandlerScope&) = delete;
};

// The document loads under a node of our own: without one, the XML library
// leaves every top-level element after the first unlinked and never frees it.
class XmlTree
{
public:
    explicit XmlTree(const std::string& xml) : top_(mxmlNewElement(MXML_NO_PARENT, "top"))
    {
        // The load result is kept apart from top_, because top_ exists even when the text is
        // refused and must still be deleted.
        loaded_ = top_ && mxmlLoadString(top_, xml.c_str(), MXML_NO_CALLBACK) != nullptr;
    }
    ~XmlTree()
    {
        // Deleting the top node frees all nodes below it, so node pointers and attribute strings
        // die with the tree. The models therefore keep std::string copies.
        if (top_)
            mxmlDelete(top_);
    }
    // A copy would delete the same nodes a second time.
    XmlTree(const XmlTree&) = delete;
    XmlTree& operator=(const XmlTree&) = delete;

    // The first top-level node of the document; null when it did not load.
    mxml_node_t* first() const { return loaded_ ? mxmlGetFirstChild(top_) : nullptr; }

private:
    mxml_node_t* top_;
    bool loaded_ = false;
};

// Text and other non-element nodes have no name.
bool isElement(mxml_node_t* node, const char* name)
{
    if (mxmlGetType(node) != MXML_ELEMENT)
        return false;
    const char* element = mxmlGetElement(node);
    return element && std::strcmp(element, name) == 0;
}

// node itself or its first following sibling that is the named element.
mxml_node_t* findSibling(mxml_node_t* node, const char* name)
{
    for (; node; node = mxmlGetNextSibling(node))
        if (isElement(node, name))
            return node;
    return nullptr;
}

// Looks at direct children only; a parent without children gives a null first child, for which
// findSibling returns null.
mxml_node_t* findChild(mxml_node_t* parent, const char* name)
{
    return findSibling(mxmlGetFirstChild(parent), name);
}

// The first element among node and its siblings.
mxml_node_t* firstElement(mxml_node_t* node)
{
    while (node && mxmlGetType(node) != MXML_ELEMENT)
        node = mxmlGetNextSibling(node);
    return node;
}

// Null means the attribute is absent, which callers treat differently from an empty value. The
// text belongs to the tree.
const char* attribute(mxml_node_t* node, const char* name)
{
    return mxmlElementGetAttr(node, name);
}

// The whole text: an optional sign, then decimal digits of a magnitude that
// fits 32 bits; a minus negates modulo 2^32. On refusal, reason says why.
bool parseQueryId(const std::string& text, uint32_t& id, std::string& reason)
{
    size_t pos = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        pos = 1;
    }
    // Catches the empty text as well as a lone "+" or "-".
    if (pos == text.size()) {
        reason = "no digits";
        return false;
    }
    uint64_t magnitude = 0;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c < '0' || c > '9') {
            reason = std::string("invalid character '") + c + "'";
            return false;
        }
        magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
        // Testing after each digit keeps the 64-bit sum from overflowing: the largest value that
        // goes on is 4294967295, and ten times that plus nine still fits. 4294967295 is accepted,
        // 4294967296 refused.
        if (magnitude > UINT32_MAX) {
            reason = "out of range";
            return false;
        }
    }
    const auto value = static_cast<uint32_t>(magnitude);
    // Unsigned subtraction wraps by definition: "-1" gives 4294967295 and "-0" gives 0. The id is
    // written only here, so a refusal leaves it unchanged.
    id = negative ? static_cast<uint32_t>(0u - value) : value;
    return true;
}

} // namespace

bool parseParameterType(parameter_type_t& type, const std::string& text)
{
    for (int i = 0; i < typeCount; ++i) {
        if (text == typeNames[i]) {
            type = static_cast<parameter_type_t>(i);
            return true;
        }
    }
    return false;
}

std::string parameterTypeToString(parameter_type_t type)
{
    const int index = static_cast<int>(type);
    // The value may have been cast from an arbitrary int, so it is checked before it indexes the
    // table.
    if (index < 0 || index >= typeCount) {
        ZLOG_FATAL << "never here";
        logStackAndExit(__FILE__, __LINE__);
    }
    return typeNames[index];
}

bool parseParameterRepresentation(parameter_representation_t& representation,
                                  const std::string& text)
{
    if (text != "hex")
        return false;
    representation = PR_HEX;
    return true;
}

void xmlErrorCallback(const char* message)
{
    // Without a current handler the message is dropped; the callback stays installed after a parse
    // has ended.
    if (currentHandler && message)
        currentHandler->report(message);
}

QueryModel::~QueryModel()
{
    ZLOG_TRACE << "query model destroyed " << name_;
}

class QueryModelFactoryImpl
{
public:
    QueryModelFactoryImpl(ZarvoXmlErrorHandler* handler, std::string xml)
        : xml_(std::move(xml)), handler_(handler)
    {
    }

    RpcInterfacePtr iFindAll();

private:
    QueryModelPtr createQueryModel(mxml_node_t* node);
    bool createParameterModels(mxml_node_t* first, ParameterContainer& container, int depth);
    ParameterModelPtr createParameterModelList(mxml_node_t* node, int depth);
    ParameterModelPtr createParameterModelParameter(mxml_node_t* node);

    std::string xml_;
    // Borrowed, not owned: the handler has to outlive each findAll call.
    ZarvoXmlErrorHandler* handler_;
};

RpcInterfacePtr QueryModelFactoryImpl::iFindAll()
{
    // Must come before the tree, since loading happens in the XmlTree constructor and its messages
    // need a handler by then.
    CurrentHandlerScope scope(handler_);
    XmlTree tree(xml_);
    mxml_node_t* first = firstElement(tree.first());
    if (!first)
        return nullptr;
    // The root may be the first element itself or a direct child of it; the sibling search further
    // down is the third place.
    mxml_node_t* root =
        isElement(first, "uzarvo_queries") ? first : findChild(first, "uzarvo_queries");
    // The root follows an XML declaration.
    const char* firstName = mxmlGetElement(first);
    // Siblings are searched only after a first element whose name starts with '?'. With another
    // unrelated first element the root stays null and the document is refused.
    if (!root && firstName && firstName[0] == '?')
        root = findSibling(mxmlGetNextSibling(first), "uzarvo_queries");
    mxml_node_t* query = root ? findChild(root, "query") : nullptr;
    if (!query)
        return nullptr;
    auto result = std::make_shared<RpcInterface>();
    // The search resumes at the next sibling because findSibling also tests the node it is given;
    // passing query itself would find it again forever.
    for (; query; query = findSibling(mxmlGetNextSibling(query), "query")) {
        // Names are the map keys, so a later query with the same name replaces the earlier one.
        QueryModelPtr model = createQueryModel(query);
        if (!model)
            return nullptr;
        (*result)[model->name_] = model;
    }
    return result;
}

QueryModelPtr QueryModelFactoryImpl::createQueryModel(mxml_node_t* node)
{
    const char* idText = attribute(node, "id");
    if (!idText)
        return nullptr;
    auto model = std::make_shared<QueryModel>();
    std::string reason;
    if (!parseQueryId(idText, model->id_, reason)) {
        ZLOG_WARN << "Bad query id ('" << idText << "') in model input: " << reason;
        return nullptr;
    }
    const char* name = attribute(node, "name");
    if (!name)
        return nullptr;
    model->name_ = name;
    const char* templateName = attribute(node, "template");
    // Without a template attribute, a query named "status" gets "status.tpt". The name must be set
    // before this line and the description fallback.
    model->template_ = templateName ? templateName : model->name_ + ".tpt";
    const char* description = attribute(node, "description");
    model->description_ = description ? description : model->name_;

    // The request element is required even for a query without parameters; an empty one is
    // accepted and only logged.
    mxml_node_t* request = findChild(node, "request");
    if (!request) {
        ZLOG_DEBUG << "No request found";
        return nullptr;
    }
    model->request_ = std::make_shared<RequestModel>();
    // The back reference is weak because the model owns the request; two shared pointers would
    // keep each other alive. The response does the same.
    model->request_->query_ = model;
    if (!mxmlGetFirstChild(request))
        ZLOG_DEBUG << "No request parameters found";
    if (!createParameterModels(mxmlGetFirstChild(request), *model->request_, 0))
        return nullptr;
    model->request_->id_ = model->id_;

    mxml_node_t* response = findChild(node, "response");
    if (!response) {
        ZLOG_DEBUG << "No response found";
        return nullptr;
    }
    model->response_ = std::make_shared<ResponseModel>();
    model->response_->query_ = model;
    const char* format = attribute(response, "format");
    // Finds "json" anywhere in the attribute, so "application/json" counts too. The match is
    // case-sensitive, and a missing format means false.
    model->response_->json_ = format && std::strstr(format, "json") != nullptr;
    if (!createParameterModels(mxmlGetFirstChild(response), *model->response_, 0))
        return nullptr;
    return model;
}

// Appends in document order and skips nodes that are neither "list" nor "parameter", such as
// whitespace text. depth is the number of lists around this container, 0 directly under a request
// or response. On failure the container may be partly filled, so callers discard it.
bool QueryModelFactoryImpl::createParameterModels(mxml_node_t* first,
                                                  ParameterContainer& container, int depth)
{
    for (mxml_node_t* node = first; node; node = mxmlGetNextSibling(node)) {
        ParameterModelPtr parameter;
        if (isElement(node, "list"))
            parameter = createParameterModelList(node, depth + 1);
        else if (isElement(node, "parameter"))
            parameter = createParameterModelParameter(node);
        else
            continue;
        if (!parameter)
            return false;
        container.parameters_.push_back(parameter);
    }
    return true;
}

ParameterModelPtr QueryModelFactoryImpl::createParameterModelList(mxml_node_t* node, int depth)
{
    const char* name = attribute(node, "name");
    if (!name) {
        ZLOG_WARN << "Invalid parameter name (empty)";
        return nullptr;
    }
    // Checked before descending, which bounds the recursion: the outermost list has depth 1, depth
    // 16 is accepted and 17 is refused.
    if (depth > QueryModelFactory::maxListDepth) {
        ZLOG_WARN << "Lists nested deeper than " << QueryModelFactory::maxListDepth
                  << " levels at " << name;
        return nullptr;
    }
    auto parameter = std::make_shared<ParameterModel>();
    parameter->name_ = name;
    parameter->type_ = PT_LIST;
    parameter->members_ = std::make_shared<ParameterContainer>();
    // depth is passed on unchanged, as createParameterModels adds the one for each nested list.
    if (!createParameterModels(mxmlGetFirstChild(node), *parameter->members_, depth))
        return nullptr;
    return parameter;
}

ParameterModelPtr QueryModelFactoryImpl::createParameterModelParameter(mxml_node_t* node)
{
    const char* name = attribute(node, "name");
    if (!name) {
        ZLOG_WARN << "Invalid parameter name (empty)";
        return nullptr;
    }
    auto parameter = std::make_shared<ParameterModel>();
    parameter->name_ = name;
    // An absent default leaves default_ empty, which the query parser reads as "no default",
    // making the parameter mandatory.
    if (const char* defaultText = attribute(node, "default"))
        parameter->default_ = defaultText;
    const char* representation = attribute(node, "representation");
    // An absent attribute keeps PR_PLAIN, but a present one other than "hex" refuses the model.
    if (representation && !parseParameterRepresentation(parameter->representation_, representation))
        return nullptr;
    const char* type = attribute(node, "type");
    if (!type) {
        ZLOG_WARN << "mo parameter type";
        return nullptr;
    }
    if (*type == '\0') {
        ZLOG_WARN << "Invalid parameter type (empty)";
        return nullptr;
    }
    // A "list" needs its member definitions, which only a "list" element has.
    if (!parseParameterType(parameter->type_, type) || parameter->type_ == PT_LIST)
        return nullptr;
    return parameter;
}

QueryModelFactory::QueryModelFactory(ZarvoXmlErrorHandler* handler, const std::string& xml)
    : impl_(std::make_unique<QueryModelFactoryImpl>(handler, xml))
{
}

// Defined here, where QueryModelFactoryImpl is complete, because unique_ptr needs the full type to
// delete it.
QueryModelFactory::~QueryModelFactory() = default;

RpcInterfacePtr QueryModelFactory::findAll(int& event)
{
    RpcInterfacePtr result = impl_->iFindAll();
    // The event is written only on refusal; after success it still holds the caller's value.
    if (!result)
        event = Event::QUERY_MODEL_PARSE_ERROR;
    return result;
}

} // namespace zarvo
