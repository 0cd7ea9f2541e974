// Fuzz target: device response bytes decoded and rendered for a fixed set of
// models; the first byte picks the model.
#include "app/client/impl/uzarvo/query_instance.h"
#include "util/buffer.h"

#include <cstdint>
#include <vector>

namespace {

// Four models, one per shape: numeric types of different widths, raw values with and without hex
// representation, a raw value in a nested list, and nested lists that hold no parameters.
const char* const modelXml =
    "<uzarvo_queries>"
    "<query name='scalars' id='1'><request/><response format='json'>"
    "<parameter name='a' type='uint8'/><parameter name='b' type='int16'/>"
    "<parameter name='c' type='uint32'/><parameter name='d' type='float'/>"
    "<parameter name='e' type='double'/><parameter name='f' type='int32'/></response></query>"
    "<query name='raw' id='2'><request/><response>"
    "<parameter name='a' type='raw'/><parameter name='b' type='raw' representation='hex'/>"
    "</response></query>"
    "<query name='list' id='3'><request/><response>"
    "<list name='l'><parameter name='a' type='uint8'/><list name='m'>"
    "<parameter name='b' type='raw'/></list></list></response></query>"
    "<query name='empty' id='4'><request/><response>"
    "<list name='outer'><list name='inner'/></list></response></query>"
    "</uzarvo_queries>";

// Flattens the parsed interface into a vector so that a byte can select a model by index.
std::vector<zarvo::QueryModelPtr> models()
{
    int event = 0;
    zarvo::RpcInterfacePtr all = zarvo::QueryModelFactory(nullptr, modelXml).findAll(event);
    std::vector<zarvo::QueryModelPtr> result;
    for (const auto& entry : *all)
        result.push_back(entry.second);
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<zarvo::QueryModelPtr> all = models();
    // Without a first byte there is no model to pick, and size - 1 below would wrap around.
    if (size == 0)
        return 0;
    // The remainder keeps any byte in range: with four models, 6 picks index 2. A one-byte input
    // leaves an empty response to decode.
    zarvo::QueryInstance instance(all[data[0] % all.size()]);
    zarvo::IBuffer in(data + 1, size - 1);
    if (instance.response().decode(&in))
        instance.toJSON();
    return 0;
}
