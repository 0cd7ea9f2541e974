// Fuzz target: the JSON document of a device request into the query parser.
#include "app/client/impl/uzarvo/query_parser.h"

#include <cstdint>
#include <string>

namespace {

// Builds the one model the requests are parsed against: two numeric parameters, a hex-represented
// raw one, and a list nested in a list, so that input can reach recursive values.
zarvo::QueryModelPtr model()
{
    int event = 0;
    return zarvo::QueryModelFactory(
               nullptr,
               "<uzarvo_queries><query name='q' id='1'><request>"
               "<parameter name='a' type='uint8'/><parameter name='b' type='float'/>"
               "<parameter name='c' type='raw' representation='hex'/>"
               "<list name='l'><parameter name='d' type='int32'/><list name='m'>"
               "<parameter name='e' type='raw'/></list></list>"
               "</request><response/></query></uzarvo_queries>")
        .findAll(event)
        ->at("q");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built on the first input and shared by later ones, so the XML is parsed once per process.
    static const zarvo::QueryModelPtr query = model();
    int event = 0;
    std::string error;
    // The explicit size keeps NUL bytes inside the document.
    zarvo::QueryInstancePtr instance = zarvo::QueryParser().parse(
        "", {{"json", std::string(reinterpret_cast<const char*>(data), size)}}, query, event, error);
    if (instance)
        instance->toJSON();
    return 0;
}
